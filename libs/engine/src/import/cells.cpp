// Entry digests go through the plain SHA-256 state, which the library's current interface
// marks as old (its digest contexts are the way it wants): a copy of that state is a copy of a
// small struct, where a digest context is copied through its provider, which allocates, copies
// and clears a context for every entry. This file asks for the interface of 1.1, where the
// plain state is current, before any of the library's headers.
#define OPENSSL_API_COMPAT 0x10100000L

#include "import/cells.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <tuple>

#include <openssl/sha.h>

#include <cstdlib>

#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/contracts/shapes.hpp"
#include "ledgrove/contracts/utf8.hpp"
#include "import/entry_check.hpp"

namespace ledgrove::engine {
namespace {

using contracts::Entry;
using contracts::EntryComponent;
using contracts::EntryComponentKind;
using contracts::Ref;
__extension__ typedef unsigned __int128 U128;

constexpr std::size_t kMaxReferenceBytes = 512;
constexpr std::size_t kMaxDescriptionBytes = 512;
constexpr std::size_t kMaxAmountDigits = 39;
constexpr U128 kMaxPositive = (static_cast<U128>(1) << 127) - 1;
constexpr U128 kMinNegativeMagnitude = static_cast<U128>(1) << 127;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// Cell texts come from the readers as valid UTF-8, so every character here is a well-formed
// sequence; a byte that does not begin one counts as one character of its own value.
std::size_t char_length(std::string_view s, std::size_t pos) {
  if (static_cast<unsigned char>(s[pos]) < 0x80) return 1;
  char32_t c = 0;
  const std::size_t length = contracts::decode_utf8(s, pos, c);
  return length == 0 ? 1 : length;
}

char32_t char_at(std::string_view s, std::size_t pos) {
  char32_t c = static_cast<unsigned char>(s[pos]);
  if (c >= 0x80 && contracts::decode_utf8(s, pos, c) == 0) return static_cast<unsigned char>(s[pos]);
  return c;
}

// Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t first_char(std::string_view s) { return char_at(s, 0); }

char32_t last_char(std::string_view s) {
  std::size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  if (char_length(s, start) != s.size() - start) return static_cast<unsigned char>(s.back());
  return char_at(s, start);
}

std::string utf8_of(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

// 10^n for n <= 38; nullopt when it does not fit 128 bits.
std::optional<U128> power_of_ten(std::uint64_t n) {
  if (n > 38) return std::nullopt;
  U128 p = 1;
  for (std::uint64_t i = 0; i < n; ++i) p *= 10;
  return p;
}

// Optional sign, then at least one digit, no overflow of a signed 64-bit integer.
std::optional<std::int64_t> parse_exponent(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !all_digits(text)) return std::nullopt;
  const U128 limit = negative ? static_cast<U128>(INT64_MAX) + 1 : static_cast<U128>(INT64_MAX);
  U128 magnitude = 0;
  for (char c : text) {
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    if (magnitude > limit) return std::nullopt;
  }
  if (negative) return magnitude == limit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::optional<Cents> parse_general_amount(std::string_view text, const MoneyFormat& format) {
  if (text.empty() || is_unicode_space(first_char(text)) || is_unicode_space(last_char(text))) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;

  std::string_view mantissa = text;
  std::int64_t exponent = 0;
  if (std::size_t e = text.find_first_of("Ee"); e != std::string_view::npos) {
    if (!format.exponent_allowed) return std::nullopt;
    auto parsed = parse_exponent(text.substr(e + 1));
    if (!parsed) return std::nullopt;
    exponent = *parsed;
    mantissa = text.substr(0, e);
  }

  const std::string decimal = utf8_of(format.decimal_separator);
  const std::size_t dot = mantissa.find(decimal);
  if (format.scale == 0 && dot != std::string_view::npos) return std::nullopt;
  std::string_view integer_part = mantissa;
  std::string_view fraction;
  if (dot != std::string_view::npos) {
    integer_part = mantissa.substr(0, dot);
    fraction = mantissa.substr(dot + decimal.size());
    if (fraction.find(decimal) != std::string_view::npos) return std::nullopt;
  }
  if (integer_part.empty() || !all_digits(fraction)) return std::nullopt;

  std::string digits;
  if (format.grouping_separator) {
    const std::string group = utf8_of(*format.grouping_separator);
    if (integer_part.find(group) != std::string_view::npos) {
      std::size_t count = 0;
      std::size_t start = 0;
      while (true) {
        const std::size_t next = integer_part.find(group, start);
        const std::string_view piece = integer_part.substr(start, next == std::string_view::npos ? next : next - start);
        const bool first = count == 0;
        if (!all_digits(piece) || (first ? (piece.empty() || piece.size() > 3) : piece.size() != 3)) {
          return std::nullopt;
        }
        digits.append(piece);
        ++count;
        if (next == std::string_view::npos) break;
        start = next + group.size();
      }
      if (count < 2) return std::nullopt;
    }
  }
  if (digits.empty()) {
    if (!all_digits(integer_part)) return std::nullopt;
    digits.assign(integer_part);
  }
  digits.append(fraction);
  if (digits.empty() || digits.size() > kMaxAmountDigits) return std::nullopt;

  // Nineteen digits or fewer fit in 64 bits, where no step can overflow and no 128-bit
  // division is needed: nearly every amount takes this way.
  constexpr std::size_t kUnchecked64Digits = 19;
  U128 value = 0;
  if (digits.size() <= kUnchecked64Digits) {
    std::uint64_t low = 0;
    for (char c : digits) low = low * 10 + static_cast<unsigned>(c - '0');
    value = low;
  } else {
    for (char c : digits) {
      const unsigned d = static_cast<unsigned>(c - '0');
      if (value > (~static_cast<U128>(0) - d) / 10) return std::nullopt;
      value = value * 10 + d;
    }
  }

  // shift = fraction digits - exponent - scale, in a width where it cannot overflow.
  const __int128 shift = static_cast<__int128>(fraction.size()) - exponent - format.scale;
  constexpr __int128 kShiftBound = static_cast<__int128>(1) << 32;
  if (shift < 0) {
    if (-shift >= kShiftBound) return std::nullopt;
    auto power = power_of_ten(static_cast<std::uint64_t>(-shift));
    if (!power) return std::nullopt;
    if (value != 0 && value > ~static_cast<U128>(0) / *power) return std::nullopt;
    value *= *power;
  } else if (shift > 0) {
    if (shift >= kShiftBound) return std::nullopt;
    auto power = power_of_ten(static_cast<std::uint64_t>(shift));
    // Beyond 10^38 no non-zero value of at most 39 digits divides evenly.
    if (!power) {
      if (value != 0) return std::nullopt;
    } else if (value <= std::numeric_limits<std::uint64_t>::max() &&
               *power <= std::numeric_limits<std::uint64_t>::max()) {
      const auto low = static_cast<std::uint64_t>(value);
      const auto divisor = static_cast<std::uint64_t>(*power);
      if (low % divisor != 0) return std::nullopt;
      value = low / divisor;
    } else {
      if (value % *power != 0) return std::nullopt;
      value /= *power;
    }
  }

  if (negative) {
    if (value > kMinNegativeMagnitude) return std::nullopt;
    return value == kMinNegativeMagnitude ? static_cast<Cents>(-static_cast<__int128>(kMaxPositive) - 1)
                                          : -static_cast<Cents>(value);
  }
  if (value > kMaxPositive) return std::nullopt;
  return static_cast<Cents>(value);
}

bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

std::optional<std::string_view> cell_at(std::span<const std::string_view> cells, std::optional<std::size_t> column) {
  if (!column || *column >= cells.size()) return std::nullopt;
  return cells[*column];
}

// Parses a debit or credit cell: a bad text is INVALID_MONEY, a negative one AMBIGUOUS_SIGN.
CellResult unsigned_amount(std::string_view text, const MoneyFormat& format) {
  auto value = parse_money_cell(text, format);
  if (!value) return std::unexpected(ImportCode::InvalidMoney);
  if (*value < 0) return std::unexpected(ImportCode::AmbiguousSign);
  return *value;
}

// The field's length as eight bytes, least significant first, then the field. Each is appended
// whole: a byte at a time, the appends cost more than hashing the preimage.
void put_field(std::string& preimage, std::string_view field) {
  const std::uint64_t length = field.size();
  std::array<char, 8> prefix{};
  for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<char>(length >> (8 * i));
  preimage.append(prefix.data(), prefix.size());
  preimage.append(field);
}

void append_hex(std::string& out, const contracts::Sha256Digest& digest) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::array<char, 2 * std::tuple_size_v<contracts::Sha256Digest>> hex{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = kHexDigits[digest[i] >> 4];
    hex[2 * i + 1] = kHexDigits[digest[i] & 0x0F];
  }
  out.append(hex.data(), hex.size());
}

void put_number(std::string& preimage, std::uint32_t value) {
  char digits[10];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  put_field(preimage, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

}  // namespace

std::optional<Cents> parse_money_cell(std::string_view text, const MoneyFormat& format) {
  const bool brazilian = format.decimal_separator == U',' && format.grouping_separator == U'.' &&
                         format.scale == 2 && !format.exponent_allowed;
  if (brazilian) {
    auto cents = contracts::parse_decimal_amount(text);
    if (!cents) return std::nullopt;
    return *cents;
  }
  return parse_general_amount(text, format);
}

namespace {

constexpr std::uint64_t kNumberCellUlps = 4;
// Scales past this leave no room between a double's digits and the amount's.
constexpr std::uint8_t kMaxToleratedScale = 15;

// The grammar the exact rule reads a number cell by: an optional sign, digits, optionally "."
// and digits, an exponent only when the format allows it; no grouping, no space.
bool number_cell_syntax(std::string_view text, bool exponent_allowed) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t integer_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  if (i == integer_start) return false;
  if (i < text.size() && text[i] == '.') {
    const std::size_t fraction_start = ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == fraction_start) return false;
  }
  if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
    if (!exponent_allowed) return false;
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == exponent_start) return false;
  }
  return i == text.size();
}

