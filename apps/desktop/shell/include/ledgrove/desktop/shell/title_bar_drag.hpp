#pragma once
// The title bar's drag. The page asks for it at a press on its empty strip; the native move
// begins only once the pointer has moved past the desktop's drag threshold with that press's
// button still down, as the toolkit's own title bars do. A window manager handed the pointer at
// the press keeps it until the release, so the page would never see the second press of a double
// click, the one that maximizes the window; a press and release without motion stays the page's.
//
// What the window's pointer events and the page's request say, in the order they come; the shell
// feeds it from the web view's events and begins the move it answers. The page's request comes
// after its press by a round trip through the page's process, often after the release and now and
// then after the next press: it arms only on the press still down, and never on the second press
// of a double click, for which the page maximizes instead.

#include <optional>

namespace ledgrove::desktop::shell {

// The toolkit's number for the primary button (left-handed pointers are mapped before).
inline constexpr unsigned kPrimaryButton = 1;

// A point in root-window coordinates (logical pixels).
struct PointerPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const PointerPoint&, const PointerPoint&) = default;
};

// The native move to begin: the press's button and where it went down. The window manager moves
// the window by the pointer's way from that point, so the window catches up at once with the
// motion that crossed the threshold.
struct MoveStart {
  unsigned button = 0;
  PointerPoint from;
  friend bool operator==(const MoveStart&, const MoveStart&) = default;
};

class TitleBarDrag {
 public:
  // A press of `button` began at `at`.
  void pressed(unsigned button, PointerPoint at) noexcept;
  // The press just reported is the second of a double click.
  void pressed_twice() noexcept;
  void released(unsigned button) noexcept;
  // The page asked for a drag: true when armed on the primary press that is down; false, with
  // nothing armed, when that press has ended or is the second of a double click.
  bool arm() noexcept;
  // The pointer moved to `at`, the primary button down or not. When armed and farther than
  // `threshold` from the press on either axis: the move to begin, and nothing stays armed (the
  // window manager has the pointer until the release).
  [[nodiscard]] std::optional<MoveStart> moved(PointerPoint at, bool primary_down, int threshold) noexcept;
  // The window lost the focus, its grab was broken or it was hidden: no press is known to be down.
  void cancel() noexcept;
  [[nodiscard]] bool armed() const noexcept { return armed_; }

 private:
  struct Press {
    PointerPoint at;
    bool second = false;
  };
  std::optional<Press> down_;  // the primary press down now
  bool armed_ = false;
};

}  // namespace ledgrove::desktop::shell
