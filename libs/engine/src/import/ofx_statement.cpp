/*
 * Reads an OFX file's bytes as text and turns a finished statement into bank entries. On the
 * decoding side, the mapping's encoding is first checked against the label the file gives itself,
 * and the result is either a view of the input or an owned copy. On the entry side, the
 * statement-level checks run first and produce the layout fingerprint, then the transactions pass
 * one by one through an entry list that answers at the first one it refuses, and the list is
 * closed with that fingerprint. Dates, amounts and signs are judged by free functions that keep no
 * state between calls.
 */
#include "ofx_statement.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

#include "import/cells.hpp"
#include "import/text_encoding.hpp"
#include "ledgrove/contracts/utf8.hpp"

namespace ledgrove::engine {
namespace {

using contracts::Cents;
using contracts::ContractError;
using contracts::Ref;
using contracts::SourceRole;

// The file's own declaration is looked for only near its start.
constexpr std::size_t kXmlDeclarationWindow = 256;
constexpr std::size_t kSgmlHeaderWindow = 1024;

// Both the refusal checks and the early check pass this word to the fingerprint function; they
// must pass the same one or their answers would differ.
constexpr std::string_view kFingerprintKind = "ofx";
// Statement, confirmed account and mapping must all name exactly this currency, otherwise the
// import stops as unsupported.
constexpr std::string_view kCurrency = "BRL";

// The size is written out by hand. A name removed without lowering it would leave an empty view at
// the end, and an empty element name would then count as known.
constexpr std::array<std::string_view, 48> kOfxElements{
    "OFX",          "SIGNONMSGSRSV1", "SONRS",    "STATUS",   "CODE",     "SEVERITY", "MESSAGE",  "DTSERVER",
    "LANGUAGE",     "FI",             "ORG",      "FID",      "BANKMSGSRSV1", "STMTTRNRS", "TRNUID", "STMTRS",
    "CURDEF",       "BANKACCTFROM",   "BANKID",   "BRANCHID", "ACCTID",   "ACCTTYPE", "BANKTRANLIST", "DTSTART",
    "DTEND",        "STMTTRN",        "TRNTYPE",  "DTPOSTED", "DTUSER",   "DTAVAIL",  "TRNAMT",   "FITID",
    "CHECKNUM",     "REFNUM",         "NAME",     "MEMO",     "LEDGERBAL", "AVAILCASH", "BALAMT", "DTASOF",
    // Standard statement elements that carry nothing an entry reads.
    "AVAILBAL",     "DTPROFUP",       "DTACCTUP", "SRVRTID",  "PAYEEID",  "PAYEE",    "SIC",      "MKTGINFO",
};

// Transaction types are put in upper case before the search, so an entry written here in lower
// case would match nothing.
constexpr std::array<std::string_view, 5> kCreditTypes{"CREDIT", "DEP", "INT", "DIV", "DIRECTDEP"};
constexpr std::array<std::string_view, 8> kDebitTypes{"DEBIT", "CHECK", "PAYMENT", "FEE",
                                                      "SRVCHG", "ATM", "POS", "DIRECTDEBIT"};
constexpr std::array<std::string_view, 3> kEitherWayTypes{"XFER", "CASH", "OTHER"};

// These four names go into the diagnostics as the column at fault, not into any parsing here.
constexpr std::string_view kTrnType = "TRNTYPE";
constexpr std::string_view kDtPosted = "DTPOSTED";
constexpr std::string_view kTrnAmt = "TRNAMT";
constexpr std::string_view kFitId = "FITID";

// Limits for the bracketed zone and the fraction of a second in a date. They only decide whether
// the text is accepted, since neither part changes the resulting day.
constexpr int kMaxZoneOffsetHours = 14;
constexpr std::size_t kMaxZoneNameChars = 16;
constexpr std::size_t kMaxFractionDigits = 9;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Only ASCII letters fold; any byte of 0x80 or above has to be identical on both sides.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_upper(x) == ascii_upper(y); });
}

// One UTF-8 sequence at `pos`: its code point and length, or nullopt for a malformed one.
struct Utf8Char {
  char32_t code;
  std::size_t length;
};
// `pos` must lie inside `s`, because the lead byte is read without a check. ASCII is answered here
// directly and only longer sequences go to the decoder, whose length of 0 means malformed.
std::optional<Utf8Char> utf8_at(std::string_view s, std::size_t pos) noexcept {
  const auto lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80) return Utf8Char{lead, 1};
  char32_t code = 0;
  const std::size_t length = contracts::decode_utf8(s, pos, code);
  if (length == 0) return std::nullopt;
  return Utf8Char{code, length};
}

