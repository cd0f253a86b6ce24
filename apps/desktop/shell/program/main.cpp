// ledgrove_desktop: the windowed program.
#include <cstring>

#include "ledgrove/desktop/shell/app.hpp"

int main(int argc, char** argv) {
  ledgrove::desktop::shell::DesktopOptions options;
  for (int i = 1; i < argc; ++i) {
    // WebKit's WebDriver starts the program with this; builds without automation ignore it.
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }
  return ledgrove::desktop::shell::run_desktop(options);
}
