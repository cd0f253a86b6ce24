/*
 * Finds a response header by name, ignoring ASCII case; the first match wins, and the answer is a
 * view into the stored value, not a copy.
 */
#include "ledgrove/desktop/updater/fetch.hpp"

namespace ledgrove::desktop {

std::optional<std::string_view> FetchHead::header(std::string_view name) const noexcept {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (const auto& [key, value] : headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) same = lower(key[i]) == lower(name[i]);
    if (same) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace ledgrove::desktop