// The nearest double to `units` times 10^-scale, read back from its decimal text so that it is
// the double a writer printing that amount would have held.
std::optional<double> double_of_units(std::int64_t units, std::uint8_t scale) {
  const bool negative = units < 0;
  std::string digits = std::to_string(negative ? -units : units);
  if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
  std::string text = negative ? "-" : "";
  text.append(digits, 0, digits.size() - scale);
  if (scale > 0) text.append(".").append(digits, digits.size() - scale, scale);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t ulp_distance(double a, double b) {
  // Doubles of one sign order like their bit patterns; zero of either sign counts as zero.
  auto ordered = [](double x) -> std::int64_t {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits < 0 ? std::numeric_limits<std::int64_t>::min() - bits : bits;
  };
  const std::int64_t x = ordered(a);
  const std::int64_t y = ordered(b);
  return x > y ? static_cast<std::uint64_t>(x) - static_cast<std::uint64_t>(y)
               : static_cast<std::uint64_t>(y) - static_cast<std::uint64_t>(x);
}

}  // namespace

std::optional<Cents> parse_number_cell_money(std::string_view text, const MoneyFormat& format) {
  if (std::optional<Cents> exact = parse_money_cell(text, format)) return exact;
  if (format.scale > kMaxToleratedScale || !number_cell_syntax(text, format.exponent_allowed)) return std::nullopt;
  const std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  double value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;

  // Powers of ten up to 10^22 are exact doubles.
  const double per_unit = std::pow(10.0, static_cast<int>(format.scale));
  const double magnitude = std::fabs(value);
  const double ulp = std::nextafter(magnitude, std::numeric_limits<double>::infinity()) - magnitude;
  if (!(static_cast<double>(kNumberCellUlps) * ulp * per_unit < 0.5)) return std::nullopt;
  const double units = std::nearbyint(value * per_unit);
  if (!(std::fabs(units) < 0x1p62)) return std::nullopt;
  const auto whole = static_cast<std::int64_t>(units);
  const std::optional<double> nearest = double_of_units(whole, format.scale);
  if (!nearest || ulp_distance(value, *nearest) > kNumberCellUlps) return std::nullopt;
  return static_cast<Cents>(whole);
}

