/*
 * Plain value records, paired with writers that turn them into the text a command returns. A
 * command fills a record and passes it to its writer by const reference; the writer returns a new
 * string, so no state is shared and no call order is needed between writers. Records used only
 * inside another, such as missing inputs and the demonstration items, have no writer here and are
 * written as part of the record that holds them. Because declaration order is output order, moving
 * a member changes the text that the web interface receives.
 */
#pragma once
// The answers of the web interface's commands that are the desktop program's own records:
// consent, login, backup and restore, local API, updater, demonstration and the choosers.
// Each is compact JSON in declaration order; every member is always written, an absent value as
// null. The command bodies decide the values; nothing here checks them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/desktop/wire/local_state.hpp"

namespace ledgrove::desktop::wire {

// The scope of a local API token.
enum class LocalApiScope : std::uint8_t { RunsWrite = 0, ResultsRead = 1, ExportsWrite = 2 };
[[nodiscard]] std::string_view spelling(LocalApiScope scope) noexcept;  // "runs:write", "results:read", "exports:write"

// The two members are independent: nothing here stops a consent other than Unset from being paired
// with persisted false.
struct ConsentStatus {
  ConsentState consent = ConsentState::Unset;
  bool persisted = false;
  friend bool operator==(const ConsentStatus&, const ConsentStatus&) = default;
};

struct LoginStarted {
  // Empty by default, so the command has to set the text itself.
  std::string state;  // "opened"
  friend bool operator==(const LoginStarted&, const LoginStarted&) = default;
};

struct BackupCreated {
  std::string recovery_key;
  friend bool operator==(const BackupCreated&, const BackupCreated&) = default;
};

struct MissingManagedInput {
  std::string relative_name;
  std::string sha256;
  friend bool operator==(const MissingManagedInput&, const MissingManagedInput&) = default;
};

struct BackupSummary {
  std::int64_t schema_version = 0;
  std::vector<std::string> run_ids;
  std::vector<std::string> non_terminal_run_ids;
  std::uint64_t result_revisions = 0;
  std::uint64_t financial_history_events = 0;
  std::uint64_t mappings = 0;
  std::vector<MissingManagedInput> managed_inputs_missing;
  // Vectors compare element by element in order, so run ids "a", "b" and "b", "a" make two unequal
  // summaries.
  friend bool operator==(const BackupSummary&, const BackupSummary&) = default;
};

struct RestoreOutcome {
  std::vector<std::string> imported_run_ids;
  std::vector<std::string> pending_recovery;
  std::uint64_t restored_installation_credentials = 0;
  std::vector<MissingManagedInput> managed_inputs_missing;
  // Last here but first in BackupSummary; aligning the two records would change the written text.
  std::int64_t schema_version = 0;
  friend bool operator==(const RestoreOutcome&, const RestoreOutcome&) = default;
};

// A default status writes false, null, null and an empty list. Port and token id are not tied to
// `enabled`, so the command must clear or fill them to match.
struct LocalApiStatus {
  bool enabled = false;
  std::optional<std::uint16_t> port;
  std::optional<std::string> token_id;
  std::vector<LocalApiScope> scopes;
  friend bool operator==(const LocalApiStatus&, const LocalApiStatus&) = default;
};

struct LocalApiToken {
  // Not optional, unlike the port in LocalApiStatus: left unset it is written as the number 0, not
  // null.
  std::uint16_t port = 0;
  std::string token_id;
  std::string token;
  std::vector<LocalApiScope> scopes;
  friend bool operator==(const LocalApiToken&, const LocalApiToken&) = default;
};

// `check_release`: version first, always a text.
struct UpdateAvailability {
  std::string version;
  bool available = false;
  friend bool operator==(const UpdateAvailability&, const UpdateAvailability&) = default;
};

// `check_for_update`: availability first, the version possibly null.
struct UpdateCheckResult {
  bool available = false;
  // Only an empty optional becomes null; an optional holding an empty string is still a present
  // text.
  std::optional<std::string> version;
  friend bool operator==(const UpdateCheckResult&, const UpdateCheckResult&) = default;
};

struct UpdatePolicy {
  std::string channel;
  bool can_apply_updates = false;
  std::string current_version;
  std::string minimum_supported;
  friend bool operator==(const UpdatePolicy&, const UpdatePolicy&) = default;
};

struct ReleaseTrustStatus {
  std::string channel;
  friend bool operator==(const ReleaseTrustStatus&, const ReleaseTrustStatus&) = default;
};

struct ExportedFile {
  std::string file_name;
  // 64 bits wide, so a file of 5000000000 bytes, too large for a 32-bit count, keeps its exact
  // size.
  std::uint64_t bytes = 0;
  friend bool operator==(const ExportedFile&, const ExportedFile&) = default;
};

struct DemoAutomaticItem {
  std::optional<std::string> left_reference;
  std::string left_date;
  std::optional<std::string> right_reference;
  std::string right_date;
  // One amount for the pair, while each side has its own date and reference. As text it reaches
  // JavaScript unchanged; the JSON number 9007199254740993 would be rounded there to
  // 9007199254740992.
  std::string cents;
  friend bool operator==(const DemoAutomaticItem&, const DemoAutomaticItem&) = default;
};

struct DemoReviewItem {
  std::optional<std::string> reference;
  std::string date;
  std::string cents;
  friend bool operator==(const DemoReviewItem&, const DemoReviewItem&) = default;
};

struct DemoResidualRow {
  std::string id;
  std::string date;
  std::string cents;
  std::optional<std::string> reference;
  // The default is a real role, so a row whose role was never set reads as an Erp row.
  contracts::SourceRole role = contracts::SourceRole::Erp;
  std::string establishment;
  std::string account_id;
  contracts::Ref origin;
  // Held separately from `cents`; neither is computed from the other here.
  std::string residual_cents;
  friend bool operator==(const DemoResidualRow&, const DemoResidualRow&) = default;
};

struct DemoTourResult {
  std::string label;
  // Not derived from the lists below: two entries in `automatic_items` with this left at 0 still
  // write 0.
  std::uint32_t automatic = 0;
  std::uint32_t pending = 0;
  std::vector<DemoAutomaticItem> automatic_items;
  std::vector<DemoReviewItem> review_items;
  std::vector<DemoResidualRow> rows;
  friend bool operator==(const DemoTourResult&, const DemoTourResult&) = default;
};

// A handle with empty text is still a choice; having chosen nothing is expressed by the optional
// passed to write_input_handle.
struct InputHandle {
  std::string handle;
  friend bool operator==(const InputHandle&, const InputHandle&) = default;
};

[[nodiscard]] std::string write_consent_status(const ConsentStatus& status);
[[nodiscard]] std::string write_login_state(const LoginStarted& login);
// The returned text contains the recovery key itself, so handle it with the same care as the key.
[[nodiscard]] std::string write_recovery_key(const BackupCreated& backup);
[[nodiscard]] std::string write_backup_summary(const BackupSummary& summary);
[[nodiscard]] std::string write_restore_outcome(const RestoreOutcome& outcome);
[[nodiscard]] std::string write_local_api_status(const LocalApiStatus& status);
[[nodiscard]] std::string write_local_api_token(const LocalApiToken& token);
[[nodiscard]] std::string write_update_availability(const UpdateAvailability& availability);
[[nodiscard]] std::string write_update_check_result(const UpdateCheckResult& result);
[[nodiscard]] std::string write_update_policy(const UpdatePolicy& policy);
[[nodiscard]] std::string write_release_trust_status(const ReleaseTrustStatus& status);
[[nodiscard]] std::string write_demo_tour_result(const DemoTourResult& result);
[[nodiscard]] std::string write_exported_file(const ExportedFile& file);
// A chooser's answer: the four bytes null when nothing was chosen.
[[nodiscard]] std::string write_input_handle(const std::optional<InputHandle>& handle);

}  // namespace ledgrove::desktop::wire
