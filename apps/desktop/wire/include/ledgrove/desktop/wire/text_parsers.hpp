#pragma once
// Small text operations shared across the desktop: accent-free folding for searches, a signed
// decimal reader for fixed-width timestamp fields, local API scope names, and the pairing of the
// demonstration's allocations with their entries.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/desktop/wire/codes.hpp"
#include "ledgrove/desktop/wire/command_results.hpp"

namespace ledgrove::desktop::wire {

// Lower-cases every character by its full Unicode mapping (no context rules), drops the
// combining marks U+0300 to U+036F, and replaces the accented Latin letters
// à-ä ç è-ë ì-ï ò-ö ù-ü by their plain letters; every other character stays. Bytes that are not
// valid UTF-8 are copied unchanged.
[[nodiscard]] std::string fold_to_ascii(std::string_view text);

// The bytes [start, end) of `text` as a signed 64-bit decimal: an optional "+" or "-" and one or
// more ASCII digits, nothing else. No value for anything else, for an out-of-range number, and
// for a stretch that is not valid UTF-8 or lies outside the text.
[[nodiscard]] std::optional<std::int64_t> parse_signed_decimal(std::string_view text, std::size_t start, std::size_t end);

// The scopes named, in order (repeats kept); the first unknown name (compared exactly) is
// API_TOKEN_REQUEST_INVALID.
[[nodiscard]] std::expected<std::vector<LocalApiScope>, WireCode> parse_token_scopes(std::span<const std::string> names);

using EntriesById = std::map<std::string, contracts::Entry, std::less<>>;

// One item per allocation, in order: the left and right entries' references and dates and the
// allocation's amount. An allocation naming an entry that is not in `entries` is DEMO_ENGINE_FAILED.
[[nodiscard]] std::expected<std::vector<DemoAutomaticItem>, WireCode> build_demo_automatic_items(
    std::span<const contracts::Allocation> allocations, const EntriesById& entries);

}  // namespace ledgrove::desktop::wire
