/*
 * Gives the result tests a real vault in a temporary folder and runs to put in it. A test builds
 * entries, wraps them with prepared_run and hands the snapshot to seed_run, which commits it and,
 * if asked, commits it again with the result of the real matching engine. Workspace owns the
 * folder and the open vault, and can reopen the vault or change its database from outside. The
 * entries, sources and manifest of a run must agree on their root, which prepared_run sees to.
 */
#include "support/run_fixtures.hpp"


#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ledgrove/engine/matching/engine.hpp"
#include "ledgrove/engine/matching/limits.hpp"
#include "ledgrove/vault/store.hpp"
#include "ledgrove/vault/testing/behind_store.hpp"

namespace ledgrove::results::testing {
namespace {

// The bytes are the same on each call, because reopen and tamper derive the key separately and
// must reach the same database.
vault::WorkspaceKey test_key() {
  vault::WorkspaceKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(7 + i);
  return key;
}

std::string source_of(contracts::SourceRole role) { return std::string(contracts::spelling(role)); }

}  // namespace

// Days stop at 28, so the date exists in any month, and a year holds 12 × 28 = 336 of them. For i
// = 500 the year is 2027, the month 1 + 17 % 12 = 6 and the day 1 + 24 = 25.
std::string date_of(std::size_t i) {
  return fmt::format("{}-{:02}-{:02}", 2026 + i / 336, 1 + (i / 28) % 12, 1 + i % 28);
}

namespace {

}  // namespace

Workspace::Workspace() {
  // mkdtemp writes the chosen name over the X characters, so it needs a buffer of our own that can
  // be changed.
  std::string pattern = (std::filesystem::temp_directory_path() / "ledgrove-results-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  reopen();
}

Workspace::~Workspace() {
  // The vault is closed before its folder is removed. The error code overload keeps a failed
  // removal from throwing out of the destructor.
  vault_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void Workspace::tamper(std::string_view sql) {
  const vault::WorkspaceKey key = test_key();
  vault::testing::exec_behind_store(folder_ / vault::kDatabaseFileName, key, sql);
}

void Workspace::reopen() {
  // Closes the old vault first, so this workspace never holds two open on one folder.
  vault_.reset();
  const vault::WorkspaceKey key = test_key();
  auto opened = vault::open_vault(folder_, key, {});
  if (!opened) throw std::runtime_error("open_vault failed: " + opened.error().debug_text());
  vault_.emplace(std::move(*opened));
}

contracts::Entry entry(std::string id, contracts::SourceRole role, std::string cents,
                       std::optional<std::string> reference, std::string date) {
  // The counter runs on through the whole test program, so two calls with equal arguments give
  // entries with different origin rows. Compare against the entries that were seeded, not against
  // ones built again.
  static std::uint32_t row = 2;
  contracts::Entry e;
  e.id = std::move(id);
  e.role = role;
  e.root = std::string(kRoot);
  e.establishment = std::string(kEstablishment);
  e.account_id = "acc-1";
  e.date = std::move(date);
  e.cents = std::move(cents);
  e.reference = std::move(reference);
  e.origin = contracts::Ref{source_of(role), source_of(role) + "-file", std::nullopt, row++};
  return e;
}

vault::RunSnapshot prepared_run(std::string_view run_id, std::vector<contracts::Entry> entries, std::string_view root) {
  vault::RunSnapshot snapshot;
  auto& manifest = snapshot.manifest;
  manifest.version = 1;
  manifest.run_id = std::string(run_id);
  manifest.root = std::string(root);
  for (auto role : {contracts::SourceRole::Bank, contracts::SourceRole::Erp}) {
    manifest.input_digests.push_back({source_of(role), source_of(role) + "-file", std::string(64, 'a')});
    vault::SnapshotSource source;
    source.source_id = source_of(role);
    source.role = role;
    source.root = std::string(root);
    source.establishment = std::string(kEstablishment);
    source.account_id = "acc-1";
    source.currency = "BRL";
    source.layout_mapping_version = "sha256:" + std::string(64, 'c');
    snapshot.sources.push_back(source);
  }
  manifest.mapping_version = "sha256:" + std::string(64, 'b');
  // Uses the same default limits that seed_run gives the engine; change both together, or the
  // manifest will name rules that were not used.
  manifest.rule_version = engine::matching_config_fingerprint(engine::MatchingLimits{});
  manifest.engine_version = "0.1.0";
  // entry() writes kRoot, so a run for another root needs its entries rewritten to agree with its
  // manifest and sources.
  for (auto& e : entries) e.root = std::string(root);
  for (auto& source : snapshot.sources) source.establishment = std::string(kEstablishment);
  snapshot.entries = std::move(entries);
  return snapshot;
}

// The first commit expects no stored version and creates version 0; the second expects 0 and
// stores 1. A failed ASSERT leaves only this function, so the calling test goes on.
void seed_run(vault::Vault& store, const vault::RunSnapshot& prepared, bool complete) {
  auto stored = vault::commit_result_revision(store, std::nullopt, prepared);
  ASSERT_TRUE(stored.has_value()) << stored.error().debug_text();
  if (!complete) return;
  auto outcome = engine::run_matching_fresh(prepared.manifest, prepared.entries, engine::MatchingLimits{});
  ASSERT_TRUE(outcome.has_value()) << static_cast<int>(outcome.error());
  vault::RunSnapshot completed = prepared;
  completed.state = vault::StoredRunState::Completed;
  completed.store_version = 1;
  completed.result = outcome->result;
  auto committed = vault::commit_result_revision(store, 0, completed);
  ASSERT_TRUE(committed.has_value()) << committed.error().debug_text();
}

// The reference and date agree but the amounts are 1000 and 900, so the engine proposes the pair
// for review instead of booking it.
std::vector<contracts::Entry> suggestion_pairs(std::size_t pairs, std::string_view prefix) {
  std::vector<contracts::Entry> entries;
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::string reference = fmt::format("NF-{}-{:04}", prefix, i);
    entries.push_back(
        entry(fmt::format("{}-e{:04}", prefix, i), contracts::SourceRole::Erp, "1000", reference, date_of(i)));
    entries.push_back(
        entry(fmt::format("{}-b{:04}", prefix, i), contracts::SourceRole::Bank, "900", reference, date_of(i)));
  }
  return entries;
}

vault::LocalReadIdentity identity(std::string_view root) {
  vault::LocalReadIdentity id;
  id.user_id = "user-1";
  id.root = std::string(root);
  id.role = "owner";
  id.installation_id = "install-1";
  id.generation = 1;
  return id;
}

}  // namespace ledgrove::results::testing