// The longest prefix of `s` that is valid UTF-8 (a sequence cut by the end of `s` is left out).
std::string_view valid_utf8_prefix(std::string_view s) noexcept { return s.substr(0, contracts::utf8_error_offset(s)); }

// The zero-width characters U+200B and U+FEFF are not in this set, so trimming stops at them.
bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_xml_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The value of `encoding="..."` inside the XML declaration: only the first "?>" of the window
// counts, so a declaration further in, or one after an OFX processing instruction, declares nothing.
std::optional<std::string_view> xml_declared_encoding(std::string_view input) {
  // Cutting to valid UTF-8 lets the search run on raw bytes before the encoding is known. In a
  // single-byte file the window may end at its first accented letter, and a "?>" after that point
  // is not seen.
  const std::string_view window = valid_utf8_prefix(input.substr(0, std::min(input.size(), kXmlDeclarationWindow)));
  const std::size_t close = window.find("?>");
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view before = window.substr(0, close);
  // The first "encoding" in lower case decides; if no equals sign and quoted value follow it, the
  // search does not go on to a later one.
  const std::size_t name = before.find("encoding");
  if (name == std::string_view::npos) return std::nullopt;
  std::size_t pos = name + std::string_view("encoding").size();
  while (pos < before.size() && is_xml_space(before[pos])) ++pos;
  if (pos >= before.size() || before[pos] != '=') return std::nullopt;
  ++pos;
  while (pos < before.size() && is_xml_space(before[pos])) ++pos;
  if (pos >= before.size() || (before[pos] != '"' && before[pos] != '\'')) return std::nullopt;
  // The value ends at the same kind of quote that opened it, so encoding='utf-8' and
  // encoding="utf-8" both give utf-8.
  const char quote = before[pos++];
  const std::size_t end = before.find(quote, pos);
  if (end == std::string_view::npos) return std::nullopt;
  return before.substr(pos, end - pos);
}

// The ENCODING value of an OFX 1 header: the first line whose key is "encoding" in any case.
std::optional<std::string> sgml_declared_encoding(std::string_view input) {
  std::string_view header = valid_utf8_prefix(input.substr(0, std::min(input.size(), kSgmlHeaderWindow)));
  // The header is the text before the first tag. With no '<' in the window, find gives npos and
  // the whole window is kept.
  header = header.substr(0, header.find('<'));
  while (!header.empty()) {
    const std::size_t lf = header.find('\n');
    std::string_view line = header.substr(0, lf);
    // The rest is taken before the line is looked at, because the two `continue` statements below
    // would otherwise repeat the same line forever. The last line, without a line feed, leaves an
    // empty rest and ends the loop.
    header = lf == std::string_view::npos ? std::string_view() : header.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!equals_ignoring_ascii_case(trim_unicode_space(line.substr(0, colon)), "encoding")) continue;
    const std::string_view value = trim_unicode_space(line.substr(colon + 1));
    // OFX 1 spells ASCII without the hyphen; the label table knows only "us-ascii".
    if (equals_ignoring_ascii_case(value, "USASCII")) return std::string("us-ascii");
    // The first matching line decides whatever its value; a later ENCODING line is not consulted.
    return std::string(value);
  }
  // With no such line the file declares nothing, and the mapping's encoding stands unopposed.
  return std::nullopt;
}

// True for empty text as well, so callers that need at least one digit check for emptiness or
// length themselves.
bool all_digits(std::string_view s) noexcept { return std::all_of(s.begin(), s.end(), is_digit); }

