/*
 * Reads JSON text piece by piece. An iterative scanner first finds where a value ends and how
 * deeply it nests, then the contracts' reader parses exactly that slice, and a failure it reports
 * is moved to its place in the whole text. TextCursor keeps one position shared by its calls: a
 * member is read with read_key, then expect_colon, then read_value or skip_value, and a call that
 * fails does not move past the token it failed on. The member readers work on values that are
 * already parsed and return a bare message, because they know no position.
 */
#include "ledgrove/desktop/wire/record_reader.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

namespace ledgrove::desktop::wire {
namespace {

constexpr std::string_view kEndOfText = "unexpected end of JSON text";
constexpr std::string_view kValueExpected = "JSON syntax error: a value was expected";
constexpr std::string_view kBadLiteral = "JSON syntax error: invalid literal";
constexpr std::string_view kKeyExpected = "JSON syntax error: a member name was expected";
constexpr std::string_view kColonExpected = "JSON syntax error: ':' was expected";
constexpr std::string_view kSeparatorExpected = "JSON syntax error: ',' or a closing bracket was expected";
constexpr std::string_view kRecursionLimit = "JSON nesting exceeds the recursion limit";
constexpr std::string_view kTrailing = "trailing characters after the JSON value";

constexpr json::ReadOptions kTypedMember{};  // strict: a repeated key inside a typed member fails
// Keeps the last of several equal keys inside a member read as ValueMode::AnyValue, where
// kTypedMember would fail.
constexpr json::ReadOptions kAnyMember{json::DuplicateKeys::KeepLast};

bool is_whitespace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Wider than the JSON number grammar on purpose of the scan: a run such as `1-2` is taken whole,
// and check_token leaves it to json::read_json to refuse it.
bool is_number_byte(char c) noexcept {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}
// Lower case is enough because the three JSON literals use nothing else. `True` therefore fails as
// a missing value, while `trUe` is cut to `tr` and fails as an invalid literal.
bool is_letter(char c) noexcept { return c >= 'a' && c <= 'z'; }

// Line and column of a byte offset, counted the way the contracts' reader counts them.
ReadFailure failure_at(std::string_view text, std::size_t at, std::string message) {
  ReadFailure failure;
  failure.message = std::move(message);
  std::size_t line_start = 0;
  // Stops before `at`, so a newline standing at `at` still belongs to the line it ends.
  for (std::size_t i = 0; i < at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++failure.line;
      line_start = i + 1;
    }
  }
  // At the end of the text the column is the length of the last line, not one past it. In "ab\ncd"
  // the last line starts at 3, so offset 4 gives 4 - 3 + 1 = 2 and offset 5 gives 5 - 3 = 2.
  // Columns count bytes, not characters.
  failure.column = at < text.size() ? at - line_start + 1 : text.size() - line_start;
  return failure;
}

// A failure of the contracts' reader on `slice` (which starts at `start` of `text`), moved to
// the same place in the whole text.
ReadFailure rebase(std::string_view text, std::size_t start, std::string_view slice, ReadFailure inner) {
  std::size_t offset = 0;
  for (std::size_t line = 1; line < inner.line && offset < slice.size(); ++offset) {
    if (slice[offset] == '\n') ++line;
  }
  // Columns count from 1. A column of 0 is taken as the start of the line, since subtracting 1
  // from it would wrap around.
  offset += inner.column > 0 ? inner.column - 1 : 0;
  return failure_at(text, start + offset, std::move(inner.message));
}

struct Extent {
  std::size_t end = 0;    // one past the value's last byte
  std::size_t depth = 0;  // deepest nesting of containers inside the value (0 for a scalar)
};

// Finds the end of the JSON value at `pos` (whitespace before it already skipped), checking the
// structure of arrays and objects without recursion, so that any depth can be walked. Strings,
// numbers and literals are checked by the contracts' reader.
class Scanner {
 public:
  Scanner(std::string_view text, std::size_t pos) : text_(text), pos_(pos) {}

