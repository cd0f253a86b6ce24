/*
 * Builds small valid contract values twice, as JSON trees and as records in memory, and offers
 * helpers that damage a tree in place. Larger values are put together from smaller ones: an origin
 * goes into an entry, an entry and an allocation into a row, a row into a projection. Each call
 * returns a fresh value, so a test may change its copy without touching another's. A change to a
 * tree's data has to be repeated in the matching record, or tests that compare the two will fail.
 */
#include "support/contract_fixtures.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "ledgrove/contracts/json_read.hpp"

namespace ledgrove::contracts {

// Must stay in the namespace of ContractError, because GoogleTest finds PrintTo by
// argument-dependent lookup. Moved into fixtures, it would no longer be found.
void PrintTo(ContractError code, std::ostream* out) { *out << to_text(code); }

namespace fixtures {
namespace {

json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object result;
  // Elements of an initializer list are const, so each value is copied here, even one that the
  // caller moved into the list.
  for (const auto& [name, value] : members) result.emplace(std::string(name), value);
  return json::Value(std::move(result));
}

}  // namespace

// A null sheet stands for an origin without one, matching std::nullopt in the records below.
json::Value ref_value(std::string_view source_id, std::string_view file_id, json::Value sheet, std::uint64_t row) {
  return object({{"sourceId", source_id},
                 {"fileId", file_id},
                 {"sheet", std::move(sheet)},
                 {"row", json::Value::unsigned_integer(row)}});
}

// Row 8 differs from the entry's own origin at row 7, so mixing up the two origins shows in a
// comparison.
json::Value component_value() {
  return object({{"kind", "fee"}, {"cents", "-150"}, {"origin", ref_value("src-1", "file-1", nullptr, 8)}});
}

// Amounts are text, not numbers. Keep this in step with bank_entry(), which holds the same data.
json::Value entry_value() {
  return object({{"id", "entry-1"},
                 {"role", "bank"},
                 {"root", kRoot},
                 {"establishment", kEstablishment},
                 {"accountId", "acct-1"},
                 {"date", "2024-03-10"},
                 {"cents", "-1500"},
                 {"reference", "NF 123"},
                 {"origin", ref_value()},
                 {"components", json::Array{component_value()}}});
}

json::Value digest_value(std::string_view source_id, std::string_view file_id, std::string_view sha256) {
  return object({{"sourceId", source_id}, {"fileId", file_id}, {"sha256", sha256}});
}

json::Value manifest_value() {
  return object({{"version", json::Value::unsigned_integer(1)},
                 {"runId", "run-1"},
                 {"root", kRoot},
                 {"window", object({{"from", "2024-03-01"}, {"to", "2024-03-31"}})},
                 {"inputDigests", json::Array{digest_value("src-1", "file-1")}},
                 {"mappingVersion", kVersionText},
                 {"ruleVersion", kVersionText},
                 {"engineVersion", "1.2.3+build:7"}});
}

json::Value evidence_value() {
  return object(
      {{"ruleId", "rule-1"},
       {"origins", json::Array{ref_value("src-1", "file-1", nullptr, 1), ref_value("src-2", "file-2", nullptr, 2)}},
       {"reasonCodes", json::Array{json::Value("reference-match")}}});
}

// The right side is "entry-1", the id of the bank entry, so this allocation fits the row that
// contains that entry.
json::Value allocation_value() {
  return object({{"stage", "settlement-bank"},
                 {"leftId", "entry-0"},
                 {"rightId", "entry-1"},
                 {"cents", "1500"},
                 {"evidence", evidence_value()}});
}

// "entry-9" is the pending id and also the key of the one residual, so renaming it in one place
// breaks the link between them.
json::Value result_value() {
  return object({{"runId", "run-1"},
                 {"allocations", json::Array{allocation_value()}},
                 {"pendingIds", json::Array{json::Value("entry-9")}},
                 {"residuals", object({{"entry-9", "-20"}})},
                 {"revision", json::Value::unsigned_integer(3)}});
}

// The allocation of "1500" covers the entry's "-1500", which agrees with residual "0" and state
// "matched".
json::Value row_value() {
  return object({{"entry", entry_value()},
                 {"allocations", json::Array{allocation_value()}},
                 {"residualCents", "0"},
                 {"state", "matched"},
                 {"revision", json::Value::unsigned_integer(3)}});
}

// The deepest of the values. To reach the entry's cents, chain the helpers: at(at(item(at(value,
// "rows"), 0), "entry"), "cents").
json::Value projection_value() {
  return object({{"runId", "run-1"}, {"rows", json::Array{row_value()}}, {"nextCursor", "QUFB"}});
}

Entry bank_entry() {
  Entry entry;
  entry.id = "entry-1";
  entry.role = SourceRole::Bank;
  entry.root = std::string(kRoot);
  entry.establishment = std::string(kEstablishment);
  entry.account_id = "acct-1";
  entry.date = "2024-03-10";
  entry.cents = "-1500";
  entry.reference = "NF 123";
  entry.origin = Ref{"src-1", "file-1", std::nullopt, 7};
  entry.components = {EntryComponent{EntryComponentKind::Fee, "-150", Ref{"src-1", "file-1", std::nullopt, 8}}};
  return entry;
}

RunManifest run_manifest() {
  RunManifest manifest;
  manifest.version = 1;
  manifest.run_id = "run-1";
  manifest.root = std::string(kRoot);
  manifest.window = RunWindow{"2024-03-01", "2024-03-31"};
  manifest.input_digests = {InputDigest{"src-1", "file-1", std::string(kSha256)}};
  manifest.mapping_version = std::string(kVersionText);
  manifest.rule_version = std::string(kVersionText);
  manifest.engine_version = "1.2.3+build:7";
  return manifest;
}

Allocation allocation() {
  Allocation result;
  result.stage = AllocationStage::SettlementBank;
  result.left_id = "entry-0";
  result.right_id = "entry-1";
  result.cents = "1500";
  result.evidence.rule_id = "rule-1";
  result.evidence.origins = {Ref{"src-1", "file-1", std::nullopt, 1}, Ref{"src-2", "file-2", std::nullopt, 2}};
  result.evidence.reason_codes = {ReasonCode::ReferenceMatch};
  return result;
}

LocalReadRow row() {
  LocalReadRow result;
  result.entry = bank_entry();
  result.allocations = {allocation()};
  result.residual_cents = "0";
  result.state = LocalReadState::Matched;
  result.revision = 3;
  return result;
}

json::Value& at(json::Value& value, std::string_view name) {
  json::Object* members = value.if_object();
  // EXPECT is used because ASSERT returns without a value and would not compile in a function that
  // returns a reference.
  EXPECT_NE(members, nullptr) << "not an object, looking for " << name;
  if (members == nullptr) {
    // The test has already failed by now. Replacing the value with an empty object still gives the
    // caller a real member to refer to, where a null pointer would crash the run.
    value = json::Value(json::Object{});
    members = value.if_object();
  }
  return (*members)[std::string(name)];
}

json::Value& item(json::Value& value, std::size_t index) {
  json::Array* elements = value.if_array();
  EXPECT_TRUE(elements != nullptr && index < elements->size()) << "no element " << index;
  if (elements == nullptr) {
    value = json::Value(json::Array{});
    elements = value.if_array();
  }
  // Grows a short array so the returned reference exists: with one element and index 3 it becomes
  // four long. The expectation above has then already failed.
  if (index >= elements->size()) elements->resize(index + 1);
  return (*elements)[index];
}

void erase(json::Value& value, std::string_view name) {
  json::Object* members = value.if_object();
  // ASSERT leaves this function only, so the calling test carries on with the value unchanged.
  ASSERT_NE(members, nullptr);
  auto it = members->find(name);
  ASSERT_NE(it, members->end()) << "no member " << name;
  members->erase(it);
}

json::Value repeated(const json::Value& element, std::size_t count) { return json::Value(json::Array(count, element)); }

std::string bytes(std::size_t count, char c) { return std::string(count, c); }

// A text that does not parse fails the test and yields a default value, so the caller can go on
// without reading an absent result.
json::Value parse(std::string_view text) {
  auto value = json::read_json(text);
  EXPECT_TRUE(value.has_value()) << "fixture text is not JSON: " << text;
  return value ? std::move(*value) : json::Value();
}

}  // namespace fixtures
}  // namespace ledgrove::contracts
