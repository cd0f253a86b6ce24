/*
 * Pins the canonical JSON bytes of manifests, results and run events, and the SHA-256 commitments
 * made from those bytes. Expected values come from literal texts and digests and from a small
 * recursive writer kept here as an independent reference. Fixture values and random trees go
 * through the reference once and through the library writer twice, as built and with their members
 * reversed, and the outcomes must be equal. The last test bends valid records and expects an error
 * code in place of a commitment.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/commitments.hpp"
#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/contracts/rules.hpp"
#include "ledgrove/contracts/run_events.hpp"
#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/contracts/shapes.hpp"
#include "support/contract_fixtures.hpp"

namespace ledgrove::contracts {
namespace {

// 64 lower-case hex digits, the length of a SHA-256 digest as text, used wherever a record here
// needs a digest.
constexpr std::string_view kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// --- canonical JSON as it was written before objects could keep their member order ------------
// The reference: one walk over a tree of name-sorted objects, numbers checked as they come.
Result<void> reference_canonical(const json::Value& value, std::string& out) {
  switch (value.kind()) {
    case json::Kind::Null: out += "null"; return {};
    case json::Kind::Boolean: out += *value.if_bool() ? "true" : "false"; return {};
    case json::Kind::Unsigned:
    case json::Kind::Negative:
    case json::Kind::Double: {
      // All three number kinds go through one reader and are printed as an unsigned integer, so an
      // integral double such as 7.0 comes out as 7. A refused number ends the walk at once, which
      // makes the first offender decide the error.
      LEDGROVE_TRY_ASSIGN(auto integer, read_safe_integer(value));
      json::append_unsigned(out, integer);
      return {};
    }
    case json::Kind::String: json::append_string(out, *value.if_string()); return {};
    case json::Kind::Array: {
      out += '[';
      for (std::size_t i = 0; i < value.if_array()->size(); ++i) {
        if (i != 0) out += ',';
        LEDGROVE_TRY(reference_canonical(value.if_array()->at(i), out));
      }
      out += ']';
      return {};
    }
    case json::Kind::Object: {
      out += '{';
      bool first = true;
      // Nothing is sorted here: the output is canonical only because json::Object iterates in name
      // order.
      for (const auto& [name, member] : *value.if_object()) {
        if (!first) out += ',';
        first = false;
        json::append_string(out, name);
        out += ':';
        LEDGROVE_TRY(reference_canonical(member, out));
      }
      out += '}';
      return {};
    }
    // An ordered object leaves the switch for the error below, so expected bytes must be taken
    // from the tree before reordered() is applied to it.
    case json::Kind::OrderedObject: break;
  }
  return std::unexpected(ContractError::InvalidContract);  // the reference knows sorted objects only
}

// Returns text only when the whole walk succeeds; what was written before a refusal is dropped
// with the local string.
Result<std::string> reference_canonical(const json::Value& value) {
  std::string out;
  LEDGROVE_TRY(reference_canonical(value, out));
  return out;
}

// The same tree with every object turned into an ordered one whose members come in reverse name
// order, the order most unlike the canonical one.
json::Value reordered(const json::Value& value) {
  // Array elements keep their order, since it is part of the value; only the objects nested inside
  // them are turned round.
  if (const json::Array* items = value.if_array()) {
    json::Array copy;
    for (const json::Value& item : *items) copy.push_back(reordered(item));
    return json::Value(std::move(copy));
  }
  if (const json::Object* object = value.if_object()) {
    json::OrderedObject members;
    // Members a, b, c are added as c, b, a, and each member's own value is reordered on the way
    // down.
    for (auto it = object->rbegin(); it != object->rend(); ++it) members.emplace_back(it->first, reordered(it->second));
    return json::Value::ordered_object(std::move(members));
  }
  return value;
}

// A random tree of the kinds the contracts write: small integers, integral doubles, now and then
// a number canonical JSON refuses, short names with non-ASCII bytes.
json::Value generated(std::mt19937_64& random, int depth) {
  // Yields 0 to n - 1, so n must not be zero.
  const auto pick = [&](std::uint64_t n) { return random() % n; };
  const auto name = [&] {
    // Joining one to three pieces makes names that are prefixes of one another, and lets one name
    // arise in two ways: "a" twice equals "aa" once. The escaped pieces are UTF-8 sequences of two
    // and four bytes.
    static constexpr std::string_view kPieces[] = {"a", "B", "aa", "\xC3\xA9", "id", "_", "Z9", "\xF0\x9F\x98\x80"};
    std::string text;
    for (std::uint64_t i = 0, n = 1 + pick(3); i < n; ++i) text += kPieces[pick(std::size(kPieces))];
    return text;
  };
  // Past depth 3 only cases 0 to 5 can be drawn, and those are scalars, so the recursion ends:
  // containers sit at depths 0 to 3 and nothing lies deeper than 4.
  switch (depth > 3 ? pick(6) : pick(8)) {
    case 0: return json::Value();
    case 1: return json::Value(pick(2) == 0);
    // One draw in four sits on the edge of the safe integers: 2^53 - 1, 2^53 or 2^53 + 1. The rest
    // are below 100000.
    case 2: return json::Value::unsigned_integer(pick(4) == 0 ? 9007199254740991ULL + pick(3) : pick(100000));
    // One draw in eight is negative, from -1 to -5; the others are a zero built through the signed
    // factory.
    case 3: return pick(8) == 0 ? json::Value::integer(-1 - static_cast<std::int64_t>(pick(5))) : json::Value::integer(0);
    // One draw in five is the fraction 0.5; the others are whole numbers from 0 to 999 held as
    // doubles.
    case 4: return json::Value::floating(pick(5) == 0 ? 0.5 : std::floor(static_cast<double>(pick(1000))));
    case 5: return json::Value(name());
    case 6: {
      json::Array items;
      for (std::uint64_t i = 0, n = pick(4); i < n; ++i) items.push_back(generated(random, depth + 1));
      return json::Value(std::move(items));
    }
    default: {
      json::Object members;
      // A repeated name overwrites the earlier member, so the object may end up with fewer than n
      // members. With n at 0 it stays empty.
      for (std::uint64_t i = 0, n = pick(5); i < n; ++i) members.insert_or_assign(name(), generated(random, depth + 1));
      return json::Value(std::move(members));
    }
  }
}

// The 56-byte message matters for padding: the marker byte and the eight-byte length bring it to
// 65 bytes, one more than a block, so a second block has to be hashed.
TEST(Sha256Test, MatchesTheStandardVectors) {
  struct Row { std::string_view message; std::string_view digest; };
  const std::vector<Row> rows = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(sha256_hex(row.message), row.digest);
    // Fed in pieces, and again on the same hasher after a finish.
    Sha256 hasher;
    // The second round can match only if finish() puts the hasher back in its starting state.
    for (int round = 0; round < 2; ++round) {
      for (char c : row.message) hasher.update(&c, 1);
      // A default string_view has a null data pointer and no length; feeding it must not change
      // the digest. For the empty message it is the only update made.
      hasher.update(std::string_view());
      EXPECT_EQ(to_hex(hasher.finish()), row.digest);
    }
  }
}

// Two digests from one source, no window: every member of the canonical form is visible.
RunManifest small_manifest() {
  // version and window are left at their defaults, which the expected text in the next test shows
  // as 1 and null.
  RunManifest manifest;
  manifest.run_id = "run-1";
  manifest.root = "12ABC345";
  manifest.input_digests = {InputDigest{"s1", "f1", std::string(kHex)}, InputDigest{"s1", "f2", std::string(kHex)}};
  manifest.mapping_version = "sha256:" + std::string(kHex);
  manifest.rule_version = "sha256:" + std::string(kHex);
  manifest.engine_version = "1.2.3";
  return manifest;
}

// The expected text is written by hand, with names in ascending order and no white space, so a
// change in the writer cannot also change what it is compared with.
TEST(CommitmentTest, ManifestCommitmentIsTheDigestOfItsCanonicalBytes) {
  const std::string expected =
      R"({"engineVersion":"1.2.3","inputDigests":[{"fileId":"f1","sha256":")" + std::string(kHex) +
      R"(","sourceId":"s1"},{"fileId":"f2","sha256":")" + std::string(kHex) +
      R"(","sourceId":"s1"}],"mappingVersion":"sha256:)" + std::string(kHex) +
      R"(","root":"12ABC345","ruleVersion":"sha256:)" + std::string(kHex) +
      R"(","runId":"run-1","version":1,"window":null})";
  auto canonical = encode_canonical_manifest(small_manifest());
  ASSERT_TRUE(canonical.has_value()) << to_text(canonical.error());
  EXPECT_EQ(*canonical, expected);
  auto commitment = compute_manifest_commitment(small_manifest());
  ASSERT_TRUE(commitment.has_value());
  // The literal digest holds even if sha256_hex itself changes; the line after it ties that digest
  // to the expected text.
  EXPECT_EQ(*commitment, "e98b2fbc830b15d9b2e93bbb57ddbd92798e6d39a2a54cbed19a762e14151b41");
  EXPECT_EQ(*commitment, sha256_hex(expected));
}

TEST(CommitmentTest, ManifestFromTwoSpellingsOfOneTextHasOneCommitment) {
  const RunManifest fixture = fixtures::run_manifest();
  const std::string compact = json::to_json(manifest_to_value(fixture));
  // The same members, reversed and spread over lines.
  std::string spread = "\n{\n";
  // The tree needs a name of its own, because members refers into it until the loop ends.
  const json::Value tree = manifest_to_value(fixture);
  const json::Object& members = *tree.if_object();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it != members.rbegin()) spread += " ,\n";
    spread += "  ";
    json::append_string(spread, it->first);
    spread += " :\t" + json::to_json(it->second);
  }
  spread += "\n}\r\n";
  // If both spellings were the same text, the equal commitments below would prove nothing.
  ASSERT_NE(compact, spread);

  std::vector<std::string> commitments;
  for (const std::string& text : {compact, spread}) {
    SCOPED_TRACE(text);
    auto value = json::read_strict_json(text);
    ASSERT_TRUE(value.has_value());
    auto manifest = parse_run_manifest(std::move(*value));
    ASSERT_TRUE(manifest.has_value());
    auto commitment = compute_manifest_commitment(*manifest);
    ASSERT_TRUE(commitment.has_value());
    commitments.push_back(*commitment);
  }
  EXPECT_EQ(commitments[0], commitments[1]);
  EXPECT_EQ(commitments[0], *compute_manifest_commitment(fixture));
}

// The hashed message is the domain, one zero byte and then the canonical JSON. The check for
// inequality shows that the digest of the JSON alone is not what comes back.
TEST(CommitmentTest, ResultCommitmentHashesTheDomainFirst) {
  ReconciliationResult result;
  result.run_id = "run-1";
  result.pending_ids = {"entry-9"};
  result.residuals = {{"entry-9", "-20"}};
  result.revision = 3;
  const std::string canonical =
      R"({"allocations":[],"pendingIds":["entry-9"],"residuals":{"entry-9":"-20"},"revision":3,"runId":"run-1"})";
  auto commitment = compute_result_commitment(result);
  ASSERT_TRUE(commitment.has_value()) << to_text(commitment.error());
  EXPECT_EQ(*commitment, "ecaabfba359760530c1dde4a9a677e0a7822da2a0a1bd2147dc9af5372f169b2");
  EXPECT_NE(*commitment, sha256_hex(canonical));
  std::string message(kResultCommitmentDomain);
  // The zero byte marks where the domain ends and the JSON begins; leaving it out gives another
  // digest.
  message.push_back('\0');
  message += canonical;
  EXPECT_EQ(*commitment, sha256_hex(message));
}

// Compares two routes to the same bytes: through the parsed record, and straight from the JSON
// value. A member lost or altered by parsing would make the digests differ.
TEST(CommitmentTest, FixtureResultCommitsLikeItsJsonForm) {
  auto parsed = parse_reconciliation_result(fixtures::result_value());
  ASSERT_TRUE(parsed.has_value()) << to_text(parsed.error());
  auto canonical = json::write_canonical_json(fixtures::result_value());
  ASSERT_TRUE(canonical.has_value());
  std::string message(kResultCommitmentDomain);
  message.push_back('\0');
  message += *canonical;
  EXPECT_EQ(compute_result_commitment(*parsed), sha256_hex(message));
}

// Ordered objects exist for replies; the canonical bytes, and the commitments made of them, must
// not move by a byte, whichever order a tree's members were added in.
TEST(CommitmentTest, CanonicalBytesMatchTheReferenceWriterInEveryMemberOrder) {
  const std::vector<std::pair<std::string, json::Value>> fixture_values = {
      {"ref", fixtures::ref_value()},
      {"ref with sheet", fixtures::ref_value("src-2", "file-9", json::Value("Planilha 1"), 4294967295U)},
      {"component", fixtures::component_value()},
      {"entry", fixtures::entry_value()},
      {"digest", fixtures::digest_value("src-1", "file-1")},
      {"manifest", fixtures::manifest_value()},
      {"evidence", fixtures::evidence_value()},
      {"allocation", fixtures::allocation_value()},
      {"result", fixtures::result_value()},
      {"row", fixtures::row_value()},
      {"projection", fixtures::projection_value()},
      {"small manifest", manifest_to_value(small_manifest())},
      {"started event", run_event_to_value(RunEvent{1, 2, 0, RunEventKind::Started, std::nullopt})},
      {"completed event", run_event_to_value(RunEvent{1, 2, 1, RunEventKind::Completed, std::string(kHex)})},
  };
  for (const auto& [name, value] : fixture_values) {
    SCOPED_TRACE(name);
    auto reference = reference_canonical(value);
    ASSERT_TRUE(reference.has_value());
    // Both sides are results, so equality covers success and the exact bytes together.
    EXPECT_EQ(json::write_canonical_json(value), reference);
    EXPECT_EQ(json::write_canonical_json(reordered(value)), reference);
  }

  // The commitments of the fixture records are the digests of the reference bytes.
  auto manifest = parse_run_manifest(fixtures::manifest_value());
  ASSERT_TRUE(manifest.has_value());
  // The parsed record is turned back into a tree here because the reference writer works on JSON
  // values, not on records.
  auto manifest_bytes = reference_canonical(manifest_to_value(*manifest));
  ASSERT_TRUE(manifest_bytes.has_value());
  EXPECT_EQ(encode_canonical_manifest(*manifest), manifest_bytes);
  EXPECT_EQ(compute_manifest_commitment(*manifest), sha256_hex(*manifest_bytes));
  EXPECT_EQ(compute_manifest_commitment(small_manifest()), sha256_hex(*reference_canonical(manifest_to_value(small_manifest()))));
  auto result = parse_reconciliation_result(fixtures::result_value());
  ASSERT_TRUE(result.has_value());
  std::string message(kResultCommitmentDomain);
  message.push_back('\0');
  message += *reference_canonical(result_to_value(*result));
  EXPECT_EQ(compute_result_commitment(*result), sha256_hex(message));
  const RunEvent completed{1, 2, 1, RunEventKind::Completed, std::string(kHex)};
  EXPECT_EQ(encode_run_event(completed), reference_canonical(run_event_to_value(completed)));

  // Generated trees, refusals included: the same bytes or the same first offender.
  std::mt19937_64 random(20261216);
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    const json::Value value = generated(random, 0);
    const auto reference = reference_canonical(value);
    refused += reference.has_value() ? 0 : 1;
    ASSERT_EQ(json::write_canonical_json(value), reference) << json::to_json(value);
    // When a tree holds several bad numbers, the reversed copy must still report the one that
    // comes first in name order, not the one that was added first.
    ASSERT_EQ(json::write_canonical_json(reordered(value)), reference) << json::to_json(value);
  }
  // Guards the generator itself: of 3000 trees, more than 100 must be refused and more than 100
  // accepted, or one of the two outcomes would hardly be tested.
  EXPECT_GT(refused, 100);
  EXPECT_LT(refused, 2900);
}

TEST(CommitmentTest, RecordsThatFailTheirChecksGetNoCommitment) {
  // bend spoils one thing in an otherwise valid manifest, and code is the error expected from both
  // the encoder and the commitment. A reversed window has a code of its own.
  struct Row { std::string name; std::function<void(RunManifest&)> bend; ContractError code; };
  const std::vector<Row> manifests = {
      {"version 2", [](RunManifest& m) { m.version = 2; }, ContractError::InvalidContract},
      {"bad run id", [](RunManifest& m) { m.run_id = "__proto__"; }, ContractError::InvalidContract},
      {"window ends before it starts", [](RunManifest& m) { m.window = RunWindow{"2024-01-02", "2024-01-01"}; },
       ContractError::InvalidWindow},
      {"no digests", [](RunManifest& m) { m.input_digests.clear(); }, ContractError::InvalidContract},
  };
  for (const Row& row : manifests) {
    SCOPED_TRACE(row.name);
    RunManifest manifest = small_manifest();
    row.bend(manifest);
    // The copy is taken after bending, to show that the failing calls leave their argument as it
    // was.
    const RunManifest before = manifest;
    auto canonical = encode_canonical_manifest(manifest);
    ASSERT_FALSE(canonical.has_value());
    EXPECT_EQ(canonical.error(), row.code);
    auto commitment = compute_manifest_commitment(manifest);
    ASSERT_FALSE(commitment.has_value());
    EXPECT_EQ(commitment.error(), row.code);
    EXPECT_EQ(manifest, before);
  }

  ReconciliationResult result;
  // The space makes the id invalid, so results are checked before hashing just as manifests are.
  result.run_id = "bad id";
  auto commitment = compute_result_commitment(result);
  ASSERT_FALSE(commitment.has_value());
  EXPECT_EQ(commitment.error(), ContractError::InvalidContract);
}

}  // namespace
}  // namespace ledgrove::contracts
