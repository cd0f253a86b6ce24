#pragma once
// Small builders for the matching tests: a manifest with one input file per role and entries
// that pass the contract checks, each with an origin row of its own unless told otherwise.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/engine/matching/engine.hpp"

namespace ledgrove::engine::testing {

using contracts::Entry;
using contracts::EntryComponent;
using contracts::EntryComponentKind;
using contracts::Ref;
using contracts::RunManifest;
using contracts::SourceRole;

inline constexpr std::string_view kRoot = "12ABC345";
inline constexpr std::string_view kEstablishment = "12ABC34501DE35";

inline std::string source_of(SourceRole role) { return std::string(contracts::spelling(role)); }
inline std::string file_of(SourceRole role) { return source_of(role) + "-file"; }

inline RunManifest make_manifest(std::optional<contracts::RunWindow> window = std::nullopt) {
  RunManifest manifest;
  manifest.version = 1;
  manifest.run_id = "run-1";
  manifest.root = std::string(kRoot);
  manifest.window = std::move(window);
  // Ascending by source: bank, erp, sales, settlement.
  for (SourceRole role : {SourceRole::Bank, SourceRole::Erp, SourceRole::Sales, SourceRole::Settlement}) {
    manifest.input_digests.push_back({source_of(role), file_of(role), std::string(64, 'a')});
  }
  manifest.mapping_version = "sha256:" + std::string(64, 'b');
  manifest.rule_version = matching_config_fingerprint(MatchingLimits{});
  manifest.engine_version = "1.0.0";
  return manifest;
}

// Every entry made here gets the next row, so that no two origins collide by accident.
inline std::uint32_t next_row() {
  static std::uint32_t row = 1;
  return row++;
}

inline Ref origin_of(SourceRole role, std::uint32_t row) { return Ref{source_of(role), file_of(role), std::nullopt, row}; }

inline Entry make_entry(std::string id, SourceRole role, std::string cents, std::optional<std::string> reference,
                        std::string date = "2024-03-01", std::string account = "acc-1") {
  Entry entry;
  entry.id = std::move(id);
  entry.role = role;
  entry.root = std::string(kRoot);
  entry.establishment = std::string(kEstablishment);
  entry.account_id = std::move(account);
  entry.date = std::move(date);
  entry.cents = std::move(cents);
  entry.reference = std::move(reference);
  entry.origin = origin_of(role, next_row());
  return entry;
}

inline EntryComponent fee(std::string cents) {
  return EntryComponent{EntryComponentKind::Fee, std::move(cents), origin_of(SourceRole::Sales, next_row())};
}
inline EntryComponent reversal(std::string cents) {
  return EntryComponent{EntryComponentKind::Reversal, std::move(cents), origin_of(SourceRole::Sales, next_row())};
}

inline Entry with_components(Entry entry, std::vector<EntryComponent> components) {
  entry.components = std::move(components);
  return entry;
}

inline MatchingResult<MatchingOutcome> run(const std::vector<Entry>& entries, const MatchingLimits& limits = {}) {
  return run_matching_fresh(make_manifest(), entries, limits);
}

// The name of an error, for readable failures.
inline std::string error_name(MatchingError error) {
  switch (error) {
    case MatchingError::InvalidMoney: return "InvalidMoney";
    case MatchingError::InvalidDate: return "InvalidDate";
    case MatchingError::InvalidWindow: return "InvalidWindow";
    case MatchingError::OutOfRange: return "OutOfRange";
    case MatchingError::MoneyOverflow: return "MoneyOverflow";
    case MatchingError::InvalidContract: return "InvalidContract";
    case MatchingError::UnknownField: return "UnknownField";
    case MatchingError::InvalidInput: return "InvalidInput";
    case MatchingError::LimitExceeded: return "LimitExceeded";
    case MatchingError::Cancelled: return "Cancelled";
    case MatchingError::DeadlineExceeded: return "DeadlineExceeded";
    case MatchingError::InvalidDecision: return "InvalidDecision";
    case MatchingError::DecisionRefused: return "DecisionRefused";
  }
  return "?";
}

// "ok" or the error's name, for table rows.
template <class T>
std::string code_of(const MatchingResult<T>& result) {
  return result ? std::string("ok") : error_name(result.error());
}

}  // namespace ledgrove::engine::testing

namespace ledgrove::contracts {
// Readable failures for origins.
inline void PrintTo(const Ref& ref, std::ostream* os) {
  *os << ref.source_id << "/" << ref.file_id << "/" << (ref.sheet ? *ref.sheet : "-") << "/" << ref.row;
}
}  // namespace ledgrove::contracts
