// Review queries, their search folding and the continuation cursor of suggestion pages.

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "ledgrove/contracts/utf8.hpp"
#include "ledgrove/desktop/wire/text_parsers.hpp"
#include "ledgrove/results/review.hpp"

namespace ledgrove::results {
namespace {

using desktop::wire::fold_to_ascii;

// The Unicode White_Space property: a search pasted with a no-break or an ideographic space
// around it is the same search.
[[nodiscard]] bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without the white space at either end. A byte that is not UTF-8 ends the trimming on
// its side; it is no white space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept {
  // These start values describe an empty range: text made up of white space alone moves neither,
  // and the result is an empty view.
  std::size_t first = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    std::size_t length = contracts::decode_utf8(text, pos, c);
    const bool space = length != 0 && is_white_space(c);
    // Steps over an undecodable byte singly; with a length of 0 the loop would not advance.
    if (length == 0) length = 1;
    // `end` moves with each character that is no space, so inner spaces stay: two spaces, "ab" and
    // a space give first 2 and end 4.
    if (!space) {
      first = std::min(first, pos);
      end = pos + length;
    }
    pos += length;
  }
  return first < end ? text.substr(first, end - first) : std::string_view();
}

// Counts the bytes that do not continue a UTF-8 sequence (10xxxxxx), so "é", bytes C3 A9, counts
// as one.
[[nodiscard]] std::size_t count_characters(std::string_view text) noexcept {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// "all" is also the word parse_review_query accepts for no stage.
[[nodiscard]] std::string_view stage_name(const ReviewQuery& query) noexcept {
  return query.stage ? contracts::spelling(*query.stage) : std::string_view("all");
}

}  // namespace

ReviewResult<ReviewQuery> parse_review_query(std::string_view stage, const std::optional<std::string>& search) {
  ReviewQuery query;
  if (stage != "all") {
    auto named = contracts::from_spelling<contracts::AllocationStage>(stage);
    if (!named) return std::unexpected(ReviewErrorKind::InvalidRequest);
    query.stage = *named;
  }
  if (search) {
    const std::string_view text = trim_white_space(*search);
    const std::size_t characters = count_characters(text);
    // A single character is refused, but none is fine: a search of white space alone means no
    // search. Counted before folding.
    if (characters == 1 || characters > kMaxSearchCharacters) return std::unexpected(ReviewErrorKind::InvalidRequest);
    query.search = fold_to_ascii(text);
  }
  return query;
}

// Position 5 for all stages and the search "rent" gives "5|all|rent". The search comes last, so it
// may itself contain a bar.
std::string encode_review_cursor(const ReviewQuery& query, std::uint64_t position) {
  std::string cursor = std::to_string(position);
  cursor += '|';
  cursor += stage_name(query);
  cursor += '|';
  cursor += query.search;
  return cursor;
}

// A malformed number is an InvalidRequest, a cursor of another stage or search a QueryMismatch.
// Whether the position lies within the run is left to review_suggestions_page.
ReviewResult<std::uint64_t> decode_review_cursor(const ReviewQuery& query, std::string_view cursor) {
  const auto bar = cursor.find('|');
  if (bar == std::string_view::npos) return std::unexpected(ReviewErrorKind::InvalidRequest);
  std::string_view digits = cursor.substr(0, bar);
  // from_chars takes no plus sign, so a single leading one is removed: "+5" reads as 5.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(ReviewErrorKind::InvalidRequest);
  std::uint64_t position = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(ReviewErrorKind::InvalidRequest);
  }
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), position);
  // Digits beyond the 64-bit range pass the loop above and are caught here by the error code.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::unexpected(ReviewErrorKind::InvalidRequest);
  const std::string_view rest = cursor.substr(bar + 1);
  const std::string_view stage = stage_name(query);
  // The length is compared first, which keeps the index and the substring after it in range.
  if (rest.size() != stage.size() + 1 + query.search.size() || !rest.starts_with(stage) || rest[stage.size()] != '|' ||
      rest.substr(stage.size() + 1) != query.search) {
    return std::unexpected(ReviewErrorKind::QueryMismatch);
  }
  return position;
}

// Folds the stored texts and looks for the search as a substring. `query.search` must already be
// folded, as parse_review_query leaves it.
bool review_search_matches(const ReviewQuery& query, std::span<const std::string> references,
                           std::span<const std::string> descriptions) {
  if (query.search.empty()) return true;
  for (const auto& text : references) {
    if (fold_to_ascii(text).find(query.search) != std::string::npos) return true;
  }
  for (const auto& text : descriptions) {
    if (fold_to_ascii(text).find(query.search) != std::string::npos) return true;
  }
  return false;
}

std::string_view review_error_text(ReviewErrorKind kind) noexcept {
  // Indexed by the enum's number, so the texts must follow the order of ReviewErrorKind, and a new
  // kind needs its text at the same place.
  static constexpr std::string_view kTexts[] = {
      "REVIEW_BUSY",           "REVIEW_STATE_UNAVAILABLE",  "LOCAL_READ_ROOT_MISMATCH", "REVIEW_STATE_UNAVAILABLE",
      "REVIEW_STALE_REVISION", "REVIEW_UNKNOWN_SUGGESTION", "REVIEW_INVALID_TRANSITION", "REVIEW_LIMIT_EXCEEDED",
      "INVALID_REVIEW_REQUEST", "REVIEW_QUERY_MISMATCH",    "REVIEW_BULK_COMPETING",
  };
  const auto index = static_cast<std::size_t>(kind);
  // A value beyond the table reads as an unavailable state.
  return index < std::size(kTexts) ? kTexts[index] : std::string_view("REVIEW_STATE_UNAVAILABLE");
}

}  // namespace ledgrove::results
