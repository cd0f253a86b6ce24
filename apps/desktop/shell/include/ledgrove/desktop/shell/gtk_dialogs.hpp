#pragma once
// The GTK dialogs (GtkFileChooserNative) and opener of the running program.

#include <memory>

#include "ledgrove/desktop/frame/dialogs.hpp"

namespace ledgrove::desktop::shell {
[[nodiscard]] std::shared_ptr<DialogProvider> make_dialog_provider();
[[nodiscard]] std::shared_ptr<ShellOpener> make_shell_opener();
}  // namespace ledgrove::desktop::shell