  // A state machine in which `want` names the token due next and `open` stands in for the call
  // stack. The largest size `open` reaches becomes the depth: `[{"a":1},2]` gives depth 2 and,
  // scanned from 0, end 11.
  WireResult<Extent> scan() {
    std::vector<char> open;  // '[' or '{' per enclosing container
    std::size_t depth = 0;
    enum class Want : std::uint8_t { Value, Key, After } want = Want::Value;
    while (true) {
      // Runs before the After step as well, so whitespace behind the outermost value is consumed
      // and counted in Extent::end. Scanning `1 ,` from 0 ends at 2.
      skip_whitespace();
      if (want == Want::Key) {
        if (at_end()) return std::unexpected(fail(std::string(kEndOfText)));
        if (peek() != '"') return std::unexpected(fail(std::string(kKeyExpected)));
        if (auto key = scan_string(); !key) return std::unexpected(std::move(key).error());
        skip_whitespace();
        if (at_end()) return std::unexpected(fail(std::string(kEndOfText)));
        if (peek() != ':') return std::unexpected(fail(std::string(kColonExpected)));
        ++pos_;
        want = Want::Value;
        continue;
      }
      if (want == Want::Value) {
        if (at_end()) return std::unexpected(fail(std::string(kEndOfText)));
        const char c = peek();
        if (c == '[' || c == '{') {
          open.push_back(c);
          if (open.size() > depth) depth = open.size();
          ++pos_;
          skip_whitespace();
          // An immediate closing bracket is accepted here and nowhere else before a value or key.
          // After a comma `want` is Value or Key again, so `[1,]` fails with kValueExpected and
          // `{"a":1,}` with kKeyExpected. If the text ends here, the next round reports it.
          if (!at_end() && peek() == (c == '[' ? ']' : '}')) {
            ++pos_;
            open.pop_back();
            want = Want::After;
          } else {
            want = c == '[' ? Want::Value : Want::Key;
          }
          continue;
        }
        WireResult<void> token;
        if (c == '"') {
          token = scan_string();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          token = scan_number();
        } else if (is_letter(c)) {
          token = scan_literal();
        } else {
          return std::unexpected(fail(std::string(kValueExpected)));
        }
        if (!token) return std::unexpected(std::move(token).error());
        want = Want::After;
        continue;
      }
      // After a value: done at the outermost level, else a separator or the container's end.
      if (open.empty()) return Extent{pos_, depth};
      if (at_end()) return std::unexpected(fail(std::string(kEndOfText)));
      const char c = peek();
      if (c == ',') {
        ++pos_;
        // The innermost container decides what a comma leads to: another value in an array,
        // another key in an object.
        want = open.back() == '[' ? Want::Value : Want::Key;
      } else if (c == (open.back() == '[' ? ']' : '}')) {
        ++pos_;
        // `want` stays After, because the closed container is itself a finished value of the one
        // around it. The next round then looks for that container's separator or, with `open`
        // empty, returns.
        open.pop_back();
      } else {
        return std::unexpected(fail(std::string(kSeparatorExpected)));
      }
    }
  }

 private:
  // Finds the closing quote by jumping over the byte after a backslash, so `\"` does not end the
  // string. Whether the escapes and the bytes between the quotes are valid is left to check_token.
  WireResult<void> scan_string() {
    const std::size_t start = pos_;
    ++pos_;
    while (!at_end() && peek() != '"') pos_ += peek() == '\\' ? 2 : 1;
    if (at_end()) {
      // The two-byte jump can pass the end of the text: in `"ab\` it takes pos_ from 3 to 5
      // although the size is 4. This brings the cursor back to the end.
      pos_ = text_.size();
      return std::unexpected(fail(std::string(kEndOfText)));
    }
    ++pos_;
    return check_token(start);
  }

  WireResult<void> scan_number() {
    const std::size_t start = pos_;
    while (!at_end() && is_number_byte(peek())) ++pos_;
    return check_token(start);
  }

  WireResult<void> scan_literal() {
    const std::size_t start = pos_;
    while (!at_end() && is_letter(peek())) ++pos_;
    const std::string_view word = text_.substr(start, pos_ - start);
    if (word == "true" || word == "false" || word == "null") return {};
    // Reported at the first letter of the word, not at the cursor, which already stands behind it.
    // `trueish` is read as one word and refused whole.
    return std::unexpected(failure_at(text_, start, std::string(kBadLiteral)));
  }

  // The token from `start` to the cursor must read as one JSON value on its own.
  WireResult<void> check_token(std::size_t start) const {
    // The token is cut out and read alone, so the line and column in a failure are relative to
    // `start` and need rebase.
    const std::string_view token = text_.substr(start, pos_ - start);
    auto value = json::read_json(token, kTypedMember);
    if (!value) return std::unexpected(rebase(text_, start, token, std::move(value).error()));
    // Only checked and dropped; the text may be a secret member's.
    detail::zero_text(*value);
    return {};
  }

  void skip_whitespace() noexcept {
    while (!at_end() && is_whitespace(peek())) ++pos_;
  }
  [[nodiscard]] bool at_end() const noexcept { return pos_ >= text_.size(); }
  // Must be called only when at_end() is false, as the index is not checked.
  [[nodiscard]] char peek() const noexcept { return text_[pos_]; }
  [[nodiscard]] ReadFailure fail(std::string message) const { return failure_at(text_, pos_, std::move(message)); }

  std::string_view text_;
  std::size_t pos_;
};

std::string quoted(std::string_view name) { return fmt::format("`{}`", name); }

}  // namespace

