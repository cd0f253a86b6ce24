/*
 * Tests the shape check and the parser for a page of local-read rows, and the check for a single
 * row. In the page and row tables each case starts from a fresh valid JSON value, changes it
 * through a mutate function and compares the error code with the expected one, kPass meaning
 * acceptance. Cases that break two members at once pin the order of the checks, because only the
 * first failure is reported. The page-wide allocation limit works differently: its steps share one
 * large page and must run in the listed order. The parser tests compare whole records, including a
 * round trip through the value writer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/contracts/shapes.hpp"
#include "support/contract_fixtures.hpp"

namespace ledgrove::contracts {
namespace {

using namespace fixtures;

constexpr auto kInvalid = ContractError::InvalidContract;
constexpr auto kUnknown = ContractError::UnknownField;

// Returns a reference into the page, so assigning through it replaces the row in place. The page
// needs a rows array with at least one element, and the reference must not be kept once that array
// is replaced.
json::Value& first_row(json::Value& page) { return item(at(page, "rows"), 0); }

// A row holding `count` copies of the valid allocation.
json::Value row_with_allocations(std::size_t count) {
  json::Value row = row_value();
  at(row, "allocations") = repeated(allocation_value(), count);
  return row;
}

// A page whose rows hold the given numbers of allocations.
json::Value page_with(const std::vector<std::size_t>& allocations_per_row) {
  json::Value page = projection_value();
  json::Array rows;
  // One row per number, in order: {2, 0} gives a row with two allocations followed by a row with
  // none.
  for (std::size_t count : allocations_per_row) rows.push_back(row_with_allocations(count));
  at(page, "rows") = json::Value(std::move(rows));
  return page;
}

// An allocation that the shape check would refuse with UNKNOWN_FIELD if it looked at it.
json::Value unknown_allocation() {
  json::Value allocation = allocation_value();
  // at adds the member when the name is absent; that is what turns a valid allocation into one
  // with an extra member.
  at(allocation, "unexpected") = nullptr;
  return allocation;
}

TEST(ProjectionShapeTest, MembersAndTheirRules) {
  // The cursor cases follow unpadded base64url. Two characters carry 12 bits but only one byte, so
  // the low 4 bits of the last character must be zero: B, C, E and I (1, 2, 4, 8) each set one of
  // them and fail, while Q (16) sets none and passes. Five characters fail because a remainder of
  // one character cannot hold a byte. The length limit is tried with 1026 rather than 1025
  // characters, since 1026 leaves a remainder of 2 and is refused for its length alone.
  const std::vector<ShapeCase> cases = {
      {"valid", [](json::Value&) {}, kPass},
      {"no rows, last page",
       [](json::Value& v) {
         at(v, "rows") = json::Array{};
         at(v, "nextCursor") = nullptr;
       },
       kPass},
      {"array", [](json::Value& v) { v = json::Array{}; }, kInvalid},
      {"extra member", [](json::Value& v) { at(v, "total") = json::Value::unsigned_integer(1); }, kUnknown},
      {"runId invalid", [](json::Value& v) { at(v, "runId") = "-run"; }, kInvalid},
      {"rows an object", [](json::Value& v) { at(v, "rows") = json::Object{}; }, kInvalid},
      {"500 rows", [](json::Value& v) { at(v, "rows") = repeated(row_value(), 500); }, kPass},
      {"501 rows", [](json::Value& v) { at(v, "rows") = repeated(row_value(), 501); }, kInvalid},
      // nextCursor
      {"nextCursor missing", [](json::Value& v) { erase(v, "nextCursor"); }, kInvalid},
      {"nextCursor null", [](json::Value& v) { at(v, "nextCursor") = nullptr; }, kPass},
      {"nextCursor empty", [](json::Value& v) { at(v, "nextCursor") = ""; }, kInvalid},
      {"nextCursor of 5 characters", [](json::Value& v) { at(v, "nextCursor") = "AAAAA"; }, kInvalid},
      {"nextCursor with padding", [](json::Value& v) { at(v, "nextCursor") = "AA=="; }, kInvalid},
      {"nextCursor AB (bit 0)", [](json::Value& v) { at(v, "nextCursor") = "AB"; }, kInvalid},
      {"nextCursor AC (bit 1)", [](json::Value& v) { at(v, "nextCursor") = "AC"; }, kInvalid},
      {"nextCursor AE (bit 2)", [](json::Value& v) { at(v, "nextCursor") = "AE"; }, kInvalid},
      {"nextCursor AI (bit 3)", [](json::Value& v) { at(v, "nextCursor") = "AI"; }, kInvalid},
      {"nextCursor AQ", [](json::Value& v) { at(v, "nextCursor") = "AQ"; }, kPass},
      {"nextCursor -_-_", [](json::Value& v) { at(v, "nextCursor") = "-_-_"; }, kPass},
      {"nextCursor 1024 characters", [](json::Value& v) { at(v, "nextCursor") = bytes(1024, 'A'); }, kPass},
      {"nextCursor 1026 characters", [](json::Value& v) { at(v, "nextCursor") = bytes(1026, 'A'); }, kInvalid},
      {"nextCursor a number", [](json::Value& v) { at(v, "nextCursor") = json::Value::unsigned_integer(2); }, kInvalid},
      // rows
      {"row a string", [](json::Value& v) { first_row(v) = "row"; }, kInvalid},
      {"row with an extra member", [](json::Value& v) { at(first_row(v), "rank") = nullptr; }, kUnknown},
      {"row without revision", [](json::Value& v) { erase(first_row(v), "revision"); }, kInvalid},
      {"row revision 2^53",
       [](json::Value& v) { at(first_row(v), "revision") = json::Value::unsigned_integer(9007199254740992ULL); },
       ContractError::OutOfRange},
      {"row revision -1", [](json::Value& v) { at(first_row(v), "revision") = json::Value::integer(-1); }, kInvalid},
      {"row revision 2.0", [](json::Value& v) { at(first_row(v), "revision") = json::Value::floating(2.0); }, kPass},
      {"state Matched", [](json::Value& v) { at(first_row(v), "state") = "Matched"; }, kInvalid},
      {"state partial", [](json::Value& v) { at(first_row(v), "state") = "partial"; }, kPass},
      {"state pending", [](json::Value& v) { at(first_row(v), "state") = "pending"; }, kPass},
      {"state a number", [](json::Value& v) { at(first_row(v), "state") = json::Value::unsigned_integer(0); },
       kInvalid},
      {"residualCents a number",
       [](json::Value& v) { at(first_row(v), "residualCents") = json::Value::unsigned_integer(0); }, kInvalid},
      {"residualCents -0", [](json::Value& v) { at(first_row(v), "residualCents") = "-0"; },
       ContractError::InvalidMoney},
      {"entry dated 30 February", [](json::Value& v) { at(at(first_row(v), "entry"), "date") = "2024-02-30"; },
       ContractError::InvalidDate},
      {"entry with an extra member", [](json::Value& v) { at(at(first_row(v), "entry"), "x") = nullptr; }, kUnknown},
      {"no allocations", [](json::Value& v) { at(first_row(v), "allocations") = json::Array{}; }, kPass},
      {"1024 allocations", [](json::Value& v) { first_row(v) = row_with_allocations(1024); }, kPass},
      {"1025 allocations", [](json::Value& v) { first_row(v) = row_with_allocations(1025); }, kInvalid},
      {"allocations an object", [](json::Value& v) { at(first_row(v), "allocations") = json::Object{}; }, kInvalid},
      {"allocation refused", [](json::Value& v) { item(at(first_row(v), "allocations"), 0) = unknown_allocation(); },
       kUnknown},
      // order of the steps
      {"entry before the allocation limit",
       [](json::Value& v) {
         // 1025 allocations alone would give InvalidContract, so InvalidDate shows that the entry
         // is checked before the row's allocations are counted.
         first_row(v) = row_with_allocations(1025);
         at(at(first_row(v), "entry"), "date") = "2024-02-30";
       },
       ContractError::InvalidDate},
      {"allocations before residualCents",
       [](json::Value& v) {
         // The bad amount alone would give InvalidMoney; UnknownField proves that the allocations
         // are looked at first.
         item(at(first_row(v), "allocations"), 0) = unknown_allocation();
         at(first_row(v), "residualCents") = "-0";
       },
       kUnknown},
      {"residualCents before state",
       [](json::Value& v) {
         // "done" is no known state and would give InvalidContract by itself, so InvalidMoney
         // places residualCents ahead of state.
         at(first_row(v), "residualCents") = "-0";
         at(first_row(v), "state") = "done";
       },
       ContractError::InvalidMoney},
      {"state before revision",
       [](json::Value& v) {
         // The revision alone would give OutOfRange; InvalidContract comes from the state, which
         // is therefore checked earlier.
         at(first_row(v), "state") = "done";
         at(first_row(v), "revision") = json::Value::unsigned_integer(9007199254740992ULL);
       },
       kInvalid},
      {"rows before nextCursor",
       [](json::Value& v) {
         at(at(first_row(v), "entry"), "date") = "2024-02-30";
         at(v, "nextCursor") = "";
       },
       ContractError::InvalidDate},
      {"runId before rows",
       [](json::Value& v) {
         // Completes the order these cases fix: runId, rows, nextCursor for the page, and entry,
         // allocations, residualCents, state, revision inside a row. Reordering the checks changes
         // which code a caller sees for input with several faults.
         at(v, "runId") = "";
         at(at(first_row(v), "entry"), "date") = "2024-02-30";
       },
       kInvalid},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so a change made by one case cannot reach the next.
    json::Value value = projection_value();
    c.mutate(value);
    EXPECT_EQ(code_of(check_projection_shape(value)), c.expected);
  }
}

TEST(ProjectionShapeTest, PageAllocationLimit) {
  // Building 10,000 allocations is the costly part, so the steps below change one page in turn;
  // each step starts from the page the previous one left.
  json::Value page = page_with(std::vector<std::size_t>(10, 1000));
  // Looks the list up again on each call instead of keeping a reference, because a later step
  // appends to rows and may move them. It captures the same page that the loop passes to mutate,
  // which is why several steps ignore their parameter.
  auto allocations_of = [&page](std::size_t row) -> json::Array& {
    return *at(item(at(page, "rows"), row), "allocations").if_array();
  };
  // Shows where the running total is tested. With 1001 allocations in the last row the total is
  // 10,001, and InvalidContract wins over that row's bad first allocation, so the count comes
  // before the row's allocations are inspected. The row's entry still comes before the count, as
  // the InvalidMoney step shows. In the final step the bad allocation in row 3 is found first,
  // since the total has not yet crossed the limit there.
  const std::vector<ShapeCase> steps = {
      {"10,000 over ten rows", [](json::Value&) {}, kPass},
      {"10,000, the last row's first allocation bad",
       [&](json::Value&) { allocations_of(9).front() = unknown_allocation(); }, kUnknown},
      {"one more in the last row, whose first allocation is bad",
       [&](json::Value&) { allocations_of(9).push_back(allocation_value()); }, kInvalid},
      {"one more in the last row", [&](json::Value&) { allocations_of(9).front() = allocation_value(); }, kInvalid},
      {"the crossing row's entry is checked before the count",
       [](json::Value& v) { at(at(item(at(v, "rows"), 9), "entry"), "cents") = "01"; }, ContractError::InvalidMoney},
      {"one more in an extra row, whose allocation is bad",
       [&](json::Value& v) {
         // Undoes the amount broken by the previous step; otherwise InvalidMoney would hide the
         // result wanted here.
         at(at(item(at(v, "rows"), 9), "entry"), "cents") = "-1500";
         // Brings the total back to 10,000, so that the row appended below is the one that crosses
         // the limit.
         allocations_of(9).pop_back();
         json::Value extra = row_value();
         item(at(extra, "allocations"), 0) = unknown_allocation();
         at(v, "rows").if_array()->push_back(std::move(extra));
       },
       kInvalid},
      {"a bad allocation in a row before the crossing one",
       [&](json::Value&) { allocations_of(3).front() = unknown_allocation(); }, kUnknown},
  };
  for (const ShapeCase& step : steps) {
    SCOPED_TRACE(step.name);
    step.mutate(page);
    EXPECT_EQ(code_of(check_projection_shape(page)), step.expected);
  }
}

TEST(ParseProjectionTest, ReadsThePage) {
  LocalReadProjection expected{"run-1", {row()}, "QUFB"};
  EXPECT_EQ(parse_local_read_projection(projection_value()), expected);

  json::Value last_page = projection_value();
  at(last_page, "nextCursor") = nullptr;
  // A null cursor in the JSON becomes an empty optional in the record, which marks the last page.
  expected.next_cursor = std::nullopt;
  EXPECT_EQ(parse_local_read_projection(std::move(last_page)), expected);

  expected.next_cursor = "AAAA";
  expected.rows.push_back(row());
  expected.rows.back().state = LocalReadState::Pending;
  expected.rows.back().allocations.clear();
  // Round trip with two rows, the second pending and without allocations: equality shows that
  // writing and parsing keep the row order, the state and an empty list.
  EXPECT_EQ(parse_local_read_projection(local_read_projection_to_value(expected)), expected);

  json::Value bad = projection_value();
  // State names are case-sensitive: the table above accepts "pending", but the capitalised form is
  // refused.
  at(first_row(bad), "state") = "Pending";
  EXPECT_EQ(code_of(parse_local_read_projection(std::move(bad))), kInvalid);
}

TEST(CheckLocalReadRowTest, HoldsOneRowToThePageRules) {
  const std::vector<ShapeCase> cases = {
      {"valid", [](json::Value&) {}, kPass},
      {"1024 allocations", [](json::Value& v) { v = row_with_allocations(1024); }, kPass},
      {"1025 allocations", [](json::Value& v) { v = row_with_allocations(1025); }, kInvalid},
      {"entry with an invalid date", [](json::Value& v) { at(at(v, "entry"), "date") = "2024-02-30"; },
       ContractError::InvalidDate},
      {"extra member", [](json::Value& v) { at(v, "page") = json::Value::unsigned_integer(1); }, kUnknown},
      {"array", [](json::Value& v) { v = json::Array{row_value()}; }, kInvalid},
      {"revision 2^53", [](json::Value& v) { at(v, "revision") = json::Value::unsigned_integer(9007199254740992ULL); },
       ContractError::OutOfRange},
      {"allocation with an extra member", [](json::Value& v) { item(at(v, "allocations"), 0) = unknown_allocation(); },
       kUnknown},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value value = row_value();
    c.mutate(value);
    // Copied after the mutation, so the comparison below shows that the check leaves its argument
    // unchanged, for refused rows as well as accepted ones.
    const json::Value before = value;
    EXPECT_EQ(code_of(check_local_read_row(value)), c.expected);
    EXPECT_EQ(value, before);
  }

  // On success the check returns the parsed row itself, not just a pass, so it can be compared
  // with the record.
  EXPECT_EQ(check_local_read_row(row_value()), row());
  LocalReadRow partial = row();
  partial.state = LocalReadState::Partial;
  partial.residual_cents = "-700";
  partial.entry.description = "TED";
  EXPECT_EQ(check_local_read_row(local_read_row_to_value(partial)), partial);
}

}  // namespace
}  // namespace ledgrove::contracts
