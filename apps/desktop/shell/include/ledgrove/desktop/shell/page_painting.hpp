#pragma once
// How the web view paints the page. With a GPU, WebKit composites the page in layers on it; a
// machine without a GPU render node runs OpenGL in software (Mesa's llvmpipe), where compositing
// costs more than it gives: at start the software renderer compiles its shaders and rasterises
// every layer before the first frame (about 0.3 s of the first paint on such a machine). There
// the page is painted on the CPU without compositing.
#include <filesystem>

namespace ledgrove::desktop::shell {

enum class PagePainting { Composited, WithoutCompositing };

// The device folder is the kernel's DRM folder ("/dev/dri"); a GPU that can render offers a
// render node ("renderD128", ...) there. `software_gl` is the value of LIBGL_ALWAYS_SOFTWARE
// (null when unset), which makes Mesa render in software whatever the devices.
[[nodiscard]] PagePainting choose_page_painting(const std::filesystem::path& device_folder,
                                                const char* software_gl) noexcept;

}  // namespace ledgrove::desktop::shell
