/*
 * Supplies the tests with throwaway folders, predictable keys, small contract records with their
 * JSON, and real keyed databases. Databases are built in layers: create_database opens through
 * open_keyed, build_schema sends each migration script through exec, and the query helpers read
 * single values back. Failures are recorded with ADD_FAILURE, which does not stop the test, so a
 * helper then continues or returns a fallback value. The records share the same source and file
 * ids, so a manifest, its entries and its allocations fit together.
 */
#include "support/vault_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ledgrove/contracts/record_json.hpp"
#include "sql/schema.hpp"

namespace ledgrove::vault {

// Both overloads stay in the namespace of their types, because gtest finds PrintTo by
// argument-dependent lookup.
void PrintTo(VaultErrorCode code, std::ostream* out) { *out << to_text(code); }
void PrintTo(const VaultError& error, std::ostream* out) { *out << error.debug_text(); }

namespace fixtures {

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in place, so this must be a writable array, and path_
  // is taken from it only after the call.
  char pattern[] = "/tmp/ledgrove-vault-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports a failed removal through ec instead of throwing out of
  // the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

WorkspaceKey test_key(std::uint8_t seed) {
  WorkspaceKey key{};
  // The sum wraps at 256: seed 254 gives 254, 255, 0, 1 and so on. Two different seeds differ at
  // every position.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

contracts::RunManifest manifest(std::string_view run_id) {
  contracts::RunManifest m;
  m.run_id = std::string(run_id);
  m.root = std::string(kRoot);
  m.input_digests = {{"src-1", "file-1", std::string(kSha256)}};
  m.mapping_version = std::string(kVersionText);
  m.rule_version = std::string(kVersionText);
  m.engine_version = "1.2.3";
  return m;
}

contracts::Entry entry(std::string_view id, std::string_view cents) {
  contracts::Entry e;
  e.id = std::string(id);
  e.role = contracts::SourceRole::Erp;
  e.root = std::string(kRoot);
  e.establishment = std::string(kEstablishment);
  e.account_id = "acct-1";
  e.date = "2024-03-10";
  e.cents = std::string(cents);
  e.origin = {"src-1", "file-1", std::nullopt, 2};
  return e;
}

contracts::Allocation allocation(std::string_view left, std::string_view right, std::string_view cents) {
  contracts::Allocation a;
  a.stage = contracts::AllocationStage::ErpBank;
  a.left_id = std::string(left);
  a.right_id = std::string(right);
  a.cents = std::string(cents);
  a.evidence.rule_id = "rule-1";
  a.evidence.origins = {{"src-1", "file-1", std::nullopt, 2}, {"src-1", "file-1", std::nullopt, 3}};
  a.evidence.reason_codes = {contracts::ReasonCode::ReferenceMatch};
  return a;
}

std::string manifest_json(std::string_view run_id) {
  std::string out;
  contracts::write_manifest_json(manifest(run_id), out);
  return out;
}

std::string entry_json(const contracts::Entry& value) {
  std::string out;
  contracts::write_entry_json(value, out);
  return out;
}

std::string allocation_json(const contracts::Allocation& value) {
  std::string out;
  contracts::write_allocation_json(value, out);
  return out;
}

std::string result_json(const contracts::ReconciliationResult& value) {
  std::string out;
  contracts::write_result_json(value, out);
  return out;
}

Connection open_keyed(const std::filesystem::path& path, const WorkspaceKey& key) {
  auto connection = open_keyed_connection(path, key);
  if (!connection) {
    ADD_FAILURE() << "open_keyed_connection: " << connection.error().debug_text();
    // The test goes on with this unopened connection, so later steps may add failures of their
    // own; the first one names the cause.
    return Connection();
  }
  return std::move(*connection);
}

void exec(Connection& connection, std::string_view sql) {
  auto ran = execute_script(connection, sql);
  if (!ran) ADD_FAILURE() << sql << ": " << ran.error().describe();
}

std::int64_t query_integer(Connection& connection, std::string_view sql) {
  auto value = query_one_row(connection, sql, {}, [](const Row& row) { return row.read_integer(0); });
  if (!value) {
    ADD_FAILURE() << sql << ": " << value.error().describe();
    // A query can also yield -1 by itself; only the recorded failure tells the two apart.
    return -1;
  }
  return *value;
}

std::string query_text(Connection& connection, std::string_view sql) {
  auto value = query_one_row(connection, sql, {}, [](const Row& row) { return row.read_text(0); });
  if (!value) {
    ADD_FAILURE() << sql << ": " << value.error().describe();
    return {};
  }
  return *value;
}

void build_schema(Connection& connection, std::int64_t version) {
  // One transaction: the same end state, without a sync per statement.
  exec(connection, "BEGIN");
  // The bound is inclusive: version 3 runs scripts 1, 2 and 3 in that order, and version 0 runs
  // none.
  for (std::int64_t script = 1; script <= version; ++script) exec(connection, migration_script(script));
  exec(connection, "COMMIT");
}

void create_database(const std::filesystem::path& path, const WorkspaceKey& key, std::int64_t version) {
  Connection connection = open_keyed(path, key);
  build_schema(connection, version);
  if (version == 0) exec(connection, "PRAGMA user_version = 0");  // writes the header: the file exists
}

PreMigrationCopier recording_copier(CopyCalls& calls) {
  // The copier keeps a reference, so `calls` must outlive it and whatever stores it. No file is
  // made: for /w/workspace.db it merely answers /w/recovery/copy.db.
  return [&calls](Connection&, const std::filesystem::path& database, KeyView,
                  std::int64_t version) -> VaultResult<std::filesystem::path> {
    ++calls.count;
    calls.version = version;
    return database.parent_path() / "recovery" / "copy.db";
  };
}

}  // namespace fixtures
}  // namespace ledgrove::vault