std::optional<Cents> read_number_cell_money(std::string_view text, const MoneyFormat& format) {
  // Eighteen decimal digits always fit in 63 bits, so no step below can overflow.
  constexpr std::size_t kDirectDigits = 18;
  if (format.decimal_separator != U'.' || format.grouping_separator || format.scale > kDirectDigits) {
    return parse_number_cell_money(text, format);
  }
  std::size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  std::uint64_t value = 0;
  const std::size_t integer_start = i;
  while (i < text.size() && is_digit(text[i])) value = value * 10 + static_cast<unsigned>(text[i++] - '0');
  std::size_t integer_digits = i - integer_start;
  std::size_t fraction_digits = 0;
  if (i < text.size() && text[i] == '.') {
    const std::size_t fraction_start = ++i;
    while (i < text.size() && is_digit(text[i]) && i - fraction_start < kDirectDigits) {
      value = value * 10 + static_cast<unsigned>(text[i++] - '0');
    }
    fraction_digits = i - fraction_start;
    if (fraction_digits == 0) return parse_number_cell_money(text, format);
  }
  if (i != text.size() || integer_digits == 0 || integer_digits > kDirectDigits || fraction_digits > format.scale ||
      integer_digits + format.scale > kDirectDigits) {
    return parse_number_cell_money(text, format);
  }
  for (std::size_t k = fraction_digits; k < format.scale; ++k) value *= 10;
  const auto cents = static_cast<Cents>(value);
  return negative ? -cents : cents;
}

