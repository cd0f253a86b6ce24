#pragma once
// Where the main window goes on its monitor: 90% of the monitor, 40 pixels off its height,
// never smaller than the window's minimum and never larger than 1520 x 960 (logical pixels).

namespace ledgrove::desktop::shell {

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

// From the monitor's physical size and its scale factor.
[[nodiscard]] LogicalSize fit_size(double physical_width, double physical_height, double scale) noexcept;

}  // namespace ledgrove::desktop::shell
