#include "ledgrove/contracts/json_read.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include "ledgrove/contracts/utf8.hpp"

namespace ledgrove::contracts::json {
namespace {

// Messages that no caller compares; only the duplicate and non-finite texts come from the options.
constexpr std::string_view kEndOfText = "unexpected end of JSON text";
constexpr std::string_view kValueExpected = "JSON syntax error: a value was expected";
constexpr std::string_view kBadLiteral = "JSON syntax error: invalid literal";
constexpr std::string_view kBadNumber = "JSON syntax error: invalid number";
constexpr std::string_view kNumberOutOfRange = "JSON number out of range";
constexpr std::string_view kControlByte = "JSON syntax error: raw control character in string";
constexpr std::string_view kBadEscape = "JSON syntax error: invalid escape sequence";
constexpr std::string_view kLoneSurrogate = "JSON syntax error: unpaired surrogate escape";
constexpr std::string_view kBadUtf8 = "JSON syntax error: invalid UTF-8";
constexpr std::string_view kKeyExpected = "JSON syntax error: a member name was expected";
constexpr std::string_view kColonExpected = "JSON syntax error: ':' was expected";
constexpr std::string_view kCommaOrEndExpected = "JSON syntax error: ',' or a closing bracket was expected";
constexpr std::string_view kRecursionLimit = "JSON nesting exceeds the recursion limit";
constexpr std::string_view kTrailing = "trailing characters after the JSON value";

// One more than the deepest nesting read: entering a container takes one, and reaching zero fails.
constexpr int kNestingAllowance = static_cast<int>(kMaxNestingDepth) + 1;

// Decimal exponents beyond this are far outside the double range either way; clamping keeps the
// magnitude arithmetic from overflowing on absurdly long exponents.
constexpr std::int64_t kExponentClamp = 1'000'000'000;

bool is_whitespace(unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


class Reader {
 public:
  Reader(std::string_view text, const ReadOptions& options) : text_(text), options_(options) {}

  std::expected<Value, ReadError> read_document() {
    std::optional<Value> value = read_value();
    if (!value) return std::unexpected(take_error());
    skip_whitespace();
    if (pos_ < text_.size()) {
      fail(kTrailing);
      return std::unexpected(take_error());
    }
    return std::move(*value);
  }

 private:
  // Every read_* returns nullopt/false after recording the failure at the current position.
  std::optional<Value> read_value() {
    skip_whitespace();
    if (at_end()) return fail(kEndOfText);
    switch (peek()) {
      case '"': {
        std::string s;
        if (!read_string(s)) return std::nullopt;
        return Value(std::move(s));
      }
      case '[': return read_array();
      case '{': return read_object();
      case 't': return read_literal("true", Value(true));
      case 'f': return read_literal("false", Value(false));
      case 'n': return read_literal("null", Value());
      default:
        if (peek() == '-' || is_digit(peek())) return read_number();
        return fail(kValueExpected);
    }
  }

  std::optional<Value> read_literal(std::string_view word, Value value) {
    for (char c : word) {
      if (at_end()) return fail(kEndOfText);
      if (text_[pos_] != c) return fail(kBadLiteral);
      ++pos_;
    }
    return value;
  }

  bool enter_container() {
    if (--allowance_ == 0) {
      fail(kRecursionLimit);
      return false;
    }
    return true;
  }

  std::optional<Value> read_array() {
    if (!enter_container()) return std::nullopt;
    ++pos_;  // '['
    Array items;
    skip_whitespace();
    if (!at_end() && peek() == ']') {
      ++pos_;
      ++allowance_;
      return Value(std::move(items));
    }
    while (true) {
      std::optional<Value> item = read_value();
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
      skip_whitespace();
      if (at_end()) return fail(kEndOfText);
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        ++allowance_;
        return Value(std::move(items));
      }
      return fail(kCommaOrEndExpected);
    }
  }

  // The members of the object being read, sorted or in text order. add() is false when the
  // options refuse a repeated name; ordered members are found again through a name index, so a
  // long object is still read in n log n.
  struct Members {
    explicit Members(bool keep_order) : ordered(keep_order) {}

    bool ordered;
    Object sorted;
    OrderedObject in_order;
    std::map<std::string, std::size_t, std::less<>> positions;

    bool add(std::string key, Value member, DuplicateKeys duplicates) {
      if (!ordered) {
        if (duplicates == DuplicateKeys::Refuse) return sorted.try_emplace(std::move(key), std::move(member)).second;
        sorted.insert_or_assign(std::move(key), std::move(member));
        return true;
      }
      auto [at, fresh] = positions.try_emplace(key, in_order.size());
      if (fresh) {
        in_order.emplace_back(std::move(key), std::move(member));
        return true;
      }
      if (duplicates == DuplicateKeys::Refuse) return false;
      in_order[at->second].second = std::move(member);
      return true;
    }
    Value take() { return ordered ? Value::ordered_object(std::move(in_order)) : Value(std::move(sorted)); }
  };

  std::optional<Value> read_object() {
    if (!enter_container()) return std::nullopt;
    ++pos_;  // '{'
    Members members(options_.keep_member_order);
    skip_whitespace();
    if (!at_end() && peek() == '}') {
      ++pos_;
      ++allowance_;
      return members.take();
    }
    while (true) {
      skip_whitespace();
      if (at_end()) return fail(kEndOfText);
      if (peek() != '"') return fail(kKeyExpected);
      std::string key;
      if (!read_string(key)) return std::nullopt;
      skip_whitespace();
      if (at_end()) return fail(kEndOfText);
      if (peek() != ':') return fail(kColonExpected);
      ++pos_;
      std::optional<Value> member = read_value();
      if (!member) return std::nullopt;
      // The member joins the object only once its value is read, so the repetition is reported
      // after the second value, where reading stopped.
      if (!members.add(std::move(key), std::move(*member), options_.duplicates)) return fail(options_.duplicate_message);
      skip_whitespace();
      if (at_end()) return fail(kEndOfText);
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        ++allowance_;
        return members.take();
      }
      return fail(kCommaOrEndExpected);
    }
  }

