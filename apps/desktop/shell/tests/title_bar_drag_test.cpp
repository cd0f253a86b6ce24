/*
 * Replays short pointer gestures, written as a table, against a fresh TitleBarDrag per case and
 * checks which motion, if any, starts a window move. Each step becomes one call on the drag
 * object. The loop records the index and value of the start that moved() returns, and the answer
 * arm() gave. After the last step these are compared with the case's expectations, using the rule
 * text as the failure message.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ledgrove/desktop/shell/title_bar_drag.hpp"

namespace ledgrove::desktop::shell {
namespace {

constexpr int kThreshold = 8;
// Away from the origin, so a start reported at the press (500, 20) differs from one at the motion,
// such as (509, 20), or at a bare offset.
constexpr PointerPoint kPress{500, 20};

// One thing the window or the page reports; a motion's point is its offset from kPress.
struct Step {
  // Move and MoveUp differ only in the flag given to moved(): true for Move, false for MoveUp.
  // Offsets matter to these two alone, the button to Press and Release alone.
  enum Kind { Press, PressTwice, Release, Arm, Move, MoveUp, Cancel } kind;
  double dx = 0;
  double dy = 0;
  unsigned button = kPrimaryButton;
};

struct Case {
  std::string rule;
  std::vector<Step> steps;
  // The step whose motion begins the move (its index), or none; and what the page's request said.
  std::optional<size_t> begins;
  // Compared with the last Arm step's answer; a case without one would have to expect false.
  bool arm_answer;
};

Step press(unsigned button = kPrimaryButton) { return {Step::Press, 0, 0, button}; }
Step move(double dx, double dy) { return {Step::Move, dx, dy}; }

TEST(TitleBarDrag, MovesOnlyPastTheThresholdWhileThePressIsDown) {
  const Step arm{Step::Arm}, release{Step::Release}, twice{Step::PressTwice}, cancel{Step::Cancel};
  // Indexes count every step from zero, so in the first case move(9, 0) is step 3. The (8, -8)
  // motion also shows the axes are judged separately: its straight-line distance, about 11.3,
  // would exceed 8.
  const Case cases[] = {
      {"a motion past the threshold begins the move", {press(), arm, move(3, 0), move(9, 0)}, 3, true},
      {"the threshold itself is not past it", {press(), arm, move(8, -8), move(-8, 8)}, std::nullopt, true},
      {"either axis, either way", {press(), arm, move(0, -9)}, 2, true},
      {"one move per press", {press(), arm, move(20, 0), move(40, 0)}, 2, true},
      {"a click: the release disarms", {press(), arm, release, move(30, 0)}, std::nullopt, true},
      {"the request after the release arms nothing", {press(), release, arm, move(30, 0)}, std::nullopt, false},
      {"the first press's late request does not arm the second of a double click",
       {press(), release, press(), twice, arm, move(30, 0)}, std::nullopt, false},
      {"a third press drags again", {press(), release, press(), twice, release, press(), arm, move(30, 0)}, 7, true},
      {"a motion with the button up: its release went elsewhere",
       {press(), arm, {Step::MoveUp, 30, 0}, move(30, 0)}, std::nullopt, true},
      {"the focus lost, the grab broken or the window hidden", {press(), arm, cancel, move(30, 0)}, std::nullopt, true},
      {"another button's press ends the gesture", {press(), arm, press(3), move(30, 0)}, std::nullopt, true},
      {"another button's release leaves it", {press(), arm, {Step::Release, 0, 0, 3}, move(30, 0)}, 3, true},
      {"only the primary button drags", {press(3), arm, move(30, 0)}, std::nullopt, false},
      {"a new press needs a new request", {press(), arm, release, press(), move(30, 0)}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    TitleBarDrag drag;
    std::optional<size_t> began;
    std::optional<MoveStart> start;
    bool answered = false;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const PointerPoint at{kPress.x + s.dx, kPress.y + s.dy};
      switch (s.kind) {
        case Step::Press: drag.pressed(s.button, kPress); break;
        case Step::PressTwice: drag.pressed_twice(); break;
        case Step::Release: drag.released(s.button); break;
        case Step::Arm: answered = drag.arm(); break;
        case Step::Cancel: drag.cancel(); break;
        case Step::Move:
        case Step::MoveUp:
          if (auto m = drag.moved(at, s.kind == Step::Move, kThreshold)) {
            // Not fatal, so the replay goes on; a second start would overwrite the first, hence
            // the step in the message.
            EXPECT_FALSE(began.has_value()) << c.rule << ": a second move began at step " << i;
            began = i;
            start = m;
          }
          break;
      }
    }
    EXPECT_EQ(began, c.begins) << c.rule;
    EXPECT_EQ(answered, c.arm_answer) << c.rule;
    // Skipped when no move began; the comparison of began above already catches a missing one.
    if (start) {
      // From the press's own point, so the window catches up with the pointer at once.
      EXPECT_EQ(*start, (MoveStart{kPrimaryButton, kPress})) << c.rule;
    }
  }
}

}  // namespace
}  // namespace ledgrove::desktop::shell
