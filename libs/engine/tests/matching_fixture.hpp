#pragma once
// Small builders for the matching tests: a manifest with one input file per role and entries
// that pass the contract checks, each with an origin row of its own unless told otherwise.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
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

// A clock that counts its reads and passes the deadline after the set number of them, so a
// pass can be stopped at its n-th poll.
inline std::atomic<std::int64_t> g_poll_reads{0};
inline std::atomic<std::int64_t> g_stop_after{-1};

inline MonotonicInstant counting_clock() noexcept {
  const std::int64_t reads = ++g_poll_reads;
  const std::int64_t after = g_stop_after.load();
  return MonotonicInstant(std::chrono::seconds(after >= 0 && reads > after ? 1000 : 0));
}

// A token whose deadline passes after `polls` polls (never when negative); polls_read() counts
// the polls since.
inline CancelToken token_stopping_after(std::int64_t polls) {
  g_poll_reads = 0;
  g_stop_after = polls;
  return new_cancel_token_with_deadline(MonotonicInstant(std::chrono::seconds(500)), &counting_clock);
}

inline std::int64_t polls_read() { return g_poll_reads.load(); }

// An index of a few entries of every role drawn from small pools, so that buckets meet, share
// keys across roots and accounts, and hit the limits; some entries are damaged (money that does
// not read, a fee that does not read) and some indexes are keyed by a text that is not the
// entry's id, which the generation finds only when it looks the id up.
inline EntryIndex generated_index(std::mt19937& random) {
  static const std::vector<std::string> kIds{"a", "A1", "b2", "B10", "c", "C9", "d11", "e", "E", "f3",
                                             "g", "h7", "i", "J", "k5", "l", "m", "n2", "o", "p"};
  static const std::vector<std::string> kAccounts{"acc-1", "acc-2", "acc-10"};
  static const std::vector<std::string> kDates{"2024-03-01", "2024-03-02", "2024-03-10"};
  static const std::vector<std::optional<std::string>> kReferences{std::nullopt, "R1", "R2", "R10", "r1"};
  const auto pick = [&random](const auto& pool) { return pool[random() % pool.size()]; };
  const auto cents = [&random]() -> std::string {
    switch (random() % 12) {
      case 0: return "0";
      case 1: return "-" + std::to_string(1 + random() % 9);
      default: return std::to_string(1 + random() % 12);
    }
  };
  const bool damaged = random() % 6 == 0;
  const bool miskeyed = random() % 15 == 0;
  EntryIndex index;
  const std::size_t count = 2 + random() % 20;
  for (std::size_t i = 0; i < count; ++i) {
    const auto role = static_cast<SourceRole>(random() % 4);
    Entry entry = make_entry(pick(kIds), role, cents(), pick(kReferences), pick(kDates), pick(kAccounts));
    if (random() % 10 == 0) entry.root = "99XYZ000";
    if (damaged && random() % 5 == 0) entry.cents = random() % 2 ? "1,5" : "";
    if (role == SourceRole::Sales) {
      for (std::uint32_t c = random() % 3; c > 0; --c) {
        const bool reversed = random() % 4 == 0;
        std::string amount = "-" + std::to_string(1 + random() % 3);
        if (damaged && random() % 4 == 0) amount = "x";
        entry.components.push_back(reversed ? reversal(amount) : fee(amount));
      }
    }
    // A key sorting after every id moves the entry out of id order.
    std::string key = miskeyed && random() % 3 == 0 ? "~" + entry.id : entry.id;
    index.try_emplace(std::move(key), std::move(entry));
  }
  return index;
}

inline MatchingLimits generated_limits(std::mt19937& random) {
  MatchingLimits limits;
  if (random() % 3 == 0) limits.max_bucket_side = 1 + random() % 4;
  if (random() % 3 == 0) limits.max_bucket_pairs = 1 + random() % 40;
  if (random() % 4 == 0) limits.max_candidates = random() % 8;
  if (random() % 4 == 0) limits.max_candidate_members = random() % 12;
  limits.automatic_matches = random() % 5 != 0;
  limits.review_suggestions = random() % 5 != 0;
  limits.same_day_rules = random() % 4 != 0;
  return limits;
}

}  // namespace ledgrove::engine::testing

namespace ledgrove::contracts {
// Readable failures for origins.
inline void PrintTo(const Ref& ref, std::ostream* os) {
  *os << ref.source_id << "/" << ref.file_id << "/" << (ref.sheet ? *ref.sheet : "-") << "/" << ref.row;
}
}  // namespace ledgrove::contracts
