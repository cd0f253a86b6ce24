// Writes the program's icon at the given sizes as <folder>/<n>x<n>/apps/dev.varneth.ledgrove.png,
// scaled up from the 16 x 16 window icon without smoothing, so every size shows the same pixels.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ledgrove/desktop/frame/config.hpp"

// Sizes are handled in argument order and the first bad one ends the run, so icons already written
// for earlier sizes stay on disk. Exit code 2 means bad arguments, 1 a failed save.
int main(int argc, char** argv) {
  using namespace ledgrove::desktop::shell;
  if (argc < 3) {
    std::fputs("usage: ledgrove_icon_tool <folder> <size>...\n", stderr);
    return 2;
  }
  const auto& pixels = default_window_icon();
  // The pixbuf borrows these pixels without copying, and the null destroy callback leaves them to
  // their owner, so they must outlive base. Rows are packed RGBA: 16 pixels take 64 bytes.
  GdkPixbuf* base = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                             kIconSize * 4, nullptr, nullptr);
  for (int i = 2; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    // Text that atoi cannot read gives 0, so it is refused here too.
    if (size < kIconSize) return 2;
    const std::filesystem::path folder =
        std::filesystem::path(argv[1]) / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
    std::filesystem::create_directories(folder);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(base, size, size, GDK_INTERP_NEAREST);
    GError* error = nullptr;
    const std::string file = (folder / "dev.varneth.ledgrove.png").string();
    if (!gdk_pixbuf_save(scaled, file.c_str(), "png", &error, nullptr)) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), error->message);
      return 1;
    }
    g_object_unref(scaled);
  }
  g_object_unref(base);
  return 0;
}
