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

// The variable that tells WebKit's window process, before it first looks, that the page will not
// be composited. Unset, that process probes OpenGL for a compositor as its web context is
// created: it loads the OpenGL driver (with llvmpipe, a large LLVM library), asks it for buffer
// formats and builds a GL context in a hidden window, about 0.2 s before the web process can be
// started. Set, the probe is skipped; WebKit still opens its OpenGL display once, for the web
// process's start parameters, but after it has started that process, while the process loads its
// own libraries. The page's painting is unchanged: the view's hardware-acceleration policy already
// keeps it off the compositor, and WebKit reads the variable as that same choice.
inline constexpr const char* kCompositingOffVariable = "WEBKIT_DISABLE_COMPOSITING_MODE";

// The variable that makes the web process rasterise the page with the CPU. Unset, WebKit's
// painter (Skia) still rasterises tiles through OpenGL on worker threads of the web process, which
// without a GPU means Mesa's software renderer: no faster than the CPU painter, and seen to end
// the page's process now and then under load (a fault in a "SkiaGPUWorker" thread inside the
// software driver), so that the window loads its page again and loses what it showed.
inline constexpr const char* kCpuRasterVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Sets `kCompositingOffVariable` to "1" for painting without compositing; a value already in the
// environment (the user's own choice, "0" included) stays, and composited painting changes nothing.
// It changes the environment, so it runs before the program starts any thread.
void announce_page_painting(PagePainting painting) noexcept;

// Sets `kCpuRasterVariable` to "1" where the machine offers no GPU (`device` is what
// choose_page_painting found for it), also when the page is composited all the same (under
// automation); a value already in the environment stays. Before any thread, as above.
void announce_page_raster(PagePainting device) noexcept;

}  // namespace ledgrove::desktop::shell
