/*
 * Tests the checks a run manifest passes through: check_manifest_shape on its JSON value,
 * parse_run_manifest, which turns that value into a record, and check_entry_in_window, which holds
 * an entry against the record. The tables share one pattern: take a valid fixture, let the row's
 * function change it, then compare the resulting code with the expected one. Some rows break a
 * single rule, others break two at once to fix which check runs first. That order is part of the
 * tested behaviour, so moving a check can change the reported code even when the same inputs are
 * still refused.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ledgrove/contracts/shapes.hpp"
#include "support/contract_fixtures.hpp"

namespace ledgrove::contracts {
namespace {

using namespace fixtures;

// Short names keep the table rows readable; rows that must succeed use kPass instead of a code.
constexpr auto kInvalid = ContractError::InvalidContract;
constexpr auto kUnknown = ContractError::UnknownField;

// `count` digests of one source with ascending file ids (file-0000, file-0001, ...).
json::Value ascending_digests(std::size_t count) {
  json::Array digests;
  digests.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string file_id = std::to_string(i);
    // Padding to four digits makes text order match number order: file-0009 sorts before
    // file-0010, whereas file-9 would sort after file-10 and break the ascending rule. The count
    // must stay at or below 10000, since a five-digit number would make the unsigned subtraction
    // wrap.
    file_id.insert(0, 4 - file_id.size(), '0');
    digests.push_back(digest_value("src-1", "file-" + file_id));
  }
  return json::Value(std::move(digests));
}

// Takes ready-made elements of any JSON type, so a row can also put a plain string where a digest
// object belongs.
json::Value digests(std::initializer_list<json::Value> elements) { return json::Value(json::Array(elements)); }

// Replaces both ends of a window that is already an object, as it is in the fixture. The dates are
// not checked here, so rows can pass impossible or reversed ones.
void set_window(json::Value& v, std::string_view from, std::string_view to) {
  at(at(v, "window"), "from") = from;
  at(at(v, "window"), "to") = to;
}

TEST(ManifestShapeTest, MembersAndTheirRules) {
  // Keeps the full length of 64 digits, so the upper-case A is the one thing wrong with it.
  const std::string upper_hex = "sha256:" + std::string(kSha256.substr(0, 63)) + "A";
  const std::string upper_prefix = "SHA256:" + std::string(kSha256);
  const std::string short_version = "sha256:" + std::string(kSha256.substr(0, 63));
  // The valid version text with one digit too many, 65 instead of 64.
  const std::string long_version = std::string(kVersionText) + "0";
  // Rows with a number from 2^53 up expect OutOfRange, while a smaller wrong version such as 2
  // expects InvalidContract. Version 257 would turn into 1 if it were cut to eight bits before the
  // comparison, so it must be refused at full width. A floating 1.0 passes because its value is
  // whole. A null window is allowed, but a missing one is not.
  const std::vector<ShapeCase> cases = {
      {"valid", [](json::Value&) {}, kPass},
      {"array", [](json::Value& v) { v = json::Array{}; }, kInvalid},
      {"empty object", [](json::Value& v) { v = json::Object{}; }, kInvalid},
      {"extra member", [](json::Value& v) { at(v, "comment") = "x"; }, kUnknown},
      {"name in other case",
       [](json::Value& v) {
         // Names are matched by case, so this leaves runId missing and runID unknown. The unknown
         // name is the one reported.
         erase(v, "runId");
         at(v, "runID") = "run-1";
       },
       kUnknown},
      // version
      {"version 2", [](json::Value& v) { at(v, "version") = json::Value::unsigned_integer(2); }, kInvalid},
      {"version 0", [](json::Value& v) { at(v, "version") = json::Value::unsigned_integer(0); }, kInvalid},
      {"version a string holding 1", [](json::Value& v) { at(v, "version") = "1"; }, kInvalid},
      {"version 1.0", [](json::Value& v) { at(v, "version") = json::Value::floating(1.0); }, kPass},
      {"version 1.5", [](json::Value& v) { at(v, "version") = json::Value::floating(1.5); }, kInvalid},
      {"version -1", [](json::Value& v) { at(v, "version") = json::Value::integer(-1); }, kInvalid},
      {"version 2^53", [](json::Value& v) { at(v, "version") = json::Value::unsigned_integer(9007199254740992ULL); },
       ContractError::OutOfRange},
      {"version 257", [](json::Value& v) { at(v, "version") = json::Value::unsigned_integer(257); }, kInvalid},
      {"version missing", [](json::Value& v) { erase(v, "version"); }, kInvalid},
      // runId, root
      {"runId empty", [](json::Value& v) { at(v, "runId") = ""; }, kInvalid},
      {"root 7 bytes", [](json::Value& v) { at(v, "root") = "12ABC34"; }, kInvalid},
      // window
      {"window missing", [](json::Value& v) { erase(v, "window"); }, kInvalid},
      {"window null", [](json::Value& v) { at(v, "window") = nullptr; }, kPass},
      {"window third member", [](json::Value& v) { at(at(v, "window"), "days") = json::Value::unsigned_integer(31); },
       kUnknown},
      {"window without to", [](json::Value& v) { erase(at(v, "window"), "to"); }, kInvalid},
      {"window a string", [](json::Value& v) { at(v, "window") = "2024-03"; }, kInvalid},
      {"one-day window", [](json::Value& v) { set_window(v, "2024-03-05", "2024-03-05"); }, kPass},
      {"to a day before from", [](json::Value& v) { set_window(v, "2024-03-05", "2024-03-04"); },
       ContractError::InvalidWindow},
      {"to a year before from", [](json::Value& v) { set_window(v, "2024-03-05", "2023-12-31"); },
       ContractError::InvalidWindow},
      {"window of several months", [](json::Value& v) { set_window(v, "2024-01-01", "2024-06-30"); }, kPass},
      {"month 13 in from", [](json::Value& v) { set_window(v, "2024-13-01", "2024-03-31"); },
       ContractError::InvalidDate},
      {"impossible to", [](json::Value& v) { set_window(v, "2024-02-01", "2023-02-29"); }, ContractError::InvalidDate},
      {"from a number", [](json::Value& v) { at(at(v, "window"), "from") = json::Value::unsigned_integer(20240301); },
       kInvalid},
      // inputDigests
      {"digests empty", [](json::Value& v) { at(v, "inputDigests") = json::Array{}; }, kInvalid},
      {"digests an object", [](json::Value& v) { at(v, "inputDigests") = json::Object{}; }, kInvalid},
      {"1024 digests", [](json::Value& v) { at(v, "inputDigests") = ascending_digests(1024); }, kPass},
      {"1025 digests", [](json::Value& v) { at(v, "inputDigests") = ascending_digests(1025); }, kInvalid},
      {"digest a string", [](json::Value& v) { at(v, "inputDigests") = digests({"src-1"}); }, kInvalid},
      {"digest extra member",
       [](json::Value& v) { at(item(at(v, "inputDigests"), 0), "size") = json::Value::unsigned_integer(10); },
       kUnknown},
      {"digest without sha256", [](json::Value& v) { erase(item(at(v, "inputDigests"), 0), "sha256"); }, kInvalid},
      {"digest bad sourceId", [](json::Value& v) { at(item(at(v, "inputDigests"), 0), "sourceId") = "a b"; }, kInvalid},
      {"digest bad fileId", [](json::Value& v) { at(item(at(v, "inputDigests"), 0), "fileId") = "constructor"; },
       kInvalid},
      {"digest sha256 with an upper-case digit",
       [](json::Value& v) { at(item(at(v, "inputDigests"), 0), "sha256") = std::string(kSha256.substr(0, 63)) + "F"; },
       kInvalid},
      {"digest sha256 of 63 digits",
       [](json::Value& v) { at(item(at(v, "inputDigests"), 0), "sha256") = kSha256.substr(1); }, kInvalid},
      {"same source and file twice",
       [](json::Value& v) {
         // Pairs of source and file must strictly ascend, so an equal neighbour is refused as well
         // as a smaller one.
         at(v, "inputDigests") = digests({digest_value("src-1", "file-1"), digest_value("src-1", "file-1")});
       },
       kInvalid},
      {"files descending",
       [](json::Value& v) {
         // Within one source the file id decides the order, and file-2 may not come before file-1.
         at(v, "inputDigests") = digests({digest_value("src-1", "file-2"), digest_value("src-1", "file-1")});
       },
       kInvalid},
      {"sources descending",
       [](json::Value& v) {
         // The source id is compared first: src-2 before src-1 is wrong even though file a sorts
         // before z.
         at(v, "inputDigests") = digests({digest_value("src-2", "a"), digest_value("src-1", "z")});
       },
       kInvalid},
      {"source before a longer source it begins",
       [](json::Value& v) {
         // A source id that is the beginning of another sorts first, whatever the file ids are.
         // Comparing the joined texts would fail here, because srcz sorts after src-1a.
         at(v, "inputDigests") = digests({digest_value("src", "z"), digest_value("src-1", "a")});
       },
       kPass},
      {"file under two sources, same digest",
       [](json::Value& v) {
         // The same file id may appear under two sources as long as both give the same digest.
         at(v, "inputDigests") = digests({digest_value("src-1", "shared"), digest_value("src-2", "shared")});
       },
       kPass},
      {"file under two sources, other digest",
       [](json::Value& v) {
         // Still 64 lower-case digits, so the digest is well formed and the refusal comes from the
         // disagreement between the two sources.
         const std::string other = std::string(kSha256.substr(0, 63)) + "0";
         // The pairs ascend correctly, and src-1/x stands between the two shared entries, so
         // comparing neighbours alone would not find the conflict.
         at(v, "inputDigests") = digests(
             {digest_value("src-1", "shared"), digest_value("src-1", "x"), digest_value("src-2", "shared", other)});
       },
       kInvalid},
      // versions
      {"mappingVersion upper-case digit", [&](json::Value& v) { at(v, "mappingVersion") = upper_hex; }, kInvalid},
      {"mappingVersion prefix in capitals", [&](json::Value& v) { at(v, "mappingVersion") = upper_prefix; }, kInvalid},
      {"mappingVersion 63 digits", [&](json::Value& v) { at(v, "mappingVersion") = short_version; }, kInvalid},
      {"mappingVersion 65 digits", [&](json::Value& v) { at(v, "mappingVersion") = long_version; }, kInvalid},
      {"mappingVersion without prefix", [](json::Value& v) { at(v, "mappingVersion") = kSha256; }, kInvalid},
      {"mappingVersion null", [](json::Value& v) { at(v, "mappingVersion") = nullptr; }, kInvalid},
      {"ruleVersion upper-case digit", [&](json::Value& v) { at(v, "ruleVersion") = upper_hex; }, kInvalid},
      {"ruleVersion 63 digits", [&](json::Value& v) { at(v, "ruleVersion") = short_version; }, kInvalid},
      {"engineVersion with a space", [](json::Value& v) { at(v, "engineVersion") = "1.2 beta"; }, kInvalid},
      {"engineVersion 65 bytes", [](json::Value& v) { at(v, "engineVersion") = bytes(65, '1'); }, kInvalid},
      {"engineVersion 64 bytes", [](json::Value& v) { at(v, "engineVersion") = bytes(64, '1'); }, kPass},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so a change made by one row cannot reach the next.
    json::Value value = manifest_value();
    c.mutate(value);
    EXPECT_EQ(code_of(check_manifest_shape(value)), c.expected);
  }
}

TEST(ManifestShapeTest, EarlierStepDecidesTheCode) {
  // Every row here holds two faults that give different codes, and the expected code shows which
  // check comes first.
  const std::vector<ShapeCase> cases = {
      {"unknown before a huge version",
       [](json::Value& v) {
         // The huge version alone would give OutOfRange; names are checked before any value is
         // read.
         at(v, "extra") = nullptr;
         at(v, "version") = json::Value::unsigned_integer(9007199254740992ULL);
       },
       kUnknown},
      {"unknown before missing",
       [](json::Value& v) {
         // An unknown name is reported ahead of a missing one.
         at(v, "extra") = nullptr;
         erase(v, "engineVersion");
       },
       kUnknown},
      {"missing member before a huge version",
       [](json::Value& v) {
         // Although engineVersion is missing and version is present, the missing member wins:
         // presence is settled for the whole object before version is judged.
         erase(v, "engineVersion");
         at(v, "version") = json::Value::unsigned_integer(9007199254740992ULL);
       },
       kInvalid},
      {"version before runId",
       [](json::Value& v) {
         // Both members are present but bad, so the order of the value checks shows: version, then
         // runId.
         at(v, "version") = json::Value::unsigned_integer(9007199254740992ULL);
         at(v, "runId") = "";
       },
       ContractError::OutOfRange},
      {"window before digests",
       [](json::Value& v) {
         // February 30 gives InvalidDate before the empty digest list can give InvalidContract.
         set_window(v, "2024-02-30", "2024-03-01");
         at(v, "inputDigests") = json::Array{};
       },
       ContractError::InvalidDate},
      {"reversed window before mappingVersion",
       [](json::Value& v) {
         // The window's order is checked before mappingVersion, which here has its prefix but no
         // digits.
         set_window(v, "2024-03-02", "2024-03-01");
         at(v, "mappingVersion") = "sha256:";
       },
       ContractError::InvalidWindow},
      {"both window members strings before any date",
       [](json::Value& v) {
         // Month 13 would give InvalidDate, but the number in to is found first: both ends must be
         // strings before either is read as a date. The next row goes one step further, with an
         // impossible from that is also later than to, and the date fault wins.
         at(at(v, "window"), "from") = "2024-13-01";
         at(at(v, "window"), "to") = json::Value::unsigned_integer(1);
       },
       kInvalid},
      {"dates before their order", [](json::Value& v) { set_window(v, "2024-02-30", "2024-01-01"); },
       ContractError::InvalidDate},
      {"unknown in window before its missing member",
       [](json::Value& v) {
         // The rule that unknown names come before missing ones holds inside the window too, where
         // To does not count as to.
         erase(at(v, "window"), "to");
         at(at(v, "window"), "To") = "2024-03-31";
       },
       kUnknown},
      {"digest member check before the order",
       [](json::Value& v) {
         // The second digest is both out of order and carries an extra member; its own members are
         // checked before its place in the list.
         at(v, "inputDigests") = digests({digest_value("src-2", "a"), digest_value("src-1", "a")});
         at(item(at(v, "inputDigests"), 1), "extra") = nullptr;
       },
       kUnknown},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value value = manifest_value();
    c.mutate(value);
    EXPECT_EQ(code_of(check_manifest_shape(value)), c.expected);
  }
}

TEST(ParseRunManifestTest, ReadsTheRecordAfterTheShapeCheck) {
  // Comparing the result directly with a record also proves success, since a result holding an
  // error never equals one.
  EXPECT_EQ(parse_run_manifest(manifest_value()), run_manifest());

  json::Value without_window = manifest_value();
  at(without_window, "window") = nullptr;
  // The floating 1.0 accepted by the shape check must end up as the same integer version that the
  // fixture record holds.
  at(without_window, "version") = json::Value::floating(1.0);
  RunManifest expected = run_manifest();
  // A null window in JSON becomes an empty optional in the record.
  expected.window = std::nullopt;
  EXPECT_EQ(parse_run_manifest(std::move(without_window)), expected);

  json::Value bad = manifest_value();
  at(bad, "version") = "1";
  // The parser reports the shape fault itself, so callers need not run the shape check beforehand.
  EXPECT_EQ(code_of(parse_run_manifest(std::move(bad))), kInvalid);
}

TEST(ParseRunManifestTest, ReadsFromJsonText) {
  // The adjacent raw literals are joined before the first plus, which then has a std::string on
  // its right. The version is written as 1.0 to take a floating number through the text reader as
  // well.
  const std::string text = R"({"version":1.0,"runId":"r","root":"12ABC345","window":null,"inputDigests":[)"
                           R"({"sourceId":"a","fileId":"f","sha256":")" +
                           std::string(kSha256) + R"("}],"mappingVersion":")" + std::string(kVersionText) +
                           R"(","ruleVersion":")" + std::string(kVersionText) + R"(","engineVersion":"0.1.0"})";
  auto manifest = parse_run_manifest(parse(text));
  ASSERT_TRUE(manifest.has_value()) << to_text(manifest.error());
  EXPECT_EQ(manifest->version, 1);
  EXPECT_FALSE(manifest->window.has_value());
  // Stops the test on a wrong size, because the next line indexes the first element.
  ASSERT_EQ(manifest->input_digests.size(), 1U);
  EXPECT_EQ(manifest->input_digests[0].file_id, "f");
}

TEST(EntryInWindowTest, OnlyBankEntriesAreBoundToTheWindow) {
  struct Case {
    std::string name;
    std::function<void(Entry&, RunManifest&)> change;
    std::optional<ContractError> expected;
  };
  // Both ends of the window count as inside: March 1 and March 31 pass, while February 29 and
  // April 1 fail. 2024 is a leap year, so February 29 is a real date and fails for the window
  // alone. An entry whose establishment belongs to another root is refused even when its date
  // fits.
  const std::vector<Case> cases = {
      {"bank entry inside", [](Entry&, RunManifest&) {}, kPass},
      {"bank entry on from", [](Entry& e, RunManifest&) { e.date = "2024-03-01"; }, kPass},
      {"bank entry on to", [](Entry& e, RunManifest&) { e.date = "2024-03-31"; }, kPass},
      {"bank entry the day before from", [](Entry& e, RunManifest&) { e.date = "2024-02-29"; },
       ContractError::InvalidWindow},
      {"bank entry the day after to", [](Entry& e, RunManifest&) { e.date = "2024-04-01"; },
       ContractError::InvalidWindow},
      {"erp entry outside",
       [](Entry& e, RunManifest&) {
         // The date lies more than a year before the window, but the limit applies to the Bank
         // role alone.
         e.role = SourceRole::Erp;
         e.date = "2023-01-01";
       },
       kPass},
      {"settlement entry outside",
       [](Entry& e, RunManifest&) {
         e.role = SourceRole::Settlement;
         e.date = "2024-04-01";
       },
       kPass},
      {"bank entry, no window",
       [](Entry& e, RunManifest& m) {
         // Without a window there is no limit, so even a very old bank date passes.
         e.date = "1999-12-31";
         m.window = std::nullopt;
       },
       kPass},
      {"bank entry inside a window of several months",
       [](Entry& e, RunManifest& m) {
         // Dates are held against the whole range, not against the month of either end.
         m.window = RunWindow{"2024-01-01", "2024-12-31"};
         e.date = "2024-08-15";
       },
       kPass},
      {"establishment of another root, inside",
       [](Entry& e, RunManifest&) { e.establishment = std::string(kOtherEstablishment); }, kInvalid},
      {"impossible entry date", [](Entry& e, RunManifest&) { e.date = "2024-02-30"; }, ContractError::InvalidDate},
      {"bad entry amount", [](Entry& e, RunManifest&) { e.cents = "1,00"; }, ContractError::InvalidMoney},
      {"manifest without digests", [](Entry&, RunManifest& m) { m.input_digests.clear(); }, kInvalid},
      {"manifest with a reversed window",
       [](Entry&, RunManifest& m) {
         // This InvalidWindow comes from the manifest's own check, not from the entry's date.
         m.window = RunWindow{"2024-03-31", "2024-03-01"};
       },
       ContractError::InvalidWindow},
      {"manifest version 2", [](Entry&, RunManifest& m) { m.version = 2; }, kInvalid},
      {"entry checked before manifest",
       [](Entry& e, RunManifest& m) {
         // Both arguments are bad; the entry's InvalidDate is reported ahead of the manifest's
         // InvalidContract.
         e.date = "2024-02-30";
         m.input_digests.clear();
       },
       ContractError::InvalidDate},
      {"manifest checked before the window test",
       [](Entry& e, RunManifest& m) {
         // May 1 is outside the window and would give InvalidWindow, but the empty engine version
         // is found first.
         e.date = "2024-05-01";
         m.engine_version = "";
       },
       kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entry entry = bank_entry();
    RunManifest manifest = run_manifest();
    c.change(entry, manifest);
    // The copies are taken after the row's change, so the comparisons below catch just what the
    // check itself might alter.
    const Entry entry_before = entry;
    const RunManifest manifest_before = manifest;
    EXPECT_EQ(code_of(check_entry_in_window(entry, manifest)), c.expected);
    EXPECT_EQ(entry, entry_before);
    EXPECT_EQ(manifest, manifest_before);
  }
}

}  // namespace
}  // namespace ledgrove::contracts
