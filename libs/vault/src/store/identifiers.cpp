/*
 * Checks the form of identifiers and relative names by bytes alone, without touching the file
 * system. The two id checks share a length limit and differ in punctuation, a lease run id
 * allowing only '-'.
 */
#include "ledgrove/vault/identifiers.hpp"

namespace ledgrove::vault {
namespace {

bool is_ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_valid_store_id(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxStoreIdBytes) return false;
  for (const char c : text) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

bool is_valid_lease_run_id(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxStoreIdBytes) return false;
  for (const char c : text) {
    if (!is_ascii_alnum(c) && c != '-') return false;
  }
  return true;
}

bool is_valid_relative_name(std::string_view text) noexcept {
  if (text.empty() || text.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('/', start);
    // With no further slash the count is npos, which takes the rest. "a/b" yields "a" then "b";
    // "a/" yields "a" then an empty segment, so a trailing or doubled slash is refused.
    const std::string_view segment = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (const char c : segment) {
      if (c == '\\' || c == ':' || c == '\0') return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace ledgrove::vault