// Reads two characters unchecked: the caller must already know that both exist and are digits.
int two_digits(std::string_view s, std::size_t at) noexcept { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// "[offset:NAME]" running to the end of the text.
bool valid_zone(std::string_view zone) noexcept {
  // The length test also protects the subtraction below: a lone "[" would make size() - 2 wrap
  // around.
  if (zone.size() < 2 || zone.front() != '[' || zone.back() != ']') return false;
  const std::string_view inner = zone.substr(1, zone.size() - 2);
  const std::size_t colon = inner.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view offset = inner.substr(0, colon);
  const std::string_view name = inner.substr(colon + 1);
  // One sign is dropped because only the size of the offset is checked: "[-3:BRT]" leaves "3". A
  // fractional offset such as "-3.5" fails the digit test that follows.
  if (!offset.empty() && (offset.front() == '+' || offset.front() == '-')) offset.remove_prefix(1);
  if (offset.empty() || !all_digits(offset)) return false;
  int hours = 0;
  for (char c : offset) {
    hours = hours * 10 + (c - '0');
    // Tested after each digit, so a long run of digits is refused before `hours` could overflow.
    // "014" passes as 14, while "15" is refused.
    if (hours > kMaxZoneOffsetHours) return false;
  }
  if (name.empty() || name.size() > kMaxZoneNameChars) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_ascii_letter(c) || is_digit(c) || c == '_' || c == '-'; });
}

// The limit counts bytes, not characters. Control characters and DEL are refused, while bytes of
// 0x80 and above pass, so accented text is accepted.
bool fitid_text_ok(std::string_view fitid, std::uint64_t max_bytes) noexcept {
  if (fitid.size() > max_bytes) return false;
  return std::none_of(fitid.begin(), fitid.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// MEMO when it says something after normalisation, else NAME, else nothing; the raw text is
// handed on and normalised once, by the entry builder.
std::optional<std::string_view> description_candidate(const OfxTransactionValues& t) {
  if (t.memo && description_keeps_something(*t.memo)) return t.memo;
  if (t.name && description_keeps_something(*t.name)) return t.name;
  return std::nullopt;
}

// The amounts banks write ("-150.00", "20.5", "7") under a format with a decimal point, no
// grouping and amounts in currency units: a sign, at most 15 digits, and a point with at most two
// digits after it, read straight into cents. nullopt for every other text and format.
std::optional<Cents> plain_amount(std::string_view text, const MoneyFormat& format) noexcept {
  // Fifteen digits times 100 stay below 10^17, well inside 64 bits, so neither the loop nor the
  // multiplication can overflow.
  constexpr std::size_t kMaxPlainDigits = 15;
  if (format.decimal_separator != U'.' || format.grouping_separator || format.scale != 2) return std::nullopt;
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) ++i;
  const std::size_t first = i;
  std::int64_t cents = 0;
  while (i < text.size() && is_digit(text[i]) && i - first < kMaxPlainDigits) cents = cents * 10 + (text[i++] - '0');
  // A sign alone, a leading point as in ".50" or empty text has no whole digits and is left to the
  // general parser.
  if (i == first) return std::nullopt;
  // Whole units become cents before the fraction is added: "-150.00" gives 150, then 15000, and
  // the sign is applied at the end for -15000.
  cents *= 100;
  if (i < text.size()) {
    // What is left may be the point and up to two digits. A sixteenth whole digit also lands here,
    // since the loop stopped before it, and fails because it is not a point.
    if (text[i] != '.' || text.size() - i > 3) return std::nullopt;
    const std::string_view fraction = text.substr(i + 1);
    if (!all_digits(fraction)) return std::nullopt;
    // The first decimal counts tens of cents, so "20.5" is 2000 + 50 = 2050. A bare point as in
    // "7." adds nothing and gives 700.
    if (!fraction.empty()) cents += (fraction[0] - '0') * 10;
    if (fraction.size() == 2) cents += fraction[1] - '0';
  }
  return negative ? -cents : cents;
}

}  // namespace

std::optional<Cents> parse_ofx_amount(std::string_view text, const MoneyFormat& format) {
  // Nothing from the short path means "not plain", not "invalid"; the general parser then decides.
  // Both must agree on every text the short path accepts, or an amount would change with the path
  // taken.
  if (const std::optional<Cents> cents = plain_amount(text, format)) return cents;
  return parse_money_cell(text, format);
}

// The result is a view into the caller's text, shortened at both ends without a copy. A malformed
// sequence at either end stops the trimming there and is kept.
std::string_view trim_unicode_space(std::string_view text) noexcept {
  while (!text.empty()) {
    const auto c = utf8_at(text, 0);
    if (!c || !is_unicode_space(c->code)) break;
    text.remove_prefix(c->length);
  }
  while (!text.empty()) {
    // UTF-8 cannot be read backwards, so this steps over at most three continuation bytes to the
    // lead byte of the last character. For U+3000, stored as E3 80 80, it moves back two bytes.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto c = utf8_at(text, start);
    // The sequence must reach exactly to the end; otherwise the trailing bytes belong to no
    // character and must not be cut off.
    if (!c || start + c->length != text.size() || !is_unicode_space(c->code)) break;
    text.remove_suffix(c->length);
  }
  return text;
}