  // Reads the four hexadecimal digits after "\u"; pos_ is at the first digit.
  std::optional<std::uint32_t> read_hex4() {
    std::uint32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) {
        fail(kEndOfText);
        return std::nullopt;
      }
      const int h = hex_value(peek());
      if (h < 0) {
        fail(kBadEscape);
        return std::nullopt;
      }
      unit = (unit << 4) | static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return unit;
  }

  bool read_escape(std::string& out) {
    ++pos_;  // '\'
    if (at_end()) return fail_bool(kEndOfText);
    const unsigned char c = peek();
    ++pos_;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: --pos_; return fail_bool(kBadEscape);
    }
    std::optional<std::uint32_t> unit = read_hex4();
    if (!unit) return false;
    if (*unit >= 0xDC00 && *unit <= 0xDFFF) return fail_bool(kLoneSurrogate);
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return fail_bool(kLoneSurrogate);
      pos_ += 2;
      std::optional<std::uint32_t> low = read_hex4();
      if (!low) return false;
      if (*low < 0xDC00 || *low > 0xDFFF) return fail_bool(kLoneSurrogate);
      append_utf8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
      return true;
    }
    append_utf8(out, *unit);
    return true;
  }

  // Copies one UTF-8 sequence of two to four bytes, refusing overlong forms, encoded surrogates
  // and anything above U+10FFFF (RFC 3629).
  bool read_utf8_sequence(std::string& out) {
    char32_t cp = 0;
    const std::size_t length = decode_utf8(text_, pos_, cp);
    if (length == 0) {
      // A sequence cut short by the end of the text is the end of the text, not a bad byte.
      const unsigned char lead = peek();
      const bool cut_short = lead >= 0xC2 && lead <= 0xF4 && pos_ + utf8_maximal_subpart(text_, pos_) == text_.size();
      return fail_bool(cut_short ? kEndOfText : kBadUtf8);
    }
    out.append(text_.substr(pos_, length));
    pos_ += length;
    return true;
  }

  bool read_string(std::string& out) {
    ++pos_;  // opening quote
    // Room up to the next quote at once: decoding never makes a text longer than its source, so
    // a text without an escaped quote is read into one allocation, and no partial copy of it (a
    // token, say) is left behind in a smaller one that was outgrown.
    if (const std::size_t quote = text_.find('"', pos_); quote != std::string_view::npos) {
      out.reserve(out.size() + (quote - pos_));
    }
    while (true) {
      if (at_end()) return fail_bool(kEndOfText);
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!read_escape(out)) return false;
      } else if (c < 0x20) {
        return fail_bool(kControlByte);
      } else if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
      } else if (!read_utf8_sequence(out)) {
        return false;
      }
    }
  }

  // JSON number grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  std::optional<Value> read_number() {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) return fail(kEndOfText);
    if (!is_digit(peek())) return fail(kBadNumber);
    const std::size_t int_start = pos_;
    if (peek() == '0') {
      ++pos_;
    } else {
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    const std::size_t int_end = pos_;
    // A zero ends the integer part, so "01" leaves a digit behind it.
    if (!at_end() && is_digit(peek())) return fail(kBadNumber);
    bool integral = true;
    std::size_t frac_start = pos_;
    std::size_t frac_end = pos_;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      frac_start = pos_;
      if (at_end()) return fail(kEndOfText);
      if (!is_digit(peek())) return fail(kBadNumber);
      while (!at_end() && is_digit(peek())) ++pos_;
      frac_end = pos_;
    }
    std::int64_t exponent = 0;
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      bool exponent_negative = false;
      if (!at_end() && (peek() == '+' || peek() == '-')) {
        exponent_negative = peek() == '-';
        ++pos_;
      }
      if (at_end()) return fail(kEndOfText);
      if (!is_digit(peek())) return fail(kBadNumber);
      while (!at_end() && is_digit(peek())) {
        if (exponent < kExponentClamp) exponent = exponent * 10 + (peek() - '0');
        ++pos_;
      }
      if (exponent_negative) exponent = -exponent;
    }

    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (integral) {
      if (!negative) {
        std::uint64_t u = 0;
        auto [ptr, ec] = std::from_chars(first, last, u);
        if (ec == std::errc() && ptr == last) return Value::unsigned_integer(u);
      } else if (int_end - int_start > 1 || text_[int_start] != '0') {  // "-0" is the double minus zero
        std::int64_t i = 0;
        auto [ptr, ec] = std::from_chars(first, last, i);
        if (ec == std::errc() && ptr == last) return Value::integer(i);
      }
    }
    double d = 0.0;
    auto [ptr, ec] = std::from_chars(first, last, d, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
      if (!underflows(int_start, int_end, frac_start, frac_end, exponent)) return fail_at(start, kNumberOutOfRange);
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != last) {
      return fail_at(start, kBadNumber);
    }
    if (!std::isfinite(d)) return fail_at(start, options_.non_finite_message);
    return Value::floating(d);
  }

  // Whether an out-of-range literal is too small (rounds to zero) rather than too large: the
  // decimal exponent of its leading significant digit is negative. The literal is not zero,
  // since zero never leaves the range.
  bool underflows(std::size_t int_start, std::size_t int_end, std::size_t frac_start, std::size_t frac_end,
                  std::int64_t exponent) const noexcept {
    std::int64_t magnitude = 0;
    std::size_t i = int_start;
    while (i < int_end && text_[i] == '0') ++i;
    if (i < int_end) {
      magnitude = static_cast<std::int64_t>(int_end - i) - 1;
    } else {
      std::size_t j = frac_start;
      while (j < frac_end && text_[j] == '0') ++j;
      magnitude = -static_cast<std::int64_t>(j - frac_start) - 1;
    }
    return magnitude + exponent < 0;
  }

  void skip_whitespace() noexcept {
    while (!at_end() && is_whitespace(peek())) ++pos_;
  }

  [[nodiscard]] bool at_end() const noexcept { return pos_ >= text_.size(); }
  [[nodiscard]] unsigned char peek() const noexcept { return static_cast<unsigned char>(text_[pos_]); }

  std::nullopt_t fail(std::string_view message) { return fail_at(pos_, message); }
  bool fail_bool(std::string_view message) {
    fail_at(pos_, message);
    return false;
  }

  std::nullopt_t fail_at(std::size_t at, std::string_view message) {
    error_.message.assign(message);
    std::size_t line_start = 0;
    error_.line = 1;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++error_.line;
        line_start = i + 1;
      }
    }
    // At the end of the text the column is that of the last byte read (0 on an empty line).
    error_.column = at < text_.size() ? at - line_start + 1 : text_.size() - line_start;
    return std::nullopt;
  }

  ReadError take_error() { return std::move(error_); }

  std::string_view text_;
  const ReadOptions& options_;
  std::size_t pos_ = 0;
  int allowance_ = kNestingAllowance;
  ReadError error_;
};

constexpr ReadOptions kOrdinary{DuplicateKeys::KeepLast};
constexpr ReadOptions kStrictEnglish{};
constexpr ReadOptions kStrictPortuguese{DuplicateKeys::Refuse, "chave duplicada", "n\xC3\xBAmero n\xC3\xA3o finito"};
constexpr ReadOptions kOrdinaryOrdered{.duplicates = DuplicateKeys::KeepLast, .keep_member_order = true};

}  // namespace

std::expected<Value, ReadError> read_json(std::string_view text, const ReadOptions& options) {
  return Reader(text, options).read_document();
}

std::expected<Value, ReadError> read_json(std::string_view text) { return read_json(text, kOrdinary); }

std::expected<Value, ReadError> read_json_ordered(std::string_view text) { return read_json(text, kOrdinaryOrdered); }

std::expected<Value, ReadError> read_strict_json(std::string_view text) { return read_json(text, kStrictEnglish); }

std::expected<Value, ReadError> parse_strict_json(std::string_view text) { return read_json(text, kStrictEnglish); }

std::expected<Value, ReadError> parse_strict_reply(std::string_view text) { return read_json(text, kStrictPortuguese); }

}  // namespace ledgrove::contracts::json
