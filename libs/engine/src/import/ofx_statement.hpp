#pragma once
// What the two OFX statement readers share: decoding the file under the mapping's encoding
// (checked against the encoding the file declares), the statement model both fill, and the
// conversion of a finished statement into bank entries.
//
// An OFX source is always a bank source: its entries have role bank, no reference and no
// components, and a file is accepted or refused as a whole.

#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/rules.hpp"
#include "import/cells.hpp"
#include "import/frame.hpp"
#include "ledgrove/engine/import/mapping.hpp"

namespace ledgrove::engine {

// One STMTTRN aggregate. An absent member means the element never appeared, which is not the
// same as an element with an empty value.
struct OfxTransaction {
  std::optional<std::string> transaction_type;  // TRNTYPE
  std::optional<std::string> posted;            // DTPOSTED
  std::optional<std::string> amount;            // TRNAMT
  std::optional<std::string> fitid;             // FITID
  std::optional<std::string> name;              // NAME
  std::optional<std::string> memo;              // MEMO
};

struct OfxStatement {
  std::vector<OfxTransaction> transactions;  // in file order
  std::optional<std::string> currency;       // CURDEF
  std::optional<std::string> bank_id;        // BANKID
  std::optional<std::string> branch_id;      // BRANCHID
  std::optional<std::string> account_id;     // ACCTID
};

enum class OfxFlavour : std::uint8_t { Sgml, Xml };

// Whether the text holds a byte of 0x80 or above, looked for eight bytes at a time: a statement is
// mostly ASCII, and often wholly so.
[[nodiscard]] inline bool has_high_byte(std::string_view text) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & kHighBits) != 0) return true;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return true;
  }
  return false;
}

// A statement's text in UTF-8: the input's own bytes where they already are that text, else a
// decoded copy. A view of the input lives as long as the input; copy the text(), not a view.
struct DecodedOfxText {
  std::optional<std::string> owned;
  std::string_view in_place;
  [[nodiscard]] std::string_view text() const noexcept { return owned ? std::string_view(*owned) : in_place; }
};

// The input decoded to UTF-8 (one leading U+FEFF dropped), or "INVALID_ENCODING",
// "UNSUPPORTED_ENCODING" or "ENCODING_MISMATCH". The flavour says where the file's own
// declaration is: the XML declaration in the first 256 bytes, or the OFX 1 header in the first 1024.
// Valid UTF-8 under UTF-8 and pure ASCII under windows-1252 decode to themselves and are not copied.
[[nodiscard]] std::expected<DecodedOfxText, ImportCode> decode_ofx_text(std::string_view input,
                                                                           const SourceMapping& mapping,
                                                                           OfxFlavour flavour);

// The input as a statement reader reads it: decoded as decode_ofx_text decodes it, except for a
// single-byte encoding's text holding bytes of 0x80 and above, which is left as it is (`table`
// then gives the character of each such byte, every one of which is a character): a reader that
// finds its structure in ASCII decodes only the values it keeps. A leading byte that decodes to
// U+FEFF is left out as decode_ofx_text drops that character.
struct OfxBytes {
  DecodedOfxText text;
  const std::uint16_t* table = nullptr;  // null: text() is the decoded text
};
[[nodiscard]] std::expected<OfxBytes, ImportCode> ofx_bytes(std::string_view input, const SourceMapping& mapping,
                                                            OfxFlavour flavour);

// The checks of a finished statement (role, confirmed account, currency, sign mode, layout) and
// one entry per transaction. A contract error for a caller fault (a source that is not a bank,
// a mapping whose amounts are not signed, an entry its own record check refuses).
// `input_sha256` is the digest of the raw input, put into every entry identifier.
// Transaction i of a statement written into `into`, whose buffers it may use again.
using OfxTransactionSource = std::function<void(std::size_t i, OfxTransaction& into)>;