// The comparison is exact, so a lower-case name is not recognised.
bool is_ofx_element(std::string_view name) noexcept {
  return std::find(kOfxElements.begin(), kOfxElements.end(), name) != kOfxElements.end();
}

namespace {

// Steps that come before any decoding: the mapping's encoding, checked against the file's own
// declaration. The encoding the text is to be decoded with, and whether the input holds a byte
// of 0x80 and above (looked for once: pure ASCII is its own text in UTF-8 and windows-1252).
struct CheckedEncoding {
  // This is the mapping's encoding, also when the file names another one that made no difference.
  Encoding encoding;
  bool high_bytes;
};
std::expected<CheckedEncoding, ImportCode> checked_encoding(std::string_view input, const SourceMapping& mapping,
                                                            OfxFlavour flavour) {
  // An unknown label in the mapping and an unknown label in the file give different codes, and the
  // mapping's is tested first.
  const std::optional<Encoding> declared = encoding_for_label(mapping.encoding);
  if (!declared) return std::unexpected(ImportCode::InvalidEncoding);

  std::optional<std::string> file_label;
  if (flavour == OfxFlavour::Xml) {
    if (auto label = xml_declared_encoding(input)) file_label = std::string(*label);
  } else {
    file_label = sgml_declared_encoding(input);
  }
  // Computed whether or not the file declares anything, because the decoding step relies on it
  // too.
  const bool high_bytes = has_high_byte(input);
  if (file_label) {
    const std::optional<Encoding> own = encoding_for_label(*file_label);
    if (!own) return std::unexpected(ImportCode::UnsupportedEncoding);
    // Two encodings that disagree still read pure ASCII the same way.
    if (*own != *declared && high_bytes) return std::unexpected(ImportCode::EncodingMismatch);
  }
  // The mapping's choice goes on even if the file's label differs, which can only happen here when
  // the input is pure ASCII.
  return CheckedEncoding{*declared, high_bytes};
}

std::expected<DecodedOfxText, ImportCode> decode_checked(std::string_view input, CheckedEncoding declared) {
  // Every byte below 0x80 is its own character under UTF-8 and windows-1252, and no mark can
  // begin there.
  if ((declared.encoding == Encoding::Utf8 || declared.encoding == Encoding::Windows1252) && !declared.high_bytes) {
    // The view points into `input`, so the caller has to keep those bytes alive as long as the
    // text is used.
    return DecodedOfxText{std::nullopt, input};
  }
  if (declared.encoding == Encoding::Utf8) {
    // The error offset equals the size only if the whole input is valid; a single bad sequence
    // refuses the file instead of being replaced.
    if (contracts::utf8_error_offset(input) != input.size()) return std::unexpected(ImportCode::InvalidEncoding);
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    return DecodedOfxText{std::nullopt, input.starts_with(kByteOrderMark) ? input.substr(kByteOrderMark.size()) : input};
  }
  // The remaining cases need a real conversion, and the result owns its string.
  auto decoded = decode_dropping_bom(declared.encoding, input);
  if (!decoded) return std::unexpected(ImportCode::InvalidEncoding);
  return DecodedOfxText{std::move(*decoded), {}};
}

}  // namespace

std::expected<DecodedOfxText, ImportCode> decode_ofx_text(std::string_view input, const SourceMapping& mapping,
                                                          OfxFlavour flavour) {
  const auto declared = checked_encoding(input, mapping, flavour);
  if (!declared) return std::unexpected(declared.error());
  return decode_checked(input, *declared);
}

