#pragma once
// The records a run is stored as: the whole-run snapshot and the elements of its lists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/records.hpp"

namespace ledgrove::vault {

// The `state` column of `runs`; any other stored text makes the run unreadable.
enum class StoredRunState : std::uint8_t { Prepared = 0, Running = 1, Completed = 2, Cancelled = 3, Failed = 4 };

// "prepared", "running", "completed", "cancelled", "failed".
[[nodiscard]] std::string_view spelling(StoredRunState state) noexcept;
// Exact, case-sensitive.
[[nodiscard]] std::optional<StoredRunState> stored_run_state_from_text(std::string_view text) noexcept;

// A review decision's action, as the `action` column of `financial_history` holds it.
enum class ReviewAction : std::uint8_t { Accept = 0, Reject = 1, Undo = 2 };

// "accept", "reject", "undo".
[[nodiscard]] std::string_view spelling(ReviewAction action) noexcept;
[[nodiscard]] std::optional<ReviewAction> review_action_from_text(std::string_view text) noexcept;

// Exact recognition of "erp", "sales", "settlement", "bank".
[[nodiscard]] std::optional<contracts::SourceRole> source_role_from_text(std::string_view text) noexcept;

struct SnapshotSource {
  std::string source_id;
  contracts::SourceRole role = contracts::SourceRole::Erp;
  std::string root;
  std::string establishment;
  std::string account_id;
  std::string currency;
  std::string layout_mapping_version;
  friend bool operator==(const SnapshotSource&, const SnapshotSource&) = default;
};

struct FinancialHistoryEvent {
  std::uint64_t financial_revision = 0;
  std::uint32_t ordinal = 0;
  std::string suggestion_id;
  std::string actor_id;
  ReviewAction action = ReviewAction::Accept;
  friend bool operator==(const FinancialHistoryEvent&, const FinancialHistoryEvent&) = default;
};

struct RunCheckpoint {
  std::string label;
  std::uint64_t sequence = 0;
  friend bool operator==(const RunCheckpoint&, const RunCheckpoint&) = default;
};

struct OutboxEvent {
  std::string event_id;
  std::string kind;
  std::uint64_t sequence = 0;
  friend bool operator==(const OutboxEvent&, const OutboxEvent&) = default;
};

struct MappingVersion {
  std::string mapping_id;
  std::string version;
  friend bool operator==(const MappingVersion&, const MappingVersion&) = default;
};

struct ManagedInput {
  std::string source_id;
  std::string file_id;
  std::string relative_name;
  std::string sha256;
  friend bool operator==(const ManagedInput&, const ManagedInput&) = default;
};

struct RunSnapshot {
  contracts::RunManifest manifest;
  StoredRunState state = StoredRunState::Prepared;
  std::uint64_t store_version = 0;
  std::vector<SnapshotSource> sources;
  std::vector<contracts::Entry> entries;
  std::optional<contracts::ReconciliationResult> result;
  std::vector<FinancialHistoryEvent> financial_history;
  std::optional<RunCheckpoint> checkpoint;
  std::vector<OutboxEvent> outbox;
  std::vector<MappingVersion> mappings;
  std::vector<ManagedInput> managed_inputs;
  friend bool operator==(const RunSnapshot&, const RunSnapshot&) = default;
};

// One run of a company root's listing.
struct RunListItem {
  std::string run_id;
  contracts::RunManifest manifest;
  friend bool operator==(const RunListItem&, const RunListItem&) = default;
};

}  // namespace ledgrove::vault