// The same for a statement whose `transaction_count` transactions come one at a time from
// `transaction_at` (its own transaction list is not read).
[[nodiscard]] ImportResult build_ofx_statement(const OfxStatement& statement, std::size_t transaction_count,
                                               const OfxTransactionSource& transaction_at,
                                               std::string_view input_sha256, const SourceMapping& mapping,
                                               const ImportSourceContext& source, const ImportContext& context,
                                               ImportBudget& budget);

// One transaction's values where a reader holds them; absent means the element never appeared.
struct OfxTransactionValues {
  std::optional<std::string_view> transaction_type;  // TRNTYPE
  std::optional<std::string_view> posted;            // DTPOSTED
  std::optional<std::string_view> amount;            // TRNAMT
  std::optional<std::string_view> fitid;             // FITID
  std::optional<std::string_view> name;              // NAME
  std::optional<std::string_view> memo;              // MEMO
};

// The checks of a finished statement that come before its transactions, in their order: the
// failed result, or nullopt with `fingerprint` set to the layout fingerprint the success carries.
[[nodiscard]] std::optional<ImportResult> refuse_ofx_statement(const OfxStatement& statement,
                                                               const SourceMapping& mapping,
                                                               const ImportSourceContext& source,
                                                               std::string& fingerprint);

// Whether what those checks decide from the mapping and the source alone passes: only then can
// they pass at all, so a reader may build entries before it has read the statement's own fields.
[[nodiscard]] bool ofx_statement_may_pass(const SourceMapping& mapping, const ImportSourceContext& source);

// A statement's entries and transaction identifiers, one transaction at a time, in statement order.
class OfxEntryList {
 public:
  // Room for `expected` transactions (a guess only).
  OfxEntryList(std::string_view input_sha256, const SourceMapping& mapping, const ImportSourceContext& source,
               const ImportContext& context, std::size_t expected);

  // The next transaction's entry appended, or what the import answers because of it (a failed
  // outcome with its diagnostic, a limit, a contract error); after such an answer the list is
  // not to be used again.
  [[nodiscard]] std::optional<ImportResult> add(const OfxTransactionValues& t, ImportBudget& budget);

  // The successful outcome with every entry, or MISSING_REQUIRED_FIELD for a statement that had
  // no transaction.
  [[nodiscard]] ImportResult finish(std::string fingerprint);

 private:
  const SourceMapping* mapping_;
  const ImportSourceContext* source_;
  const ImportContext* context_;
  EntryBuilder builder_;
  ImportedEntries entries_;
  OfxTransactionIds transaction_ids_;
  std::uint64_t ordinal_ = 0;
};

[[nodiscard]] ImportResult build_ofx_statement(OfxStatement statement, std::string_view input_sha256,
                                               const SourceMapping& mapping, const ImportSourceContext& source,
                                               const ImportContext& context, ImportBudget& budget);

// YYYYMMDD, optionally HHMMSS, a fraction after the time and a zone "[offset:NAME]": the date
// "YYYY-MM-DD" of the first eight digits (never shifted by the zone), or nullopt.
[[nodiscard]] std::optional<std::string> parse_ofx_date(std::string_view text);

// parse_money_cell, with the plain amounts of a statement ("-150.00") read on a short path.
[[nodiscard]] std::optional<contracts::Cents> parse_ofx_amount(std::string_view text, const MoneyFormat& format);

// Credit types need zero or more cents, debit types zero or less, XFER, CASH and OTHER take
// either sign; any other type never matches.
[[nodiscard]] bool transaction_sign_matches(std::string_view transaction_type, contracts::Cents cents) noexcept;

// Room to reserve for the transactions of a statement text: its "<STMTTRN>" tags, at most the
// entry limit. A guess only: it spares moving every transaction read so far each time the list
// grows, and decides nothing.
[[nodiscard]] std::size_t transaction_capacity(std::string_view text, std::uint64_t max_entries) noexcept;

// The 48 element names both readers know.
[[nodiscard]] bool is_ofx_element(std::string_view name) noexcept;

// Unicode white space at both ends of UTF-8 text removed.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text) noexcept;

}  // namespace ledgrove::engine