std::expected<OfxBytes, ImportCode> ofx_bytes(std::string_view input, const SourceMapping& mapping,
                                              OfxFlavour flavour) {
  const auto declared = checked_encoding(input, mapping, flavour);
  if (!declared) return std::unexpected(declared.error());
  const std::uint16_t* table = single_byte_table(declared->encoding);
  // Without a table, or without high bytes, there is nothing to leave undecoded: the text is
  // decoded in full and the null table tells the reader so.
  if (table == nullptr || !declared->high_bytes) {
    auto decoded = decode_checked(input, *declared);
    if (!decoded) return std::unexpected(decoded.error());
    return OfxBytes{std::move(*decoded), nullptr};
  }
  // Decoding fails exactly at a byte that is no character of the encoding (windows-1252 has none).
  if (std::find(table, table + 0x80, std::uint16_t{0}) != table + 0x80) {
    for (char c : input) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x80 && table[byte - 0x80] == 0) return std::unexpected(ImportCode::InvalidEncoding);
    }
  }
  constexpr std::uint16_t kByteOrderMark = 0xFEFF;
  // Empty input gives 0, which is below 0x80, so the table is not indexed and nothing is cut.
  const auto first = input.empty() ? 0u : static_cast<unsigned char>(input[0]);
  const bool mark = first >= 0x80 && table[first - 0x80] == kByteOrderMark;
  return OfxBytes{DecodedOfxText{std::nullopt, input.substr(mark ? 1 : 0)}, table};
}

std::optional<std::string> parse_ofx_date(std::string_view text) {
  // The length is tested first, so the fixed positions below always exist: "20240131" becomes
  // "2024-01-31".
  if (text.size() < 8 || !all_digits(text.substr(0, 8))) return std::nullopt;
  std::string date;
  date.reserve(10);
  date.append(text.substr(0, 4)).append("-").append(text.substr(4, 2)).append("-").append(text.substr(6, 2));
  // Eight digits need not form a date, so the assembled text must still pass the shared date rule.
  if (!contracts::parse_date(date)) return std::nullopt;

  std::string_view rest = text.substr(8);
  if (rest.empty()) return date;
  // A digit after the day has to start a full six-digit time. "202401311200" has only four, skips
  // this block and is refused at the end because its rest does not start with a bracket.
  if (rest.size() >= 6 && is_digit(rest[0])) {
    if (!all_digits(rest.substr(0, 6))) return std::nullopt;
    // A leap second, written as 60, is refused.
    if (two_digits(rest, 0) > 23 || two_digits(rest, 2) > 59 || two_digits(rest, 4) > 59) return std::nullopt;
    rest.remove_prefix(6);
    if (rest.empty()) return date;
    if (rest.front() == '.') {
      rest.remove_prefix(1);
      std::size_t digits = 0;
      while (digits < rest.size() && is_digit(rest[digits])) ++digits;
      // A point must be followed by one to nine digits, so "20240131120000." is no date.
      if (digits == 0 || digits > kMaxFractionDigits) return std::nullopt;
      rest.remove_prefix(digits);
      if (rest.empty()) return date;
    }
  }
  // The rest cannot be empty here, since each step that could use it up returned already. A zone
  // may follow the day directly, as in "20240131[-3:BRT]".
  if (rest.front() != '[' || !valid_zone(rest)) return std::nullopt;
  return date;
}

bool transaction_sign_matches(std::string_view transaction_type, Cents cents) noexcept {
  std::string upper(transaction_type);
  std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
  // Zero satisfies both this test and the debit one, so a zero amount is accepted under either
  // kind of type.
  if (std::find(kCreditTypes.begin(), kCreditTypes.end(), upper) != kCreditTypes.end()) return cents >= 0;
  if (std::find(kDebitTypes.begin(), kDebitTypes.end(), upper) != kDebitTypes.end()) return cents <= 0;
  // A transfer, a cash movement or "other" goes either way: the amount's own sign says which.
  return std::find(kEitherWayTypes.begin(), kEitherWayTypes.end(), upper) != kEitherWayTypes.end();
}

ImportResult build_ofx_statement(OfxStatement statement, std::string_view input_sha256, const SourceMapping& mapping,
                                 const ImportSourceContext& source, const ImportContext& context,
                                 ImportBudget& budget) {
  // The count is taken before any transaction is moved out. Each one is moved from the list when
  // its turn comes, which works because the other overload asks for each index once and does not
  // read the list itself.
  const std::size_t count = statement.transactions.size();
  return build_ofx_statement(
      statement, count, [&statement](std::size_t i, OfxTransaction& into) { into = std::move(statement.transactions[i]); },
      input_sha256, mapping, source, context, budget);
}