CellResult row_amount(std::span<const std::string_view> cells, const ResolvedColumns& columns,
                      const SourceMapping& mapping) {
  constexpr ImportCode kMissing = ImportCode::MissingRequiredField;
  const MoneyFormat& format = mapping.money_format;
  if (const auto* indicator = std::get_if<IndicatorMoney>(&mapping.money_sign)) {
    auto amount_text = cell_at(cells, columns.amount);
    if (!amount_text) return std::unexpected(kMissing);
    auto value = unsigned_amount(*amount_text, format);
    if (!value) return value;
    auto flag = cell_at(cells, columns.indicator);
    if (!flag) return std::unexpected(kMissing);
    if (*flag == indicator->positive_value) return *value;
    if (*flag == indicator->negative_value) return -*value;
    return std::unexpected(ImportCode::AmbiguousSign);
  }
  if (std::holds_alternative<DebitCreditMoney>(mapping.money_sign)) {
    auto debit = cell_at(cells, columns.debit);
    auto credit = cell_at(cells, columns.credit);
    if (!debit || !credit) return std::unexpected(kMissing);
    if (!debit->empty() && !credit->empty()) return std::unexpected(ImportCode::AmbiguousSign);
    if (!debit->empty()) {
      auto value = unsigned_amount(*debit, format);
      if (!value) return value;
      return -*value;
    }
    if (!credit->empty()) return unsigned_amount(*credit, format);
    return std::unexpected(ImportCode::AmbiguousSign);
  }
  auto amount_text = cell_at(cells, columns.amount);
  if (!amount_text) return std::unexpected(kMissing);
  auto value = parse_money_cell(*amount_text, format);
  if (!value) return std::unexpected(ImportCode::InvalidMoney);
  return *value;
}

