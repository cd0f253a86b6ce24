// ledgrove_desktop: the windowed program.
#include <cstring>

#include "ledgrove/desktop/shell/app.hpp"
#include "ledgrove/platform/detached_removal.hpp"
#include "ledgrove/platform/secret_bytes.hpp"

int main(int argc, char** argv) {
  // First of all, while the process holds no thread and none of a person's files: the process that
  // removes names at the program's ends must hold none of them, since each close of one on a share
  // is a call the share may hold. Without it the removals are made by processes forked then.
  (void)ledgrove::platform::start_removal_service();
  // Before anything uses the cryptographic library: afterwards it can no longer be set.
  (void)ledgrove::platform::zero_crypto_library_frees();
  ledgrove::desktop::shell::DesktopOptions options;
  for (int i = 1; i < argc; ++i) {
    // WebKit's WebDriver starts the program with this; builds without automation ignore it.
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }
  return ledgrove::desktop::shell::run_desktop(options);
}