// The order decides which answer the caller sees when several things are wrong: role, confirmed
// account, currency, account ids, sign mode, layout. Wrong role or sign mode is a contract error,
// the others are adjustable failures.
std::optional<ImportResult> refuse_ofx_statement(const OfxStatement& statement, const SourceMapping& mapping,
                                                 const ImportSourceContext& source, std::string& fingerprint) {
  if (source.role != SourceRole::Bank) return std::unexpected(ContractError::InvalidContract);

  if (!source.bank_account) {
    // The user is shown the statement's own account to confirm it.
    ImportOutcome outcome = failure_outcome(source, ImportSeverity::Adjustable, ImportCode::AccountConfirmationRequired);
    outcome.detected_bank = DetectedBankAccount{statement.currency.value_or(std::string()), statement.bank_id,
                                                statement.branch_id, statement.account_id};
    return outcome;
  }
  const ConfirmedBankAccount& confirmed = *source.bank_account;

  // A statement without a currency compares unequal and is refused here as well.
  if (statement.currency != kCurrency || confirmed.currency != kCurrency || mapping.currency != kCurrency) {
    return failure_outcome(source, ImportSeverity::Adjustable, ImportCode::UnsupportedCurrency);
  }

  // Only what the user confirmed is compared; a missing confirmed id leaves the file's one free.
  const std::array<std::pair<const std::optional<std::string>*, const std::optional<std::string>*>, 3> ids{{
      {&confirmed.bank_id, &statement.bank_id},
      {&confirmed.branch_id, &statement.branch_id},
      {&confirmed.account_id, &statement.account_id},
  }};
  for (const auto& [wanted, found] : ids) {
    // An id that was confirmed but is absent from the file also counts as different. The texts are
    // compared exactly, so "0001" and "1" do not match.
    if (*wanted && *found != *wanted) {
      return failure_outcome(source, ImportSeverity::Adjustable, ImportCode::AccountConfirmationRequired);
    }
  }

  if (!std::holds_alternative<SignedMoney>(mapping.money_sign)) return std::unexpected(ContractError::InvalidContract);

  // Set only after the checks above, so on an earlier refusal the caller's string is untouched. On
  // a mismatch it is moved into the outcome and must not be used.
  fingerprint = layout_fingerprint(kFingerprintKind, "", mapping_headers(mapping), mapping);
  if (fingerprint != mapping.layout_fingerprint) {
    ImportOutcome outcome = failure_outcome(source, ImportSeverity::Adjustable, ImportCode::LayoutChanged);
    outcome.detected_fingerprint = std::move(fingerprint);
    return outcome;
  }
  return std::nullopt;
}

// Repeats the tests of refuse_ofx_statement that need no statement field. A condition changed in
// one has to be changed in the other, or a reader would build entries for a statement sure to be
// refused, or hold back on one that could pass.
bool ofx_statement_may_pass(const SourceMapping& mapping, const ImportSourceContext& source) {
  return source.role == SourceRole::Bank && source.bank_account && source.bank_account->currency == kCurrency &&
         mapping.currency == kCurrency && std::holds_alternative<SignedMoney>(mapping.money_sign) &&
         layout_fingerprint(kFingerprintKind, "", mapping_headers(mapping), mapping) == mapping.layout_fingerprint;
}

// Mapping, source and context are kept as pointers, so all three must outlive the list.
OfxEntryList::OfxEntryList(std::string_view input_sha256, const SourceMapping& mapping,
                           const ImportSourceContext& source, const ImportContext& context, std::size_t expected)
    : mapping_(&mapping), source_(&source), context_(&context), builder_(input_sha256, mapping, source) {
  EntryBuilder::reserve(entries_, expected);
  transaction_ids_.reserve(expected);
}

