#pragma once
// Cell texts to values, and values to a checked entry with a stable identifier.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/records.hpp"
#include "ledgrove/contracts/rules.hpp"
#include "import/frame.hpp"
#include "ledgrove/engine/import/codes.hpp"
#include "ledgrove/engine/import/imported_entries.hpp"
#include "ledgrove/engine/import/mapping.hpp"


namespace ledgrove::engine {

using contracts::Cents;

// An amount, or the import code of the failing cell (InvalidMoney, ...).
using CellResult = std::expected<Cents, ImportCode>;

// nullopt when the text is not an amount under the format; the caller names the code.
[[nodiscard]] std::optional<Cents> parse_money_cell(std::string_view text, const MoneyFormat& format);

// The amount of a workbook's number cell. Such a cell holds a binary double, which writers
// print with more digits than the amount had (89.9 as 89.90000000000001, 1234.56 as
// 1234.56000000000000005): a text that the exact rule refuses is still that whole number of
// cents when its double lies within four units in the last place of the double nearest to it.
// A real fraction of a cent (22.2222, 1.005) is nowhere near one and stays refused, and so is
// any value so large that four units in the last place come near half a cent.
[[nodiscard]] std::optional<Cents> parse_number_cell_money(std::string_view text, const MoneyFormat& format);
// The same answer for every text, with what writers mostly print read straight: an optional
// sign, digits and optionally a point with no more digits after it than the scale, in a
// format with a point and no grouping, all within eighteen digits of cents.
[[nodiscard]] std::optional<Cents> read_number_cell_money(std::string_view text, const MoneyFormat& format);

// The cells of one row by column number, as the CSV reader resolved them.
struct ResolvedColumns {
  std::optional<std::size_t> amount;
  std::optional<std::size_t> indicator;
  std::optional<std::size_t> debit;
  std::optional<std::size_t> credit;
};

// "MISSING_REQUIRED_FIELD", "INVALID_MONEY" or "AMBIGUOUS_SIGN" on failure.
[[nodiscard]] CellResult row_amount(std::span<const std::string_view> cells, const ResolvedColumns& columns,
                                    const SourceMapping& mapping);

// The date text, or nullopt (the caller reports "INVALID_DATE").
[[nodiscard]] std::optional<std::string> parse_cell_date(std::string_view text, DateFormat format);

// Reference rule of text readers: empty gives none; over 512 bytes or a control byte is "INVALID_REFERENCE".
[[nodiscard]] std::expected<std::optional<std::string>, ImportCode> reference_cell(std::string_view text);

// Separators (U+0000..U+0020, U+007F) folded to single spaces, ends trimmed, cut at 512 bytes.
// A text that is already so (single spaces between kept bytes, short enough that no cut can
// reach it) is copied whole; any other goes through fold_description.
[[nodiscard]] std::optional<std::string> normalize_description(std::string_view text);
// The folding itself, run by run of kept characters.
[[nodiscard]] std::optional<std::string> fold_description(std::string_view text);
// normalize_description into `out` (its buffer used again); false where nothing is kept.
[[nodiscard]] bool normalize_description_into(std::string_view text, std::string& out);
// Whether normalize_description keeps anything of the text: whether any byte is no separator.
[[nodiscard]] bool description_keeps_something(std::string_view text) noexcept;

// Components are stored negated; an amount below one cent is "AMBIGUOUS_COMPONENT_SIGN".
[[nodiscard]] std::expected<contracts::EntryComponent, ImportCode> make_component(
    contracts::EntryComponentKind kind, Cents amount, const contracts::Ref& origin);

[[nodiscard]] std::expected<std::vector<contracts::EntryComponent>, ImportCode> collect_row_components(
    std::span<const std::string_view> cells, std::span<const std::size_t> component_columns,
    const SourceMapping& mapping, const contracts::Ref& origin);

// A workbook cell as the workbook reader hands it over.
struct WorkbookCell {
  std::string text;
  bool is_number = false;  // no type attribute, or type "n"
};

// Columns of a sheet by header text, and one row's cells by column.
using SheetHeaderMap = std::vector<std::pair<std::string, std::uint32_t>>;
[[nodiscard]] std::expected<std::vector<contracts::EntryComponent>, ImportCode> collect_xlsx_components(
    const std::vector<std::pair<std::uint32_t, WorkbookCell>>& row_cells, const SheetHeaderMap& headers,
    const SourceMapping& mapping, const contracts::Ref& origin);
[[nodiscard]] std::set<std::uint32_t> required_column_set(const std::vector<std::string>& header_names,
                                                          const SourceMapping& mapping,
                                                          const SheetHeaderMap& headers);

// Makes the entries of one file. The identifier of an entry is the SHA-256 of a preimage whose
// leading fields (the input's digest, the layout and the source) are the same for every entry of
// the file, so they are hashed once, here, and each entry hashes only its own fields after them.
// Each entry is checked as the whole record it stands for, then kept in the compact list; every
// entry of one list comes from the same source, file and sheet.
class EntryBuilder {
 public:
  EntryBuilder(std::string_view input_sha256, const SourceMapping& mapping, const ImportSourceContext& source);
  ~EntryBuilder();
  EntryBuilder(const EntryBuilder&) = delete;
  EntryBuilder& operator=(const EntryBuilder&) = delete;

