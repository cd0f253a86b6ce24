#include <gtest/gtest.h>

#include <cmath>

#include "ledgrove/desktop/shell/placement.hpp"

namespace ledgrove::desktop::shell {
namespace {

struct FitCase {
  double width, height, scale;
  double want_width, want_height;
};

TEST(FitSize, MonitorsOfEveryKindGetTheBoundedSize) {
  const FitCase cases[] = {
      {1920, 1080, 1, 1520, 960},      // both clamped to the upper bounds
      {1366, 768, 1, 1229.4, 691.2},   // 90% of each side
      {2560, 1440, 2, 1152, 648},      // the scale divides first
      {800, 480, 1, 960, 520},         // smaller than the window's minimum
      {1280, 600, 1, 1152, 540},       // the 40-pixel margin wins over 90%
      {3840, 2160, 1.5, 1520, 960},    // 4K at 1.5: 2560 x 1440 logical
  };
  for (const auto& c : cases) {
    const LogicalSize got = fit_size(c.width, c.height, c.scale);
    EXPECT_NEAR(got.width, c.want_width, 1e-9) << c.width << "x" << c.height << "@" << c.scale;
    EXPECT_NEAR(got.height, c.want_height, 1e-9) << c.width << "x" << c.height << "@" << c.scale;
  }
}

TEST(FitSize, ANotANumberSideTakesTheOtherBound) {
  const LogicalSize got = fit_size(1920, std::nan(""), 1);
  EXPECT_EQ(got.width, 1520);
  EXPECT_EQ(got.height, 520);
}

}  // namespace
}  // namespace ledgrove::desktop::shell
