#include "ledgrove/desktop/shell/placement.hpp"

#include <algorithm>
#include <cmath>

namespace ledgrove::desktop::shell {

LogicalSize fit_size(double physical_width, double physical_height, double scale) noexcept {
  const double w = physical_width / scale;
  const double h = physical_height / scale;
  double width = 0.9 * w;
  // A NaN from a broken monitor report must not win the comparison: take the other bound.
  const double by_factor = 0.9 * h;
  const double by_margin = h - 40;
  double height = std::isnan(by_factor) ? by_margin : std::isnan(by_margin) ? by_factor : std::min(by_factor, by_margin);
  width = std::isnan(width) ? 960 : std::clamp(width, 960.0, 1520.0);
  height = std::isnan(height) ? 520 : std::clamp(height, 520.0, 960.0);
  return {width, height};
}

}  // namespace ledgrove::desktop::shell
