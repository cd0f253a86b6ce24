/*
 * Decoders turn one database row into a typed value or an error, and these tests pin which rows
 * they accept. Most cases need no tables: literal values are bound to a bare SELECT on a keyed
 * database, pass through the decoder under test and come back as an optional error code, with
 * nullopt for success. Two failures are kept apart throughout: Database for a column of the wrong
 * storage class or range, and CorruptSnapshot for text that was read but does not hold what it
 * must.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sql/rows.hpp"
#include "support/vault_fixtures.hpp"

namespace ledgrove::vault {
namespace {

using P = SqlParameter;

// Depth 2 gives "[[]]" and depth 0 an empty string.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class RowsTest : public ::testing::Test {
 protected:
  // The database stays without tables, since the queries here select literals and parameters.
  void SetUp() override { connection_ = fixtures::open_keyed(dir_ / "rows.db", fixtures::test_key()); }

  // Decodes one row of literal values with `decoder`, answering the outcome's code.
  template <class Decoder>
  std::optional<VaultErrorCode> decode(std::string_view select, std::vector<SqlParameter> values, Decoder decoder) {
    // Wrapping the error in VaultError reduces it to one code, so a table of cases can state its
    // expectation as a single optional value.
    auto result = query_one_row(connection_, select, values, decoder);
    if (result) return std::nullopt;
    return VaultError(std::move(result).error()).code();
  }

  // Declared before the connection, so it is destroyed after it and the directory outlives the
  // open database.
  fixtures::TempDir dir_;
  Connection connection_;
};

TEST_F(RowsTest, JsonColumnsHoldExactlyOneValue) {
  struct Row { std::string text; bool accepted; };
  // The pair at 127 and 128 nested arrays fixes the depth limit from both sides. Space, tab, line
  // feed and carriage return may surround the value, while blanks alone, a second value, a
  // repeated key and a byte-order mark are refused.
  const std::vector<Row> rows = {
      {R"({"a":1})", true},
      {" \t{\"a\":1} \n\r", true},
      {R"({"a":1} x)", false},
      {R"({"a":1}{})", false},
      {"", false},
      {"  \n", false},
      {R"({"a":1,"a":2})", false},
      {nested_arrays(127), true},
      {nested_arrays(128), false},
      {"\xef\xbb\xbf{}", false},
  };
  for (const Row& row : rows) {
    // The nested texts run to 256 characters, so the trace shows just their start.
    SCOPED_TRACE(row.text.substr(0, 40));
    EXPECT_EQ(parse_json_column(row.text).has_value(), row.accepted);
  }
}

TEST_F(RowsTest, EntryRowsParseTheirJsonOrAreCorrupt) {
  const std::string good = fixtures::entry_json(fixtures::entry("e-1", "100"));
  struct Row { const char* label; SqlParameter value; std::optional<VaultErrorCode> code; };
  const std::string with_blanks = good + " \n";
  const std::string with_tail = good + " ;";
  const std::string deep = nested_arrays(128);
  const std::string deep_ok = nested_arrays(127);
  // Cuts the closing brace off the valid entry and puts it back after one more member, so that
  // member is the sole difference from a text that decodes.
  const std::string extra_member = good.substr(0, good.size() - 1) + ",\"extra\":1}";
  // NULL and the integer fail at the column read, before any JSON is parsed, hence Database. The
  // 127 arrays parse as JSON and fail at the entry's own shape, hence CorruptSnapshot.
  const std::vector<Row> rows = {
      {"valid", P::text(good), std::nullopt},
      {"blank and line feed after", P::text(with_blanks), std::nullopt},
      {"another character after", P::text(with_tail), VaultErrorCode::CorruptSnapshot},
      {"128 nested arrays", P::text(deep), VaultErrorCode::CorruptSnapshot},
      {"127 nested arrays: JSON, but not an entry", P::text(deep_ok), VaultErrorCode::CorruptSnapshot},
      {"unknown member", P::text(extra_member), VaultErrorCode::CorruptSnapshot},
      {"NULL", P::null(), VaultErrorCode::Database},
      {"an integer", P::integer(7), VaultErrorCode::Database},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(decode("SELECT ?1", {row.value}, decode_entry_row), row.code);
  }
  // The table proves that a valid row decodes; this proves that its fields arrive unchanged.
  auto entry = query_one_row(connection_, "SELECT ?1", {P::text(good)}, decode_entry_row);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(*entry, fixtures::entry("e-1", "100"));
}

TEST_F(RowsTest, FixedWordsAndUnsignedColumnsAreCheckedExactly) {
  struct Row { const char* label; std::string select; std::vector<SqlParameter> values; std::optional<VaultErrorCode> code; };
  // Takes a whole parameter instead of a number, so that a case can put text where the sequence
  // belongs.
  const auto outbox = [](SqlParameter sequence) { return std::vector<SqlParameter>{P::text("ev-1"), P::text("run-started"), sequence}; };
  const auto source = [](std::string_view role) {
    return std::vector<SqlParameter>{P::text("src-1"), P::text(role), P::text("r"), P::text("e"),
                                     P::text("a"), P::text("BRL"), P::text("m")};
  };
  const auto history = [](std::int64_t revision, std::int64_t ordinal, std::string_view action) {
    return std::vector<SqlParameter>{P::integer(revision), P::integer(ordinal), P::text("s"), P::text("actor"),
                                     P::text(action)};
  };
  const std::string three = "SELECT ?1, ?2, ?3";
  const std::string five = "SELECT ?1, ?2, ?3, ?4, ?5";
  const std::string seven = "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7";
  // An ordinal must fit 32 unsigned bits: 4294967295 passes, and 4294967296, one more, is refused
  // rather than wrapped to 0. Words match by exact case and length, and the text "5" is not
  // converted to a number.
  std::vector<Row> rows = {
      {"outbox sequence 0", three, outbox(P::integer(0)), std::nullopt},
      {"outbox sequence -1", three, outbox(P::integer(-1)), VaultErrorCode::Database},
      {"outbox sequence stored as text", three, outbox(P::text("abc")), VaultErrorCode::Database},
      {"outbox sequence stored as digits", three, outbox(P::text("5")), VaultErrorCode::Database},
      {"role bank", seven, source("bank"), std::nullopt},
      {"role Bank", seven, source("Bank"), VaultErrorCode::Database},
      {"role with a blank", seven, source("bank "), VaultErrorCode::Database},
      {"history ordinal 4294967295", five, history(1, 4294967295, "undo"), std::nullopt},
      {"history ordinal 4294967296", five, history(1, 4294967296, "undo"), VaultErrorCode::Database},
      {"history ordinal -1", five, history(1, -1, "accept"), VaultErrorCode::Database},
      {"history revision -1", five, history(-1, 0, "accept"), VaultErrorCode::Database},
      {"history action Accept", five, history(1, 0, "Accept"), VaultErrorCode::Database},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The number of values picks the decoder. A case with any other count would run none, leave
    // this empty and so pass whenever success is expected; a new row shape needs its own branch
    // below.
    std::optional<VaultErrorCode> got;
    if (row.values.size() == 3) got = decode(row.select, row.values, decode_outbox_row);
    if (row.values.size() == 7) got = decode(row.select, row.values, decode_source_row);
    if (row.values.size() == 5) got = decode(row.select, row.values, decode_history_row);
    EXPECT_EQ(got, row.code);
  }

  // Reading back the role and the last of the seven columns shows that the values land in their
  // own fields.
  auto source_row = query_one_row(connection_, seven, source("settlement"), decode_source_row);
  ASSERT_TRUE(source_row.has_value());
  EXPECT_EQ(source_row->role, contracts::SourceRole::Settlement);
  EXPECT_EQ(source_row->layout_mapping_version, "m");
  auto history_row = query_one_row(connection_, five, history(3, 2, "reject"), decode_history_row);
  ASSERT_TRUE(history_row.has_value());
  EXPECT_EQ(*history_row, (FinancialHistoryEvent{3, 2, "s", "actor", ReviewAction::Reject}));
  // A negative number in a checkpoint's first column is refused like the unsigned columns above.
  EXPECT_EQ(decode("SELECT -1, 'label'", {}, decode_checkpoint_row), VaultErrorCode::Database);
}

TEST_F(RowsTest, AllocationRowsMustMatchTheirColumnsAndTheEntryAsked) {
  const std::string json = fixtures::allocation_json(fixtures::allocation("e-1", "e-2", "100"));
  struct Row { const char* label; std::string left; std::string right; std::string json; std::string asked;
               std::optional<VaultErrorCode> code; };
  // The JSON names e-1 on the left and e-2 on the right. The columns must agree with it side by
  // side, so swapping them fails although both ids are still present, and the entry asked for must
  // be one of the two.
  const std::vector<Row> rows = {
      {"asked on the left", "e-1", "e-2", json, "e-1", std::nullopt},
      {"asked on the right", "e-1", "e-2", json, "e-2", std::nullopt},
      {"asked for neither", "e-1", "e-2", json, "e-3", VaultErrorCode::CorruptSnapshot},
      {"json names other entries", "e-1", "e-3", json, "e-1", VaultErrorCode::CorruptSnapshot},
      {"columns swapped", "e-2", "e-1", json, "e-1", VaultErrorCode::CorruptSnapshot},
      {"not an allocation", "e-1", "e-2", R"({"stage":"erp-bank"})", "e-1", VaultErrorCode::CorruptSnapshot},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The lambda supplies the asked entry as the decoder's second argument. Its parameter is
    // written vault::Row because the local struct Row hides that name here.
    EXPECT_EQ(decode("SELECT ?1, ?2, ?3", {P::text(row.left), P::text(row.right), P::text(row.json)},
                     [&](const vault::Row& r) { return decode_allocation_row(r, row.asked); }),
              row.code);
  }
}

TEST_F(RowsTest, RunListRowsKeepTheirRunIdEvenWhenTheManifestDiffers) {
  // The two ids differ on purpose: the decoder passes both on without comparing them, so a caller
  // that needs them equal has to check that itself.
  auto item = query_one_row(connection_, "SELECT ?1, ?2",
                            {P::text("run-a"), P::text(fixtures::manifest_json("run-b"))}, decode_run_list_row);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->run_id, "run-a");
  EXPECT_EQ(item->manifest.run_id, "run-b");
  // An empty object is valid JSON but no manifest.
  EXPECT_EQ(decode("SELECT ?1, ?2", {P::text("run-a"), P::text("{}")}, decode_run_list_row),
            VaultErrorCode::CorruptSnapshot);

  auto mapping = query_one_row(connection_, "SELECT 'm-1', 'v-1'", {}, decode_mapping_row);
  ASSERT_TRUE(mapping.has_value());
  EXPECT_EQ(*mapping, (MappingVersion{"m-1", "v-1"}));
  auto managed = query_one_row(connection_, "SELECT 's', 'f', 'a/b.csv', 'h'", {}, decode_managed_input_row);
  ASSERT_TRUE(managed.has_value());
  EXPECT_EQ(*managed, (ManagedInput{"s", "f", "a/b.csv", "h"}));
  // One NULL among otherwise good columns fails the whole row.
  EXPECT_EQ(decode("SELECT 's', 'f', NULL, 'h'", {}, decode_managed_input_row), VaultErrorCode::Database);
}

TEST_F(RowsTest, ProjectionsAreRevalidatedThroughTheContracts) {
  // Starts from a page that passes, so that the single change made further down is what the second
  // check refuses.
  contracts::LocalReadProjection page;
  page.run_id = "run-1";
  contracts::LocalReadRow row;
  row.entry = fixtures::entry("e-1", "100");
  row.residual_cents = "100";
  row.state = contracts::LocalReadState::Pending;
  page.rows.push_back(row);
  auto checked = revalidate_projection(page);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(*checked, page);

  // A negative zero is not an accepted way to write the amount.
  page.rows.front().residual_cents = "-0";
  EXPECT_EQ(fixtures::code_of(revalidate_projection(page)), VaultErrorCode::CorruptSnapshot);
}

}  // namespace
}  // namespace ledgrove::vault