std::optional<std::string> parse_cell_date(std::string_view text, DateFormat format) {
  switch (format) {
    case DateFormat::IsoDate:
      if (!contracts::parse_date(text)) return std::nullopt;
      return std::string(text);
    case DateFormat::DmySlash: {
      const std::size_t first = text.find('/');
      if (first != 2) return std::nullopt;
      const std::size_t second = text.find('/', first + 1);
      if (second != 5 || text.size() != 10 || text.find('/', second + 1) != std::string_view::npos) {
        return std::nullopt;
      }
      std::string iso;
      iso.reserve(10);
      iso.append(text.substr(6, 4)).append("-").append(text.substr(3, 2)).append("-").append(text.substr(0, 2));
      if (!contracts::parse_date(iso)) return std::nullopt;
      return iso;
    }
    case DateFormat::Excel1900:
    case DateFormat::Excel1904:
      return std::nullopt;
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, ImportCode> reference_cell(std::string_view text) {
  if (text.empty()) return std::optional<std::string>();
  if (text.size() > kMaxReferenceBytes || has_control_byte(text)) {
    return std::unexpected(ImportCode::InvalidReference);
  }
  return std::optional<std::string>(std::string(text));
}

namespace {
bool is_separator(unsigned char b) noexcept { return b <= 0x20 || b == 0x7F; }

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Whether any of the eight bytes of `word` is a separator, tested on all of them at once.
// `(x - n * kEveryByte) & ~x & kHighBits` is non-zero exactly when some byte of x is below n,
// for n up to 0x80: with no such byte nothing borrows between bytes, and the lowest such byte
// gets no borrow from below and wraps to 0x80 or more while its own high bit was clear.
bool has_separator_byte(std::uint64_t word) noexcept {
  const std::uint64_t up_to_space = (word - 0x21 * kEveryByte) & ~word & kHighBits;
  const std::uint64_t del = word ^ (0x7F * kEveryByte);
  const std::uint64_t is_del = (del - kEveryByte) & ~del & kHighBits;
  return (up_to_space | is_del) != 0;
}
}  // namespace

bool description_keeps_something(std::string_view text) noexcept {
  return std::any_of(text.begin(), text.end(), [](char c) { return !is_separator(static_cast<unsigned char>(c)); });
}

namespace {
// Whether the text is already in normal form: no separator at either end, single spaces between
// kept bytes, and short enough that no cut can reach it.
bool already_normal(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxDescriptionBytes) return false;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (is_separator(byte(0)) || is_separator(byte(text.size() - 1))) return false;
  const auto folds_at = [&](std::size_t i) {
    return is_separator(byte(i)) && (byte(i) != ' ' || is_separator(byte(i + 1)));
  };
  // Eight bytes a step while a whole step lies before the last byte: a step without any
  // separator needs no look at its bytes one by one.
  std::size_t i = 1;
  for (; i + sizeof(std::uint64_t) < text.size(); i += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof(word));
    if (!has_separator_byte(word)) continue;
    for (std::size_t at = i; at < i + sizeof(std::uint64_t); ++at) {
      if (folds_at(at)) return false;
    }
  }
  for (; i + 1 < text.size(); ++i) {
    if (folds_at(i)) return false;
  }
  return true;
}

void fold_into(std::string_view text, std::string& out) {
  out.clear();
  // Folding only shortens the text: one allocation instead of one per doubling.
  out.reserve(std::min(text.size(), kMaxDescriptionBytes));
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead <= 0x20 || lead == 0x7F) {
      pending_space = !out.empty();
      ++i;
      continue;
    }
    // Take the whole run of kept characters up to the next separator at once.
    std::size_t end = i;
    while (end < text.size()) {
      const auto b = static_cast<unsigned char>(text[end]);
      if (b <= 0x20 || b == 0x7F) break;
      end += char_length(text, end);
    }
    const std::size_t space = pending_space ? 1 : 0;
    if (out.size() + space + (end - i) > kMaxDescriptionBytes) {
      // The run does not fit whole: keep the characters that do, one at a time.
      if (pending_space && out.size() + 1 + char_length(text, i) > kMaxDescriptionBytes) break;
      if (pending_space) out.push_back(' ');
      while (i < end) {
        const std::size_t len = char_length(text, i);
        if (out.size() + len > kMaxDescriptionBytes) break;
        out.append(text.substr(i, len));
        i += len;
      }
      break;
    }
    if (pending_space) out.push_back(' ');
    out.append(text.substr(i, end - i));
    pending_space = false;
    i = end;
  }
}
}  // namespace

std::optional<std::string> normalize_description(std::string_view text) {
  if (already_normal(text)) return std::string(text);
  return fold_description(text);
}

bool normalize_description_into(std::string_view text, std::string& out) {
  if (already_normal(text)) {
    out.assign(text);
    return true;
  }
  fold_into(text, out);
  return !out.empty();
}

std::optional<std::string> fold_description(std::string_view text) {
  std::string out;
  fold_into(text, out);
  if (out.empty()) return std::nullopt;
  return out;
}

std::expected<EntryComponent, ImportCode> make_component(EntryComponentKind kind, Cents amount,
                                                               const Ref& origin) {
  if (amount < 1) return std::unexpected(ImportCode::AmbiguousComponentSign);
  return EntryComponent{kind, contracts::format_cents(-amount), origin};
}