// Runs the cheap presence checks before parsing, and appends only once every field has passed, so
// a refused transaction leaves no entry behind. Returning nullopt means the transaction was taken
// and the next may follow.
std::optional<ImportResult> OfxEntryList::add(const OfxTransactionValues& t, ImportBudget& budget) {
  const ImportSourceContext& source = *source_;
  // Counted before any check, so the first transaction is 1 and a diagnostic names the position of
  // the one that failed.
  ++ordinal_;
  if (auto step = budget_poll(budget); !step) return limit_outcome(source, step.error());
  // The origin stores the position in 32 bits; without this test the cast below would wrap and
  // point at the wrong transaction.
  if (ordinal_ > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(ContractError::OutOfRange);
  const Ref origin{source.source_id, source.file_id, std::nullopt, static_cast<std::uint32_t>(ordinal_)};
  // A failing transaction is the statement's one diagnostic, reported whatever the diagnostic
  // limit: the outcome holds at most one, so the budget has nothing to bound here.
  auto refuse = [&](ImportCode code, std::string_view column) -> ImportResult {
    return diagnostic_outcome(source, ImportSeverity::Adjustable, code, origin, std::string(column));
  };

  if (!t.transaction_type) return refuse(ImportCode::MissingRequiredField, kTrnType);
  if (!t.posted) return refuse(ImportCode::MissingRequiredField, kDtPosted);
  if (!t.amount) return refuse(ImportCode::MissingRequiredField, kTrnAmt);
  // An empty identifier is treated as missing, unlike an empty type, date or amount, which go on
  // to their own checks and fail there.
  if (!t.fitid || t.fitid->empty()) return refuse(ImportCode::MissingRequiredField, kFitId);
  if (!fitid_text_ok(*t.fitid, context_->max_cell_text_bytes)) return refuse(ImportCode::InvalidFitid, kFitId);
  const std::optional<std::string> date = parse_ofx_date(*t.posted);
  if (!date) return refuse(ImportCode::InvalidDate, kDtPosted);
  const std::optional<Cents> cents = parse_ofx_amount(*t.amount, mapping_->money_format);
  if (!cents) return refuse(ImportCode::InvalidMoney, kTrnAmt);
  if (!transaction_sign_matches(*t.transaction_type, *cents)) return refuse(ImportCode::TransactionSignMismatch, kTrnType);
  // The entry is charged to the budget only after all field checks, so a bad transaction is
  // reported as such rather than as a limit.
  if (auto step = budget_entry(budget); !step) return limit_outcome(source, step.error());

  // The two fixed arguments are the reference and the components, which an OFX entry does not
  // have.
  if (auto appended = builder_.append(entries_, origin, *date, *cents, std::nullopt, description_candidate(t), {});
      !appended) {
    return std::unexpected(appended.error());
  }
  // Must follow a successful append: the identifier is tied to the index of the entry just added,
  // which is the last one.
  transaction_ids_.push_back(entries_, entries_.size() - 1, *t.fitid);
  return std::nullopt;
}

ImportResult OfxEntryList::finish(std::string fingerprint) {
  // Refused transactions end the import in add, so an empty list here means that none was ever
  // given.
  if (entries_.empty()) return failure_outcome(*source_, ImportSeverity::Adjustable, ImportCode::MissingRequiredField);
  // Entries and identifiers are moved out, so the list is spent after this call.
  return success_outcome(std::move(entries_), SourceRole::Bank, std::move(transaction_ids_), std::move(fingerprint));
}

ImportResult build_ofx_statement(const OfxStatement& statement, std::size_t transaction_count,
                                 const OfxTransactionSource& transaction_at, std::string_view input_sha256,
                                 const SourceMapping& mapping, const ImportSourceContext& source,
                                 const ImportContext& context, ImportBudget& budget) {
  std::string fingerprint;
  // Nothing is asked of the transaction source until the statement as a whole has passed.
  if (auto refused = refuse_ofx_statement(statement, mapping, source, fingerprint)) return std::move(*refused);

  OfxEntryList list(input_sha256, mapping, source, context, transaction_count);
  // One object serves the whole loop to reuse its string buffers. The source must therefore also
  // clear members that are absent, or the previous transaction's value would show through.
  OfxTransaction t;
  auto view = [](const std::optional<std::string>& value) -> std::optional<std::string_view> {
    if (!value) return std::nullopt;
    return std::string_view(*value);
  };
  for (std::size_t i = 0; i < transaction_count; ++i) {
    transaction_at(i, t);
    // These views point into `t` and hold only until the next transaction is written over it.
    const OfxTransactionValues values{view(t.transaction_type), view(t.posted), view(t.amount),
                                      view(t.fitid),            view(t.name),   view(t.memo)};
    // The first answer ends the import, and the entries built so far are dropped with the list.
    if (auto answer = list.add(values, budget)) return std::move(*answer);
  }
  return list.finish(std::move(fingerprint));
}

std::size_t transaction_capacity(std::string_view text, std::uint64_t max_entries) noexcept {
  constexpr std::string_view kTag = "<STMTTRN>";
  std::size_t count = 0;
  // The scan stops once the limit is reached, so a huge file costs no more than needed. Only the
  // exact upper-case tag counts; one written otherwise merely makes the reserve too small.
  for (std::size_t at = text.find(kTag); at != std::string_view::npos && count < max_entries;
       at = text.find(kTag, at + kTag.size())) {
    ++count;
  }
  return count;
}

}  // namespace ledgrove::engine
