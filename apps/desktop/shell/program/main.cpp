// ledgrove_desktop: the windowed program.
#include <cstring>

#include "ledgrove/desktop/shell/app.hpp"
#include "ledgrove/platform/secret_bytes.hpp"

int main(int argc, char** argv) {
  // Before anything uses the cryptographic library: afterwards it can no longer be set.
  (void)ledgrove::platform::zero_crypto_library_frees();
  ledgrove::desktop::shell::DesktopOptions options;
  for (int i = 1; i < argc; ++i) {
    // WebKit's WebDriver starts the program with this; builds without automation ignore it.
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }
  return ledgrove::desktop::shell::run_desktop(options);
}