std::expected<std::vector<EntryComponent>, ImportCode> collect_row_components(
    std::span<const std::string_view> cells, std::span<const std::size_t> component_columns,
    const SourceMapping& mapping, const Ref& origin) {
  std::vector<EntryComponent> components;
  components.reserve(mapping.component_columns.size());
  for (std::size_t i = 0; i < mapping.component_columns.size(); ++i) {
    if (i >= component_columns.size() || component_columns[i] >= cells.size()) {
      return std::unexpected(ImportCode::MissingRequiredField);
    }
    auto value = parse_money_cell(cells[component_columns[i]], mapping.money_format);
    if (!value) return std::unexpected(ImportCode::InvalidComponentMoney);
    LEDGROVE_TRY_ASSIGN(auto component, make_component(mapping.component_columns[i].kind, *value, origin));
    components.push_back(std::move(component));
  }
  return components;
}

std::expected<std::vector<EntryComponent>, ImportCode> collect_xlsx_components(
    const std::vector<std::pair<std::uint32_t, WorkbookCell>>& row_cells, const SheetHeaderMap& headers,
    const SourceMapping& mapping, const Ref& origin) {
  const MoneyFormat number_format{U'.', std::nullopt, mapping.money_format.exponent_allowed, mapping.money_format.scale};
  std::vector<EntryComponent> components;
  components.reserve(mapping.component_columns.size());
  for (const ComponentColumn& column : mapping.component_columns) {
    auto header = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == column.header; });
    if (header == headers.end()) return std::unexpected(ImportCode::MissingRequiredField);
    auto cell = std::find_if(row_cells.begin(), row_cells.end(), [&](const auto& c) { return c.first == header->second; });
    if (cell == row_cells.end()) return std::unexpected(ImportCode::MissingRequiredField);
    if (!cell->second.is_number) return std::unexpected(ImportCode::UnsupportedXlsxCellType);
    auto value = parse_number_cell_money(cell->second.text, number_format);
    if (!value) return std::unexpected(ImportCode::InvalidComponentMoney);
    LEDGROVE_TRY_ASSIGN(auto component, make_component(column.kind, *value, origin));
    components.push_back(std::move(component));
  }
  return components;
}

std::set<std::uint32_t> required_column_set(const std::vector<std::string>& header_names, const SourceMapping& mapping,
                                            const SheetHeaderMap& headers) {
  const bool description_is_reference =
      mapping.description_column && mapping.reference_column == mapping.description_column;
  std::set<std::uint32_t> columns;
  for (const std::string& name : header_names) {
    if (mapping.description_column && name == *mapping.description_column && !description_is_reference) continue;
    auto header = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
    if (header != headers.end()) columns.insert(header->second);
  }
  return columns;
}

struct EntryBuilder::DigestState {
  SHA256_CTX context{};
};

EntryBuilder::EntryBuilder(std::string_view input_sha256, const SourceMapping& mapping,
                           const ImportSourceContext& source)
    : source_(&source), prefix_(std::make_unique<DigestState>()) {
  std::string shared;
  put_field(shared, "c2-entry-v1");
  put_field(shared, input_sha256);
  put_field(shared, mapping.layout_fingerprint);
  put_field(shared, source.source_id);
  put_field(shared, source.file_id);
  put_field(shared, source.root);
  put_field(shared, source.establishment);
  put_field(shared, source.account_id);
  put_field(shared, contracts::spelling(source.role));
  // Like exhausted memory, a digest context that cannot start ends the process; it does not
  // depend on the bytes hashed.
  if (SHA256_Init(&prefix_->context) != 1 || SHA256_Update(&prefix_->context, shared.data(), shared.size()) != 1) {
    std::abort();
  }
  // The identifier rule reads an identifier's length, its first byte and the class of each later
  // byte: every identifier made here has this one's length and first byte, and its later bytes
  // are among this one's, so they all get this one's answer.
  std::string id_form = "entry:";
  while (id_form.size() < 6 + 64) id_form.append("0123456789abcdef");
  if (!contracts::is_identifier(id_form)) id_status_ = std::unexpected(contracts::ContractError::InvalidContract);
  shared_status_ =
      contracts::check_entry_shared_fields(source.role, source.root, source.establishment, source.account_id);
}

EntryBuilder::~EntryBuilder() = default;

