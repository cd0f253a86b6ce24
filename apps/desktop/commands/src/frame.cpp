/*
 * Accepts a run id of 1 to 128 ASCII letters, digits or hyphens by answering nullopt; any other
 * text, empty included, gets kInvalidRunId.
 */
#include "ledgrove/desktop/commands/frame.hpp"

namespace ledgrove::desktop::commands {

std::optional<std::string> check_run_id_argument(std::string_view run_id) {
  if (run_id.empty() || run_id.size() > 128) return std::string(kInvalidRunId);
  for (const char c : run_id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::string(kInvalidRunId);
  }
  return std::nullopt;
}

}  // namespace ledgrove::desktop::commands
