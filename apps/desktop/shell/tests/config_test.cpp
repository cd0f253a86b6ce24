/*
 * Pins the shell's fixed configuration and two small pure functions: the policy's length, the main
 * window's record, the icon's pixels, the tray menu, version parsing and the times of periodic
 * work. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "ledgrove/desktop/shell/app.hpp"
#include "ledgrove/desktop/frame/config.hpp"
#include "ledgrove/desktop/frame/runtime.hpp"
#include "ledgrove/desktop/shell/tray.hpp"

namespace ledgrove::desktop::shell {
namespace {

TEST(Configuration, PolicyAndWindowRecord) {
  // The length stands in for the whole text, so an edit of the policy that changes its size must
  // change this number too.
  EXPECT_EQ(kContentSecurityPolicy.size(), 140u);
  EXPECT_EQ(kMainWindow.label, "main");
  EXPECT_EQ(kMainWindow.min_width, 960);
  EXPECT_EQ(kMainWindow.min_height, 520);
  EXPECT_FALSE(kMainWindow.visible);
  EXPECT_FALSE(kMainWindow.decorations);
}

TEST(Configuration, SemanticVersions) {
  struct Case {
    const char* text;
    bool ok;
    SemanticVersion want;
  };
  // The refused texts cover too few and too many parts, a sign, letters and a trailing space: the
  // whole text must be three plain numbers.
  const Case cases[] = {{"0.2.7", true, {0, 2, 7}}, {"10.0.12", true, {10, 0, 12}}, {"0.2", false, {}},
                        {"0.2.7.0", false, {}},     {"0.-2.7", false, {}},        {"a.b.c", false, {}},
                        {"0.2.7 ", false, {}}};
  for (const auto& c : cases) {
    SemanticVersion got;
    EXPECT_EQ(parse_semantic_version(c.text, got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
  // The application's own version is pinned here, so raising it means changing this line.
  EXPECT_EQ(build_application_context(StoredWebFiles{}).package.version, (SemanticVersion{0, 2, 7}));
}

TEST(WindowIcon, PixelsOfThePicture) {
  const auto& px = default_window_icon();
  // Four bytes per pixel, row after row. The fourth is 0 in the corners and 255 at the three inner
  // points checked below.
  auto at = [&px](int row, int col) {
    const auto i = static_cast<std::size_t>((row * kIconSize + col) * 4);
    return std::array<int, 4>{px[i], px[i + 1], px[i + 2], px[i + 3]};
  };
  for (auto [r, c] : {std::pair{0, 0}, {0, 15}, {15, 0}, {15, 15}}) EXPECT_EQ(at(r, c)[3], 0) << r << "," << c;
  EXPECT_EQ(at(7, 7), (std::array<int, 4>{0x1b, 0x43, 0x32, 255}));
  EXPECT_EQ(at(4, 4), (std::array<int, 4>{0xf4, 0xf1, 0xea, 255}));
  EXPECT_EQ(at(10, 12), (std::array<int, 4>{0xd9, 0x77, 0x06, 255}));
}

TEST(Tray, MenuReadsTheFourItemsInOrder) {
  // Asserted, not expected, because the lines below index the items and must not run on a shorter
  // list.
  ASSERT_EQ(kTrayItems.size(), 4u);
  EXPECT_EQ(kTrayItems[0].text, "Abrir");
  EXPECT_EQ(kTrayItems[1].text, "Parar execução");
  EXPECT_EQ(kTrayItems[2].text, "Status: sem execução ativa");
  // The status line only shows text, so it must not be clickable.
  EXPECT_FALSE(kTrayItems[2].enabled);
  EXPECT_EQ(kTrayItems[3].text, "Sair");
}

// The next tick is the first multiple of the period after the start that lies strictly later than
// now. At exactly 300 seconds it is 600, and at 1000 seconds it is 1200, with 600 and 900 passed
// over and not caught up.
TEST(PeriodicTicks, MissedTicksAreSkippedNotMadeUp) {
  using namespace std::chrono;
  const steady_clock::time_point start{};
  const auto period = seconds(300);
  EXPECT_EQ(next_tick(start, period, start), start + seconds(300));             // first work one period in
  EXPECT_EQ(next_tick(start, period, start + seconds(299)), start + seconds(300));
  EXPECT_EQ(next_tick(start, period, start + seconds(300)), start + seconds(600));
  EXPECT_EQ(next_tick(start, period, start + seconds(1000)), start + seconds(1200));  // a long pass: one tick
}

}  // namespace
}  // namespace ledgrove::desktop::shell
