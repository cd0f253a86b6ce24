/*
 * Checks index_run_entries, which turns a run's entries into an index keyed by entry id or gives
 * back an error. Each test builds entries with the fixture's make_entry, hands them over with a
 * manifest and a cancel token, and compares the text from code_of, where "ok" stands for success.
 * Between them the tests cover the rules an entry must meet, the date window, the order of the
 * index and the point at which cancelling is noticed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "matching/passes.hpp"
#include "matching_fixture.hpp"

namespace ledgrove::engine {
namespace {

using namespace testing;

TEST(IndexRunEntriesTest, EachBrokenEntryHasOneCode) {
  struct Case {
    const char* name;
    // Held as a callable so that each row builds its own list when the loop reaches it. The rows
    // capture by reference, so what they use, such as `one`, must outlive the table.
    std::function<std::vector<Entry>()> entries;
    std::string expected;
  };
  const auto one = [](Entry e) { return std::vector<Entry>{std::move(e)}; };
  const std::vector<Case> cases = {
      {"valid sales entry with a fee and a reversal",
       [&] { return one(with_components(make_entry("S1", SourceRole::Sales, "100", "R"), {fee("-2"), reversal("-100")})); },
       "ok"},
      {"zero and negative amounts are accepted",
       [&] {
         return std::vector<Entry>{make_entry("E1", SourceRole::Erp, "0", std::nullopt),
                                   make_entry("E2", SourceRole::Erp, "-5", std::nullopt)};
       },
       "ok"},
      {"same id twice, equal in every field",
       [&] {
         // Equal copies are not merged: the second entry with an id is refused even when no field
         // differs.
         Entry e = make_entry("E1", SourceRole::Erp, "1", std::nullopt);
         return std::vector<Entry>{e, e};
       },
       "InvalidInput"},
      {"same id twice, different roles",
       [&] {
         // Ids are unique over the whole run, not per source role, since the index has the id
         // alone as its key.
         return std::vector<Entry>{make_entry("X", SourceRole::Erp, "1", std::nullopt),
                                   make_entry("X", SourceRole::Bank, "1", std::nullopt)};
       },
       "InvalidInput"},
      {"origin file not among the digests",
       [&] {
         // Source id and file id must match a digest as a pair. This row breaks the file half, and
         // the next one the source half.
         Entry e = make_entry("E1", SourceRole::Erp, "1", std::nullopt);
         e.origin.file_id = "other-file";
         return one(e);
       },
       "InvalidInput"},
      {"origin source not among the digests",
       [&] {
         Entry e = make_entry("E1", SourceRole::Erp, "1", std::nullopt);
         e.origin.source_id = "sales";  // the pair (sales, erp-file) is not a digest
         return one(e);
       },
       "InvalidInput"},
      {"component origin not among the digests",
       [&] {
         // A component carries an origin of its own, checked apart from the one of the entry that
         // holds it.
         EntryComponent c = fee("-1");
         c.origin.file_id = "elsewhere";
         return one(with_components(make_entry("S1", SourceRole::Sales, "10", "R"), {c}));
       },
       "InvalidInput"},
      {"settlement with a component",
       [&] { return one(with_components(make_entry("T1", SourceRole::Settlement, "10", "R"), {fee("-1")})); },
       "InvalidInput"},
      {"bank line with a component",
       [&] { return one(with_components(make_entry("B1", SourceRole::Bank, "10", "R"), {fee("-1")})); },
       "InvalidInput"},
      {"ERP entry with a component",
       [&] { return one(with_components(make_entry("E1", SourceRole::Erp, "10", "R"), {fee("-1")})); },
       "InvalidInput"},
      {"sales component of zero",
       [&] { return one(with_components(make_entry("S1", SourceRole::Sales, "10", "R"), {fee("0")})); },
       "InvalidInput"},
      {"sales component positive",
       [&] { return one(with_components(make_entry("S1", SourceRole::Sales, "10", "R"), {reversal("3")})); },
       "InvalidInput"},
      {"sales component cents malformed",
       [&] { return one(with_components(make_entry("S1", SourceRole::Sales, "10", "R"), {fee("-1,5")})); },
       "InvalidMoney"},
      {"entry cents -0", [&] { return one(make_entry("E1", SourceRole::Erp, "-0", std::nullopt)); }, "InvalidMoney"},
      {"entry of another company root",
       [&] {
         // Both fields change together, and the establishment still begins with the root, so the
         // two agree with each other and the row differs from the run's company alone.
         Entry e = make_entry("E1", SourceRole::Erp, "1", std::nullopt);
         e.root = "11222333";
         e.establishment = "11222333000181";
         return one(e);
       },
       "InvalidInput"},
      {"entry date not a date",
       [&] { return one(make_entry("E1", SourceRole::Erp, "1", std::nullopt, "2024-02-30")); }, "InvalidDate"},
      {"first bad entry decides",
       [&] {
         // The second entry repeats an id (InvalidInput) and the third has malformed cents
         // (InvalidMoney). Getting InvalidInput shows that the earliest bad entry in input order
         // names the error.
         Entry dup = make_entry("E1", SourceRole::Erp, "1", std::nullopt);
         return std::vector<Entry>{dup, dup, make_entry("E9", SourceRole::Erp, "bad", std::nullopt)};
       },
       "InvalidInput"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of(index_run_entries(make_manifest(), c.entries(), new_cancel_token())), c.expected);
  }
}

// The window includes both its ends: 2024-03-01 and 2024-03-31 pass, while 2024-02-29 and
// 2024-04-01 are refused. ERP and settlement dates may lie far outside it.
TEST(IndexRunEntriesTest, WindowBindsOnlyBankLines) {
  const auto windowed = make_manifest(contracts::RunWindow{"2024-03-01", "2024-03-31"});
  struct Case {
    const char* name;
    SourceRole role;
    const char* date;
    bool windowed;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"bank on the first day", SourceRole::Bank, "2024-03-01", true, "ok"},
      {"bank on the last day", SourceRole::Bank, "2024-03-31", true, "ok"},
      {"bank a day before", SourceRole::Bank, "2024-02-29", true, "InvalidWindow"},
      {"bank a day after", SourceRole::Bank, "2024-04-01", true, "InvalidWindow"},
      {"bank without a window", SourceRole::Bank, "1999-01-01", false, "ok"},
      {"ERP outside the window", SourceRole::Erp, "2024-05-10", true, "ok"},
      {"settlement outside the window", SourceRole::Settlement, "2023-01-01", true, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Entry> entries{make_entry("X1", c.role, "10", std::nullopt, c.date)};
    EXPECT_EQ(code_of(index_run_entries(c.windowed ? windowed : make_manifest(), entries, new_cancel_token())),
              c.expected);
  }
}

// Ids compare as bytes, not as numbers or without regard to case: "E10" comes before "E2" because
// '1' is below '2', and "e1" comes last because capitals precede small letters.
TEST(IndexRunEntriesTest, IndexIsInByteOrderWhateverTheInputOrder) {
  const std::vector<Entry> entries{make_entry("e1", SourceRole::Erp, "1", std::nullopt),
                                   make_entry("E2", SourceRole::Erp, "1", std::nullopt),
                                   make_entry("E10", SourceRole::Erp, "1", std::nullopt)};
  auto index = index_run_entries(make_manifest(), entries, new_cancel_token());
  // Stops here on an error, since the loop below dereferences the index.
  ASSERT_TRUE(index);
  std::vector<std::string> ids;
  for (const auto& [id, entry] : *index) {
    ids.push_back(id);
    EXPECT_EQ(entry.id, id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"E10", "E2", "e1"}));
}

TEST(IndexRunEntriesTest, PollsBeforeEveryEntry) {
  CancelToken token = new_cancel_token();
  token.cancel();
  // Even an empty entry list is fine, but any entry meets the poll first.
  EXPECT_EQ(code_of(index_run_entries(make_manifest(), {}, token)), "ok");
  // The cents "bad" would give InvalidMoney if the entry were looked at, so Cancelled proves that
  // the poll comes before the entry's own checks.
  const std::vector<Entry> broken{make_entry("E1", SourceRole::Erp, "bad", std::nullopt)};
  EXPECT_EQ(code_of(index_run_entries(make_manifest(), broken, token)), "Cancelled");
}

}  // namespace
}  // namespace ledgrove::engine