// --- member kinds ------------------------------------------------------------------------------

namespace {

// Names the kind of the value but not its content. The messages for an integer out of range and
// for an unknown variant do quote what was found.
std::string wrong_kind(const json::Value& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json::describe(value.kind()), expected);
}

// An unsigned integer value (not a double, not a text) no greater than `max`.
MemberStatus read_unsigned_up_to(const json::Value& value, std::uint64_t max, std::string_view expected,
                                 std::uint64_t& out) {
  // `out` is written only when both the kind and the range fit. For a u8, 255 passes and 300 gives
  // "invalid value: integer 300, expected u8".
  const std::uint64_t* number = value.if_unsigned();
  if (number == nullptr) return std::unexpected(wrong_kind(value, expected));
  if (*number > max) return std::unexpected(fmt::format("invalid value: integer {}, expected {}", *number, expected));
  out = *number;
  return {};
}

}  // namespace

MemberStatus read_text(const json::Value& value, std::string& out) {
  const std::string* text = value.if_string();
  if (text == nullptr) return std::unexpected(wrong_kind(value, "a string"));
  // The text is copied, so `value` keeps its own copy after this call.
  out = *text;
  return {};
}

// Null empties `out`, discarding what it held before. An empty string is not null and leaves `out`
// holding an empty text.
MemberStatus read_optional_text(const json::Value& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  const std::string* text = value.if_string();
  if (text == nullptr) return std::unexpected(wrong_kind(value, "a string or null"));
  out = *text;
  return {};
}

MemberStatus read_bool(const json::Value& value, bool& out) {
  const bool* flag = value.if_bool();
  if (flag == nullptr) return std::unexpected(wrong_kind(value, "a boolean"));
  out = *flag;
  return {};
}

MemberStatus read_u8(const json::Value& value, std::uint8_t& out) {
  std::uint64_t number = 0;
  if (auto status = read_unsigned_up_to(value, std::numeric_limits<std::uint8_t>::max(), "u8", number); !status) return status;
  // The range check above has limited the number to 255, so the narrowing loses nothing.
  out = static_cast<std::uint8_t>(number);
  return {};
}

MemberStatus read_u32(const json::Value& value, std::uint32_t& out) {
  std::uint64_t number = 0;
  if (auto status = read_unsigned_up_to(value, std::numeric_limits<std::uint32_t>::max(), "u32", number); !status) {
    return status;
  }
  out = static_cast<std::uint32_t>(number);
  return {};
}

MemberStatus read_u64(const json::Value& value, std::uint64_t& out) {
  // The limit is the largest value the type can hold, so only a wrong kind can fail here.
  return read_unsigned_up_to(value, std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

MemberStatus read_optional_u64(const json::Value& value, std::optional<std::uint64_t>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  std::uint64_t number = 0;
  if (auto status = read_u64(value, number); !status) return status;
  out = number;
  return {};
}

MemberStatus read_i64(const json::Value& value, std::int64_t& out) {
  // Negative integers come through their own accessor and need no range check. The others may
  // reach the top of the unsigned range, so they are compared with the signed maximum:
  // 9223372036854775807 passes and 9223372036854775808 fails.
  if (const std::int64_t* negative = value.if_negative()) {
    out = *negative;
    return {};
  }
  std::uint64_t number = 0;
  if (auto status = read_unsigned_up_to(value, std::numeric_limits<std::int64_t>::max(), "i64", number); !status) {
    return status;
  }
  out = static_cast<std::int64_t>(number);
  return {};
}

MemberStatus read_array(const json::Value& value, json::Array& out) {
  const json::Array* array = value.if_array();
  if (array == nullptr) return std::unexpected(wrong_kind(value, "a sequence"));
  // Copies the whole array; the elements are not checked here.
  out = *array;
  return {};
}

MemberStatus read_enumerated(const json::Value& value, std::span<const std::string_view> texts, std::size_t& index) {
  const std::string* text = value.if_string();
  // A variant may be written as a plain text or as an object with one member whose value is null,
  // so `"owner"` and `{"owner":null}` select the same entry. An object of another shape leaves
  // `text` null and fails as a wrong kind.
  if (const json::Object* object = value.if_object(); object != nullptr && object->size() == 1 &&
                                                      object->begin()->second.is_null()) {
    text = &object->begin()->first;
  }
  if (text == nullptr) return std::unexpected(wrong_kind(value, "an enumerated text"));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == *text) {
      // The result is the position in `texts`, so a caller that turns it into an enum depends on
      // the order of its table. `index` is left alone when nothing matches.
      index = i;
      return {};
    }
  }
  return std::unexpected(fmt::format("unknown variant {}", quoted(*text)));
}

