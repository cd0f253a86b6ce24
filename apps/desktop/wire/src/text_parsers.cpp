/*
 * Turns outside text and lists into normalised or checked values. Folding takes one character at a
 * time through decoding, lower-casing and accent removal, in that order, so the accent table needs
 * lower-case letters only. The list functions map their input item by item and keep its order, and
 * one unknown item fails the whole list. The functions keep no state between calls.
 */
#include "ledgrove/desktop/wire/text_parsers.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "lowercase_table.hpp"
#include "ledgrove/contracts/utf8.hpp"

namespace ledgrove::desktop::wire {
namespace {

using contracts::append_utf8;
using contracts::decode_utf8;
using contracts::is_valid_utf8;


constexpr char32_t kCapitalIWithDot = 0x0130;  // lower-cases to "i" and a combining dot above
constexpr char32_t kCombiningFirst = 0x0300;
constexpr char32_t kCombiningLast = 0x036F;

// Plain letters for U+00E0 to U+00FC; 0 where the character is not folded.
constexpr char kFoldLatin1[] = {
    'a', 'a', 'a', 'a', 'a', 0,   0,   'c',  // E0-E7: à á â ã ä å æ ç
    'e', 'e', 'e', 'e', 'i', 'i', 'i', 'i',  // E8-EF
    0,   0,   'o', 'o', 'o', 'o', 'o', 0,    // F0-F7: ð ñ ò-ö ÷
    0,   'u', 'u', 'u', 'u',                 // F8-FC: ø ù-ü
};
constexpr char32_t kFoldFirst = 0x00E0;
constexpr char32_t kFoldLast = 0x00FC;

// Relies on the runs being sorted by `first`, as the binary search needs. A character before the
// first run has no mapping and is returned unchanged.
char32_t simple_lower(char32_t cp) {
  const auto* end = std::end(unicode::kLowerRuns);
  // The last run starting at or before cp.
  const auto* run = std::upper_bound(std::begin(unicode::kLowerRuns), end, cp,
                                     [](char32_t c, const unicode::LowerRun& r) { return c < r.first; });
  if (run == std::begin(unicode::kLowerRuns)) return cp;
  --run;
  // A run covers every stride-th character from its first. In a run starting at 0x0100 with stride
  // 2 and delta 1, 0x0102 becomes 0x0103, while 0x0103 is at an odd distance and stays.
  if (cp > run->last || (cp - run->first) % run->stride != 0) return cp;
  // Added as a signed number, so that a negative delta can move the character down.
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + run->delta);
}

// Writes one character of a lower-case mapping: dropped, folded or kept.
void emit_folded(std::string& out, char32_t cp) {
  // Dropping the marks makes an "e" followed by U+0301 come out as "e", just like the single
  // character U+00E9.
  if (cp >= kCombiningFirst && cp <= kCombiningLast) return;
  // The range is tested first so that the index stays within the 29 entries, 0 to 28. A zero entry
  // falls through and the character is kept.
  if (cp >= kFoldFirst && cp <= kFoldLast && kFoldLatin1[cp - kFoldFirst] != 0) {
    out.push_back(kFoldLatin1[cp - kFoldFirst]);
    return;
  }
  append_utf8(out, cp);
}


}  // namespace

// The result can still hold characters beyond ASCII, because those without a table entry are kept:
// "É" becomes "e", but "Ñ" becomes "ñ".
std::string fold_to_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    const std::size_t length = decode_utf8(text, pos, cp);
    if (length == 0) {
      // A byte that does not decode is copied unchanged, and the scan moves on by one byte, so it
      // cannot get stuck and picks up at the next valid character.
      out.push_back(text[pos]);
      ++pos;
      continue;
    }
    pos += length;
    // Handled before simple_lower, which returns one character and cannot express this pair.
    if (cp == kCapitalIWithDot) {
      // "i" followed by U+0307, which the combining-mark rule then drops.
      emit_folded(out, U'i');
      emit_folded(out, 0x0307);
      continue;
    }
    emit_folded(out, simple_lower(cp));
  }
  return out;
}

// Reads the bytes from `start` up to but not including `end`. One leading sign is allowed; spaces,
// a lone sign or a second sign give nullopt.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text, std::size_t start, std::size_t end) {
  if (start > end || end > text.size()) return std::nullopt;
  std::string_view digits = text.substr(start, end - start);
  if (!is_valid_utf8(digits)) return std::nullopt;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // The magnitude is read unsigned so that -9223372036854775808 has room.
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // from_chars reports a magnitude beyond 64 bits as an error here; the signed limits are tested
  // below.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive, to 9223372036854775808. Subtracting
    // from 0 wraps in unsigned arithmetic, and the cast brings it back: 5 becomes 2^64 - 5, which
    // is -5. Negating a signed value would overflow for the lowest number.
    if (magnitude > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::expected<std::vector<LocalApiScope>, WireCode> parse_token_scopes(std::span<const std::string> names) {
  constexpr LocalApiScope kScopes[] = {LocalApiScope::RunsWrite, LocalApiScope::ResultsRead, LocalApiScope::ExportsWrite};
  std::vector<LocalApiScope> scopes;
  scopes.reserve(names.size());
  for (const std::string& name : names) {
    const auto* found = std::find_if(std::begin(kScopes), std::end(kScopes),
                                     [&](LocalApiScope scope) { return spelling(scope) == name; });
    // One unknown name refuses the whole request, with no partial list. Repeated names are kept as
    // repeated scopes, and an empty input gives an empty list.
    if (found == std::end(kScopes)) return std::unexpected(WireCode::ApiTokenRequestInvalid);
    scopes.push_back(*found);
  }
  return scopes;
}

std::expected<std::vector<DemoAutomaticItem>, WireCode> build_demo_automatic_items(
    std::span<const contracts::Allocation> allocations, const EntriesById& entries) {
  std::vector<DemoAutomaticItem> items;
  items.reserve(allocations.size());
  for (const contracts::Allocation& allocation : allocations) {
    const auto left = entries.find(allocation.left_id);
    // An allocation whose entry is not found fails the whole build instead of being left out, so a
    // returned list has one item per allocation.
    if (left == entries.end()) return std::unexpected(WireCode::DemoEngineFailed);
    const auto right = entries.find(allocation.right_id);
    if (right == entries.end()) return std::unexpected(WireCode::DemoEngineFailed);
    items.push_back(DemoAutomaticItem{left->second.reference, left->second.date, right->second.reference,
                                      right->second.date, allocation.cents});
  }
  return items;
}

}  // namespace ledgrove::desktop::wire