void EntryBuilder::reserve(ImportedEntries& entries, std::size_t count) {
  reserve_in_huge_pages(entries.rows_, count);
  // A short reference for most entries: growing the text buffer from nothing would copy it and
  // fault in fresh pages about twenty times. Only the pages written are ever taken.
  constexpr std::size_t kTextBytesPerEntry = 16;
  entries.texts_.reserve(count * kTextBytesPerEntry);
  advise_huge_pages(entries.texts_.data(), entries.texts_.capacity());
}

contracts::Sha256Digest EntryBuilder::entry_digest(const Ref& origin, std::string_view date, std::string_view cents,
                                                   const std::optional<std::string>& reference,
                                                   const std::vector<EntryComponent>& components) {
  // Every field is length-prefixed, so no choice of texts can make two entries share a preimage.
  // The fields every entry of the file shares are hashed once; the rest of the preimage is built
  // whole and hashed after them.
  preimage_.clear();
  put_field(preimage_, origin.sheet ? std::string_view(*origin.sheet) : std::string_view());
  put_number(preimage_, origin.row);
  put_field(preimage_, date);
  put_field(preimage_, cents);
  put_field(preimage_, reference ? std::string_view(*reference) : std::string_view());
  for (const EntryComponent& component : components) {
    put_field(preimage_, contracts::spelling(component.kind));
    put_field(preimage_, component.cents);
    put_field(preimage_, component.origin.source_id);
    put_field(preimage_, component.origin.file_id);
    put_field(preimage_, component.origin.sheet ? std::string_view(*component.origin.sheet) : std::string_view());
    put_number(preimage_, component.origin.row);
  }
  contracts::Sha256Digest digest{};
  SHA256_CTX work = prefix_->context;
  if (SHA256_Update(&work, preimage_.data(), preimage_.size()) != 1 || SHA256_Final(digest.data(), &work) != 1) {
    std::abort();
  }
  return digest;
}

namespace {
constexpr std::size_t kDescriptionSlots = 1 << 14;
}  // namespace

contracts::Result<ImportedEntries::Text> EntryBuilder::put_text(std::string& texts, std::string_view text) {
  if (text.size() > std::numeric_limits<std::uint16_t>::max() ||
      texts.size() + text.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(contracts::ContractError::OutOfRange);
  }
  ImportedEntries::Text kept{static_cast<std::uint32_t>(texts.size()), static_cast<std::uint16_t>(text.size()), true};
  texts.append(text);
  return kept;
}

contracts::Result<ImportedEntries::Text> EntryBuilder::keep_description(ImportedEntries& entries,
                                                                        std::string_view text) {
  if (described_ != &entries) {
    // Another list: what was kept in the last one is not in this one.
    described_ = &entries;
    descriptions_.assign(kDescriptionSlots, ImportedEntries::Text{});
    description_count_ = 0;
  }
  const std::string_view texts = entries.texts_;
  std::size_t slot = std::hash<std::string_view>{}(text) & (kDescriptionSlots - 1);
  for (;; slot = (slot + 1) & (kDescriptionSlots - 1)) {
    const ImportedEntries::Text& kept = descriptions_[slot];
    if (!kept.present) break;
    if (texts.substr(kept.offset, kept.length) == text) return kept;
  }
  LEDGROVE_TRY_ASSIGN(auto kept, put_text(entries.texts_, text));
  if (2 * (description_count_ + 1) <= kDescriptionSlots) {
    descriptions_[slot] = kept;
    ++description_count_;
  }
  return kept;
}