// --- record reading ----------------------------------------------------------------------------

namespace detail {

std::string wrong_record_kind(std::string_view record, std::string_view found) {
  return fmt::format("invalid type: {}, expected struct {}", found, record);
}

std::string wrong_length(std::string_view record, std::size_t found, std::size_t members) {
  return fmt::format("invalid length {}, expected struct {} with {} elements", found, record, members);
}

std::string unknown_member(std::string_view key) { return fmt::format("unknown field {}", quoted(key)); }
std::string repeated_member(std::string_view key) { return fmt::format("duplicate field {}", quoted(key)); }
std::string missing_member(std::string_view key) { return fmt::format("missing field {}", quoted(key)); }

// For failures found in a value rather than in a text: line and column keep their defaults, as
// there is no offset to count from.
ReadFailure value_failure(std::string message) {
  ReadFailure failure;
  failure.message = std::move(message);
  return failure;
}

void zero_text(std::string& text) noexcept {
  // Volatile stores, so the compiler cannot drop them as writes to memory about to be freed.
  volatile char* bytes = text.data();
  // Runs to the capacity, not the size, because a string that has become shorter can still hold
  // bytes of its earlier content behind its end.
  for (std::size_t i = 0; i < text.capacity(); ++i) bytes[i] = 0;
  text.clear();
}

// Acts on a value that is itself a text. Arrays and objects are left as they are, including texts
// inside them.
void zero_text(json::Value& value) noexcept {
  if (std::string* text = value.if_string()) zero_text(*text);
}

void TextCursor::skip_whitespace() noexcept {
  while (!at_end() && is_whitespace(peek())) ++pos_;
}

// Expects whitespace before the key to be skipped already, since the quote must stand at the
// cursor.
WireResult<std::string> TextCursor::read_key() {
  if (at_end()) return std::unexpected(end_of_text());
  if (peek() != '"') return std::unexpected(fail(std::string(kKeyExpected)));
  const std::size_t start = pos_;
  auto extent = Scanner(text_, pos_).scan();
  if (!extent) return std::unexpected(std::move(extent).error());
  const std::string_view token = text_.substr(start, extent->end - start);
  auto key = json::read_json(token, kTypedMember);
  if (!key) return std::unexpected(rebase(text_, start, token, std::move(key).error()));
  pos_ = extent->end;
  // The scan began at a quote, so the parsed value is a string and the pointer is not null.
  return std::move(*key->if_string());
}

WireResult<void> TextCursor::expect_colon() {
  skip_whitespace();
  if (at_end()) return std::unexpected(end_of_text());
  if (peek() != ':') return std::unexpected(fail(std::string(kColonExpected)));
  ++pos_;
  return {};
}

// `open_levels` is the number of containers the caller already has open around this value, so the
// limit applies to the whole document: one open object around `[[0]]` counts as 1 + 2 = 3.
WireResult<json::Value> TextCursor::read_value(std::size_t open_levels, ValueMode mode) {
  skip_whitespace();
  const std::size_t start = pos_;
  auto extent = Scanner(text_, pos_).scan();
  if (!extent) return std::unexpected(std::move(extent).error());
  // Checked before json::read_json gets the slice, and before pos_ moves, so the failure points at
  // the start of the value. Broken structure is reported first, because the scan has already run.
  if (open_levels + extent->depth > json::kMaxNestingDepth) return std::unexpected(fail(std::string(kRecursionLimit)));
  const std::string_view token = text_.substr(start, extent->end - start);
  auto value = json::read_json(token, mode == ValueMode::AnyValue ? kAnyMember : kTypedMember);
  if (!value) return std::unexpected(rebase(text_, start, token, std::move(value).error()));
  pos_ = extent->end;
  return std::move(*value);
}

// A skipped value must still be well formed, as the scanner checks its structure and tokens.
// Repeated keys are not noticed, since no keys are kept, and no depth limit applies, since nothing
// recurses.
WireResult<void> TextCursor::skip_value() {
  skip_whitespace();
  auto extent = Scanner(text_, pos_).scan();
  if (!extent) return std::unexpected(std::move(extent).error());
  pos_ = extent->end;
  return {};
}

// Takes an explicit offset, for a failure that belongs to an earlier place than the cursor.
ReadFailure TextCursor::fail_at(std::size_t at, std::string message) const {
  return failure_at(text_, at, std::move(message));
}

ReadFailure TextCursor::end_of_text() const { return fail(std::string(kEndOfText)); }
ReadFailure TextCursor::separator_expected() const { return fail(std::string(kSeparatorExpected)); }
ReadFailure TextCursor::trailing() const { return fail(std::string(kTrailing)); }

}  // namespace detail
}  // namespace ledgrove::desktop::wire
