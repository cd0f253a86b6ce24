/*
 * Checks how the shell decides whether pages are painted with compositing, and how it tells WebKit
 * through environment variables. The first test chooses from a device folder and the value of a
 * software OpenGL variable; the second announces a given choice and checks what the environment
 * holds afterwards. Both are tables whose rule text names the failing row. The announcing test
 * changes the environment of the whole process and puts it back after each variable.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ledgrove/desktop/shell/page_painting.hpp"

namespace ledgrove::desktop::shell {
namespace {

namespace fs = std::filesystem;

struct DeviceFolder {
  fs::path path;
  explicit DeviceFolder(const std::vector<std::string>& entries) {
    char tmpl[] = "/tmp/ledgrove-dri-XXXXXX";
    path = ::mkdtemp(tmpl);
    for (const auto& e : entries) {
      if (e.ends_with("/")) fs::create_directories(path / e);
      else std::ofstream(path / e).put('\n');
    }
  }
  ~DeviceFolder() { fs::remove_all(path); }
};

// One row of the choice. A null software_gl means the variable is unset, which differs from the
// empty text: that one forces software.
struct PaintingCase {
  const char* rule;
  std::vector<std::string> entries;  // empty with `missing`: no folder at all
  bool missing;
  const char* software_gl;
  PagePainting want;
};

// Compositing needs a name that starts with renderD and no forced software. The variable can only
// take compositing away: its false spellings leave the decision to the folder, so "false" with
// only card0 still paints without.
TEST(PagePainting, OnlyAGpuThatRendersKeepsCompositing) {
  const PaintingCase cases[] = {
      {"a render node composites", {"card0", "renderD128", "by-path/"}, false, nullptr, PagePainting::Composited},
      {"a second GPU's render node is enough", {"card1", "renderD129"}, false, nullptr, PagePainting::Composited},
      {"no DRM folder at all: software OpenGL", {}, true, nullptr, PagePainting::WithoutCompositing},
      {"an empty DRM folder", {}, false, nullptr, PagePainting::WithoutCompositing},
      {"a display-only device has no render node", {"card0", "by-path/"}, false, nullptr,
       PagePainting::WithoutCompositing},
      {"a name that only contains the prefix", {"xrenderD128"}, false, nullptr, PagePainting::WithoutCompositing},
      {"software forced by Mesa's variable", {"renderD128"}, false, "1", PagePainting::WithoutCompositing},
      {"any other set value forces it too", {"renderD128"}, false, "on", PagePainting::WithoutCompositing},
      {"the empty value forces it too", {"renderD128"}, false, "", PagePainting::WithoutCompositing},
      {"false spelled 0", {"renderD128"}, false, "0", PagePainting::Composited},
      {"false spelled FALSE", {"renderD128"}, false, "FALSE", PagePainting::Composited},
      {"false spelled no", {"renderD128"}, false, "no", PagePainting::Composited},
      {"false spelled n", {"renderD128"}, false, "n", PagePainting::Composited},
      {"false spelled f", {"renderD128"}, false, "f", PagePainting::Composited},
      {"false does not bring a GPU", {"card0"}, false, "false", PagePainting::WithoutCompositing},
  };
  for (const auto& c : cases) {
    DeviceFolder folder(c.entries);
    // The folder is made first and then removed, which gives a path known not to exist. Removing
    // it again in the destructor does no harm.
    if (c.missing) fs::remove_all(folder.path);
    EXPECT_EQ(choose_page_painting(folder.path, c.software_gl), c.want) << c.rule;
  }
}

// One row of the announcement: the variable's value before the call and the one expected after it,
// where nullopt means still unset.
struct AnnounceCase {
  const char* rule;
  PagePainting painting;
  const char* before;  // null: unset
  std::optional<std::string> after;
};

// WebKit reads the variable in every process it starts; a wrong value either keeps the costly
// compositor probe or, on a machine with a GPU, takes compositing away from a page that has it.
TEST(PagePainting, AnnouncesPaintingWithoutCompositingAndKeepsTheUsersValue) {
  const AnnounceCase cases[] = {
      {"painting without compositing sets it", PagePainting::WithoutCompositing, nullptr, "1"},
      {"the user's 0 stays: WebKit may composite", PagePainting::WithoutCompositing, "0", "0"},
      {"the user's own value stays", PagePainting::WithoutCompositing, "yes", "yes"},
      {"a composited page leaves it unset", PagePainting::Composited, nullptr, std::nullopt},
      {"a composited page leaves the user's value", PagePainting::Composited, "1", "1"},
  };
  // The CPU raster follows the same rule, from what the machine offers: a machine with a GPU
  // keeps its GPU raster.
  for (const char* variable : {kCompositingOffVariable, kCpuRasterVariable}) {
    SCOPED_TRACE(variable);
    const char* saved = std::getenv(variable);
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    const std::optional<std::string> kept = saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
    for (const auto& c : cases) {
      if (c.before != nullptr) ::setenv(variable, c.before, 1);
      else ::unsetenv(variable);
      // This compares addresses, not text. It works because the loop variable was copied from the
      // same constant.
      if (variable == kCpuRasterVariable) announce_page_raster(c.painting);
      else announce_page_painting(c.painting);
      const char* now = std::getenv(variable);
      // Unset and empty are kept apart, since a variable set to nothing is still set for the
      // processes that inherit it.
      EXPECT_EQ(now != nullptr ? std::optional<std::string>(now) : std::nullopt, c.after) << c.rule;
    }
    // Gives the variable back as it was found, so that later tests and the processes they start do
    // not inherit the last row.
    if (kept) ::setenv(variable, kept->c_str(), 1);
    else ::unsetenv(variable);
  }
}

}  // namespace
}  // namespace ledgrove::desktop::shell
