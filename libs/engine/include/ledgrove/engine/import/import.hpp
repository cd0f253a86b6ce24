#pragma once
// The one way into source import: one file of one source becomes checked entries, or an outcome
// carrying an import code and a severity that the desktop shows to the user.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/records.hpp"
#include "ledgrove/engine/cancel.hpp"
#include "ledgrove/engine/import/codes.hpp"
#include "ledgrove/engine/import/imported_entries.hpp"
#include "ledgrove/engine/import/mapping.hpp"

namespace ledgrove::engine {

// The limits and the stop conditions of one import. As constructed it has the default limits, no
// cancel flag and no deadline.
struct ImportContext {
  std::uint64_t max_input_bytes = 16777216;
  std::uint64_t max_expanded_bytes = 67108864;
  std::uint64_t max_rows = 100000;
  std::uint64_t max_cells = 1000000;
  std::uint64_t max_shared_strings = 100000;
  std::uint64_t max_cell_text_bytes = 32768;
  std::uint64_t max_xml_depth = 64;
  std::uint64_t max_zip_members = 256;
  std::uint64_t max_entries = 100000;
  std::uint64_t clock_check_interval = 1000;  // 0: look at the flag and clock on every entry
  std::uint64_t max_diagnostics = 64;
  // The shared flag of a CancelToken; the import only reads it.
  std::shared_ptr<const std::atomic<bool>> cancel;
  // None: the import runs until it ends or is cancelled.
  std::optional<MonotonicInstant> deadline;
  // The clock the deadline is read against; tests put one they control here.
  MonotonicClock clock = &steady_clock_now;

  [[nodiscard]] bool cancelled() const noexcept { return cancel && cancel->load(std::memory_order_acquire); }
  [[nodiscard]] bool deadline_passed() const noexcept { return deadline && deadline_reached(clock(), *deadline); }
};

// Defaults, a new unset cancel flag and a deadline 30 seconds from now.
[[nodiscard]] ImportContext default_import_context();

struct ConfirmedBankAccount {
  std::string currency;
  std::optional<std::string> bank_id;
  std::optional<std::string> branch_id;
  std::optional<std::string> account_id;
  friend bool operator==(const ConfirmedBankAccount&, const ConfirmedBankAccount&) = default;
};

struct ImportSourceContext {
  std::string source_id;
  std::string file_id;
  std::string root;
  std::string establishment;
  std::string account_id;
  std::optional<ConfirmedBankAccount> bank_account;
  contracts::SourceRole role = contracts::SourceRole::Erp;
};

enum class ImportSeverity : std::uint8_t { Ok = 0, Adjustable = 1, Unsupported = 2, Unreadable = 3 };

struct ImportDiagnostic {
  contracts::Ref origin;
  std::optional<std::string> column;
  ImportCode code = ImportCode::MissingRequiredField;
  friend bool operator==(const ImportDiagnostic&, const ImportDiagnostic&) = default;
};

struct OfxTransactionId {
  std::string entry_id;
  contracts::Ref origin;
  std::string fitid;
  friend bool operator==(const OfxTransactionId&, const OfxTransactionId&) = default;
};

// The transaction identifiers of an OFX import, held like its entries: the origin's source and
// file once, each transaction's entry digest and row, and the FITID texts in one buffer. Read
// like a vector of OfxTransactionId whose elements are made on access.
class OfxTransactionIds {
 public:
  using const_iterator = MadeOnAccessIterator<OfxTransactionIds, OfxTransactionId>;
  using iterator = const_iterator;
  using value_type = OfxTransactionId;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;

  [[nodiscard]] std::size_t size() const noexcept { return rows_.size(); }
  [[nodiscard]] bool empty() const noexcept { return rows_.empty(); }
  [[nodiscard]] OfxTransactionId operator[](std::size_t i) const;
  [[nodiscard]] const_iterator begin() const noexcept { return {this, 0}; }
  [[nodiscard]] const_iterator end() const noexcept { return {this, rows_.size()}; }
  [[nodiscard]] std::vector<OfxTransactionId> to_vector() const;

  // Room for `count` transactions.
  void reserve(std::size_t count);
  // The transaction whose entry is entry i of `entries` (the same source and file throughout).
  void push_back(const ImportedEntries& entries, std::size_t i, std::string_view fitid);

  friend bool operator==(const OfxTransactionIds& a, const OfxTransactionIds& b);

 private:
  struct Row {
    contracts::Sha256Digest digest{};
    std::uint32_t row = 0;
    std::uint32_t fitid_offset = 0;
    std::uint32_t fitid_length = 0;
  };
  std::string source_id_;
  std::string file_id_;
  std::optional<std::string> sheet_;
  std::vector<Row> rows_;
  std::string fitids_;
};

struct DetectedBankAccount {
  std::string currency;
  std::optional<std::string> bank_id;
  std::optional<std::string> branch_id;
  std::optional<std::string> account_id;
  friend bool operator==(const DetectedBankAccount&, const DetectedBankAccount&) = default;
};

struct ImportOutcome {
  std::vector<contracts::SourceRole> source_roles;
  ImportedEntries entries;
  std::vector<ImportDiagnostic> diagnostics;
  OfxTransactionIds transaction_ids;
  std::string input_sha256;
  std::optional<std::string> detected_fingerprint;
  std::optional<DetectedBankAccount> detected_bank;
  std::optional<ImportCode> code;
  ImportSeverity severity = ImportSeverity::Ok;
};

using ImportResult = contracts::Result<ImportOutcome>;

// `format` is a format's text ("csv", "xlsx", "xls", "ofx-xml", "ofx-sgml"); any other text is
// checked like the others and then answered with UNSUPPORTED_FORMAT.
[[nodiscard]] ImportResult import_file(std::string_view input, std::string_view format, const SourceMapping& mapping,
                                       const ImportSourceContext& source, const ImportContext& context);
[[nodiscard]] ImportResult import_file(std::string_view input, ImportFormat format, const SourceMapping& mapping,
                                       const ImportSourceContext& source, const ImportContext& context);
[[nodiscard]] ImportResult import_file_with_defaults(std::string_view input, std::string_view format,
                                                     const SourceMapping& mapping, const ImportSourceContext& source);

}  // namespace ledgrove::engine
