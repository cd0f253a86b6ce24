/*
 * Decides whether pages are painted with compositing, from a software rendering setting and the
 * render nodes in a device folder, and passes the decision on through environment variables. The
 * choice itself changes nothing; the two announce functions write to the process environment, so
 * they must run before whatever reads those variables.
 */
#include "ledgrove/desktop/shell/page_painting.hpp"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <system_error>

namespace ledgrove::desktop::shell {
namespace {

constexpr std::string_view kRenderNodePrefix = "renderD";

// Mesa reads a set boolean variable as true unless it spells false.
bool forces_software(const char* value) {
  if (value == nullptr) return false;
  std::string lower(value);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Compared in lower case, so "FALSE" counts as false, while "1" or an empty value counts as
  // true.
  constexpr std::array<std::string_view, 5> kFalse = {"0", "n", "no", "f", "false"};
  return std::ranges::find(kFalse, lower) == kFalse.end();
}

bool has_render_node(const std::filesystem::path& device_folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(device_folder, ec);
  // A folder that cannot be opened sets `ec`, so the loop is skipped and the answer is no render
  // node.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(kRenderNodePrefix)) return true;
  }
  return false;
}

}  // namespace

PagePainting choose_page_painting(const std::filesystem::path& device_folder, const char* software_gl) noexcept {
  try {
    if (forces_software(software_gl) || !has_render_node(device_folder)) return PagePainting::WithoutCompositing;
    return PagePainting::Composited;
  } catch (...) {
    // Only an allocation can throw here; WebKit's default then stays.
    return PagePainting::Composited;
  }
}

void announce_page_painting(PagePainting painting) noexcept {
  // The final 0 keeps a value that is already set.
  if (painting == PagePainting::WithoutCompositing) (void)::setenv(kCompositingOffVariable, "1", 0);
}

void announce_page_raster(PagePainting device) noexcept {
  if (device == PagePainting::WithoutCompositing) (void)::setenv(kCpuRasterVariable, "1", 0);
}

}  // namespace ledgrove::desktop::shell