contracts::Status EntryBuilder::append(ImportedEntries& entries, const Ref& origin, std::string_view date,
                                       Cents amount, std::optional<std::string> reference,
                                       std::optional<std::string_view> description,
                                       std::vector<EntryComponent> components) {
  if (entries.empty()) {
    entries.role_ = source_->role;
    entries.root_ = source_->root;
    entries.establishment_ = source_->establishment;
    entries.account_id_ = source_->account_id;
    entries.source_id_ = origin.source_id;
    entries.file_id_ = origin.file_id;
    entries.sheet_ = origin.sheet;
  } else if (origin.source_id != entries.source_id_ || origin.file_id != entries.file_id_ ||
             origin.sheet != entries.sheet_) {
    return std::unexpected(contracts::ContractError::InvalidContract);
  }

  if (!origin_checked_ || origin.source_id != checked_origin_.source_id || origin.file_id != checked_origin_.file_id ||
      origin.sheet != checked_origin_.sheet) {
    origin_status_ = contracts::check_entry_origin(origin);
    checked_origin_ = origin;
    origin_checked_ = true;
  }

  // The entry is held to every rule of the whole record it stands for, with the same codes and
  // precedence as entries arriving as JSON; what the file's entries share was checked once.
  const std::string cents = contracts::format_cents(amount);
  const contracts::Sha256Digest digest = entry_digest(origin, date, cents, reference, components);
  std::optional<std::string_view> kept_description;
  if (description && normalize_description_into(*description, description_)) kept_description = description_;
  LEDGROVE_TRY(id_status_);
  LEDGROVE_TRY(shared_status_);
  LEDGROVE_TRY(contracts::check_entry_own_fields(date, cents, reference, kept_description, components, origin,
                                                 origin_status_));
  // A checked date is ten characters; a reference and a description at most 512 bytes.
  if (date.size() != ImportedEntries::Row{}.date.size()) {
    return std::unexpected(contracts::ContractError::InvalidDate);
  }

  ImportedEntries::Row row;
  row.digest = digest;
  std::memcpy(row.amount.data(), &amount, sizeof(amount));
  std::memcpy(row.date.data(), date.data(), row.date.size());
  row.row = origin.row;
  if (entries.components_.size() + components.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(contracts::ContractError::OutOfRange);
  }
  const std::size_t texts_before = entries.texts_.size();
  if (reference) {
    auto kept = put_text(entries.texts_, *reference);
    if (!kept) return std::unexpected(kept.error());
    row.reference = *kept;
  }
  if (kept_description) {
    auto kept = keep_description(entries, *kept_description);
    if (!kept) {
      entries.texts_.resize(texts_before);
      return std::unexpected(kept.error());
    }
    row.description = *kept;
  }
  row.first_component = static_cast<std::uint32_t>(entries.components_.size());
  row.component_count = static_cast<std::uint32_t>(components.size());
  std::move(components.begin(), components.end(), std::back_inserter(entries.components_));
  entries.rows_.push_back(row);
  return {};
}

contracts::Result<Entry> build_entry(std::string_view input_sha256, const SourceMapping& mapping,
                                     const ImportSourceContext& source, const Ref& origin, std::string_view date,
                                     Cents amount, std::optional<std::string> reference,
                                     std::optional<std::string_view> description,
                                     std::vector<EntryComponent> components) {
  // Every field is length-prefixed, so no choice of texts can make two entries share a preimage.
  std::string preimage;
  put_field(preimage, "c2-entry-v1");
  put_field(preimage, input_sha256);
  put_field(preimage, mapping.layout_fingerprint);
  put_field(preimage, source.source_id);
  put_field(preimage, source.file_id);
  put_field(preimage, source.root);
  put_field(preimage, source.establishment);
  put_field(preimage, source.account_id);
  put_field(preimage, contracts::spelling(source.role));
  std::string cents = contracts::format_cents(amount);
  put_field(preimage, origin.sheet ? std::string_view(*origin.sheet) : std::string_view());
  put_number(preimage, origin.row);
  put_field(preimage, date);
  put_field(preimage, cents);
  put_field(preimage, reference ? std::string_view(*reference) : std::string_view());
  for (const EntryComponent& component : components) {
    put_field(preimage, contracts::spelling(component.kind));
    put_field(preimage, component.cents);
    put_field(preimage, component.origin.source_id);
    put_field(preimage, component.origin.file_id);
    put_field(preimage, component.origin.sheet ? std::string_view(*component.origin.sheet) : std::string_view());
    put_number(preimage, component.origin.row);
  }
  std::string id = "entry:";
  append_hex(id, contracts::sha256(preimage));
  Entry entry{std::move(id),
              source.role,
              source.root,
              source.establishment,
              source.account_id,
              std::string(date),
              std::move(cents),
              std::move(reference),
              description ? normalize_description(*description) : std::optional<std::string>(),
              origin,
              std::move(components)};
  // Entries made here pass exactly the checks that entries arriving as JSON pass.
  LEDGROVE_TRY(check_entry_fields(entry));
  return entry;
}

}  // namespace ledgrove::engine