  // Room for `count` entries in the list, taken in huge pages where the system offers them.
  static void reserve(ImportedEntries& entries, std::size_t count);

  // Appends the checked entry to `entries`; a refused entry leaves `entries` as it was.
  [[nodiscard]] contracts::Status append(ImportedEntries& entries, const contracts::Ref& origin,
                                         std::string_view date, Cents amount, std::optional<std::string> reference,
                                         std::optional<std::string_view> description,
                                         std::vector<contracts::EntryComponent> components);

 private:
  [[nodiscard]] contracts::Sha256Digest entry_digest(const contracts::Ref& origin, std::string_view date,
                                                     std::string_view cents, const std::optional<std::string>& reference,
                                                     const std::vector<contracts::EntryComponent>& components);
  // A text appended to a list's buffer.
  [[nodiscard]] static contracts::Result<ImportedEntries::Text> put_text(std::string& texts, std::string_view text);
  // The description's place in the list's texts: a text already kept there is used again.
  [[nodiscard]] contracts::Result<ImportedEntries::Text> keep_description(ImportedEntries& entries,
                                                                          std::string_view text);

  const ImportSourceContext* source_;
  // The digest state after what every entry of the file shares.
  struct DigestState;
  std::unique_ptr<DigestState> prefix_;
  std::string preimage_;
  // What every entry of the file shares, checked once: whether identifiers of the form this
  // builder makes pass the identifier rule, and the source's role, root, establishment and account.
  contracts::Status id_status_;
  contracts::Status shared_status_;
  // The outcome of the origin check for the last source, file and sheet checked.
  bool origin_checked_ = false;
  contracts::Ref checked_origin_;
  contracts::Status origin_status_;
  // The folded description of the entry being appended, its buffer used again.
  std::string description_;
  // Descriptions kept so far, by a hash of their text (open addressing; an empty slot has no
  // text); filled to half at most, after which further descriptions are kept each on its own.
  const ImportedEntries* described_ = nullptr;
  std::vector<ImportedEntries::Text> descriptions_;
  std::size_t description_count_ = 0;
};

// One entry on its own, built as a whole record (the way the builder's list is held to).
[[nodiscard]] contracts::Result<contracts::Entry> build_entry(
    std::string_view input_sha256, const SourceMapping& mapping, const ImportSourceContext& source,
    const contracts::Ref& origin, std::string_view date, Cents amount, std::optional<std::string> reference,
    std::optional<std::string_view> description, std::vector<contracts::EntryComponent> components);

}  // namespace ledgrove::engine
