/*
 * Pins the JSON wire format of run events and of their acknowledgements: the exact text written,
 * the spellings accepted, and the error code for each kind of refusal. The tests are tables of
 * rows, run in a loop that names the current row on failure. Events are built by one helper that
 * checks nothing, then go through the encoder, the check, the parser or the value tree. Many rows
 * carry two faults at once, so the expected code shows which check runs first. Changing the order
 * of the checks therefore breaks rows even when each check is still right.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/run_events.hpp"

namespace ledgrove::contracts {
namespace {

// 64 lower-case hex digits, the form accepted for a completed event. Dropping the first with
// substr(1) leaves 63 and is refused.
constexpr std::string_view kCommitment = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The same 64 digits in capitals, so a refusal can come only from the letter case and not from
// length or content.
constexpr std::string_view kUpperCommitment = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
// Members stand in alphabetical order with no spaces, and an absent commitment is written as null,
// not left out. Several tables pad this text or compare against it, so its 82 bytes matter.
constexpr std::string_view kStarted = R"({"generation":3,"kind":"started","resultCommitment":null,"sequence":7,"version":1})";
// One more than 9007199254740991, the largest generation or sequence accepted, so it is the
// smallest value that gives OutOfRange.
constexpr std::uint64_t k2Pow53 = 9007199254740992ULL;

// Fills in an event without checking anything, so tables can hold combinations that the encoder
// must refuse. Passing {} for the commitment means none, which lets a row go on to set the
// version.
RunEvent event(std::uint64_t generation, std::uint64_t sequence, RunEventKind kind,
               std::optional<std::string_view> commitment = std::nullopt, std::uint8_t version = 1) {
  RunEvent e;
  e.version = version;
  e.generation = generation;
  e.sequence = sequence;
  e.kind = kind;
  if (commitment) e.result_commitment = std::string(*commitment);
  return e;
}

TEST(RunEventEncodeTest, WritesTheCanonicalWireText) {
  // Exact text and size are both pinned, then the text is parsed back to show that nothing was
  // lost on the way.
  auto text = encode_run_event(event(3, 7, RunEventKind::Started));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kStarted);
  EXPECT_EQ(text->size(), 82u);
  EXPECT_EQ(parse_run_event(*text), event(3, 7, RunEventKind::Started));

  // Both numbers are at their upper limit and the commitment is present. Against the 82 bytes
  // above, that adds 15 digits twice, 2 letters for "completed" over "started", and 62 for a
  // quoted 64-digit commitment in place of null: 82 + 30 + 2 + 62 = 176.
  auto longest = encode_run_event(event(9007199254740991ULL, 9007199254740991ULL, RunEventKind::Completed, kCommitment));
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(*longest, R"({"generation":9007199254740991,"kind":"completed","resultCommitment":")" +
                          std::string(kCommitment) + R"(","sequence":9007199254740991,"version":1})");
  EXPECT_EQ(longest->size(), 176u);
}

// Fixes the order version, generation, sequence, commitment for events already in memory. The
// encoder and the separate check must give the same code for each row.
TEST(RunEventEncodeTest, ChecksComeFirstInTheirOrder) {
  struct Row { std::string_view name; RunEvent event; ContractError code; };
  // A row with two faults proves an order only when the faults have different codes. Version 2
  // with generation 2^53 must give InvalidContract, since judging the generation first would give
  // OutOfRange. In the last row the sequence gives OutOfRange before the stray commitment could
  // give InvalidContract.
  const std::vector<Row> rows = {
      {"version 2 before a huge generation", event(k2Pow53, 0, RunEventKind::Started, {}, 2),
       ContractError::InvalidContract},
      {"huge generation", event(k2Pow53, 0, RunEventKind::Started), ContractError::OutOfRange},
      {"huge sequence", event(1, k2Pow53, RunEventKind::Started), ContractError::OutOfRange},
      {"generation 0 before a huge sequence", event(0, k2Pow53, RunEventKind::Started), ContractError::InvalidContract},
      {"completed without commitment", event(1, 0, RunEventKind::Completed), ContractError::InvalidContract},
      {"completed, upper-case commitment", event(1, 0, RunEventKind::Completed, kUpperCommitment),
       ContractError::InvalidContract},
      {"completed, short commitment", event(1, 0, RunEventKind::Completed, kCommitment.substr(1)),
       ContractError::InvalidContract},
      {"stopped with commitment", event(1, 0, RunEventKind::Stopped, kCommitment), ContractError::InvalidContract},
      {"huge sequence before a stray commitment", event(1, k2Pow53, RunEventKind::Stopped, kCommitment),
       ContractError::OutOfRange},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto text = encode_run_event(row.event);
    // Stops the test here if the event was accepted, because the next line reads an error that
    // would not be there.
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), row.code);
    // Hands over a copy, as the rows are const and the event is still needed for the table. On
    // success the check gives the event back, which the comparison after the loop relies on.
    auto checked = check_run_event(RunEvent(row.event));
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), row.code);
  }
  const RunEvent completed = event(2, 0, RunEventKind::Completed, kCommitment);
  EXPECT_EQ(check_run_event(RunEvent(completed)), completed);
  auto text = encode_run_event(completed);
  ASSERT_TRUE(text.has_value());
  // Looks for the commitment together with its quotes and member name, so it must be written as a
  // JSON string under that name.
  EXPECT_NE(text->find(R"("resultCommitment":")" + std::string(kCommitment) + "\""), std::string::npos);
}

// Shows how freely a text may be spelled and still be read as the same event, with the size limit
// included at its accepted end.
TEST(RunEventParseTest, ReadsValidTexts) {
  struct Row { std::string_view name; std::string text; RunEvent expected; };
  // The padded row adds 1024 - 82 = 942 spaces, so the limit counts raw bytes, trailing blanks
  // included. Numbers such as 5.0 and 7e0 pass because their value is whole, and -0 reads as 0. In
  // the repeated-member row the first generation, 0, and the first kind, "zzz", would be refused
  // if they were judged, so only the last values may count.
  const std::vector<Row> rows = {
      {"canonical", std::string(kStarted), event(3, 7, RunEventKind::Started)},
      {"any order and spacing",
       "\r\n { \"version\" : 1 ,\n\t\"sequence\":7, \"resultCommitment\" : null , \"kind\":\"started\",\"generation\":3 } \n",
       event(3, 7, RunEventKind::Started)},
      {"padded to exactly 1024 bytes", std::string(kStarted) + std::string(1024 - kStarted.size(), ' '),
       event(3, 7, RunEventKind::Started)},
      {"integral doubles", R"({"generation":5.0,"kind":"stopped","resultCommitment":null,"sequence":7e0,"version":1.0})",
       event(5, 7, RunEventKind::Stopped)},
      {"sequence 0 and -0", R"({"generation":1,"kind":"stopped","resultCommitment":null,"sequence":-0,"version":1})",
       event(1, 0, RunEventKind::Stopped)},
      {"kind as a one-member object",
       R"({"generation":1,"kind":{"completed":null},"resultCommitment":")" + std::string(kCommitment) +
           R"(","sequence":2,"version":1})",
       event(1, 2, RunEventKind::Completed, kCommitment)},
      // The ordinary reader: a repeated member keeps its last value.
      {"repeated member keeps the last value",
       R"({"generation":0,"kind":"zzz","generation":4,"kind":"stopped","resultCommitment":null,"sequence":1,"version":1})",
       event(4, 1, RunEventKind::Stopped)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_run_event(row.text);
    // Prints the error code when a valid text is refused, which tells which check went wrong
    // without a debugger.
    ASSERT_TRUE(parsed.has_value()) << to_text(parsed.error());
    EXPECT_EQ(*parsed, row.expected);
    // Whatever the spelling, the event comes back as canonical text.
    auto again = encode_run_event(*parsed);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(parse_run_event(*again), *parsed);
    // No blank may survive encoding, whatever spacing the input had. The kinds and commitments
    // used here contain none, so a hit could only be layout.
    EXPECT_EQ(again->find_first_of(" \t\r\n"), std::string::npos);
  }
  // Row 1 is the one with shuffled members and odd spacing, and it must encode to exactly the
  // canonical text. The index depends on the table order, so new rows belong after it.
  EXPECT_EQ(encode_run_event(*parse_run_event(rows[1].text)), std::string(kStarted));
}

// The order shown is size, JSON syntax, the range of generation then sequence, member names, and
// after those the types of the members and missing ones.
TEST(RunEventParseTest, RefusesWithTheCodeOfTheFirstFailingStep) {
  struct Row { std::string_view name; std::string text; ContractError code; };
  // An owned string, because the raw literals in the table are joined to it with +.
  const std::string commitment = std::string(kCommitment);
  // The 1025 bytes of 0xFF give OutOfRange, so size is judged before the bytes are decoded. A
  // sequence of -1 beside "zzz" gives InvalidContract, so numbers come before names, yet a
  // generation of "3" beside "zzz" gives UnknownField, so a wrong type waits until after them.
  // "Kind" is both an unknown name and a missing "kind", and the unknown name wins. Version 2^53
  // gives InvalidContract, as the early range check covers just the generation and the sequence.
  const std::vector<Row> rows = {
      {"1025 bytes of valid JSON", std::string(kStarted) + std::string(1025 - kStarted.size(), ' '),
       ContractError::OutOfRange},
      {"1025 bytes of garbage", std::string(1025, '\xFF'), ContractError::OutOfRange},
      {"not JSON", "{generation:3}", ContractError::InvalidContract},
      {"not UTF-8", "{\"kind\":\"\xC0\xAF\"}", ContractError::InvalidContract},
      {"trailing characters", std::string(kStarted) + " x", ContractError::InvalidContract},
      {"empty text", "", ContractError::InvalidContract},
      {"an array", "[1,3,7,\"started\",null]", ContractError::InvalidContract},
      {"null", "null", ContractError::InvalidContract},
      {"empty object", "{}", ContractError::InvalidContract},
      {"resultCommitment left out", R"({"generation":3,"kind":"started","sequence":7,"version":1})",
       ContractError::InvalidContract},
      {"generation 0", R"({"generation":0,"kind":"started","resultCommitment":null,"sequence":7,"version":1})",
       ContractError::InvalidContract},
      {"generation 5.5", R"({"generation":5.5,"kind":"started","resultCommitment":null,"sequence":7,"version":1})",
       ContractError::InvalidContract},
      {"generation 2^53",
       R"({"generation":9007199254740992,"kind":"started","resultCommitment":null,"sequence":7,"version":1})",
       ContractError::OutOfRange},
      {"generation 2^53 before a bad sequence",
       R"({"generation":9007199254740992,"kind":"started","resultCommitment":null,"sequence":-1,"version":1})",
       ContractError::OutOfRange},
      {"sequence -1 before an unknown member",
       R"({"generation":3,"kind":"started","resultCommitment":null,"sequence":-1,"version":1,"zzz":0})",
       ContractError::InvalidContract},
      {"sequence 2^53 before an unknown member",
       R"({"generation":3,"kind":"started","resultCommitment":null,"sequence":9007199254740992,"version":1,"zzz":0})",
       ContractError::OutOfRange},
      {"unknown member", R"({"generation":3,"kind":"started","resultCommitment":null,"sequence":7,"version":1,"zzz":0})",
       ContractError::UnknownField},
      {"unknown member before a missing one", R"({"generation":3,"Kind":"started","resultCommitment":null,"sequence":7,"version":1})",
       ContractError::UnknownField},
      {"generation as text is judged after the names",
       R"({"generation":"3","kind":"started","resultCommitment":null,"sequence":7,"version":1,"zzz":0})",
       ContractError::UnknownField},
      {"generation as text", R"({"generation":"3","kind":"started","resultCommitment":null,"sequence":7,"version":1})",
       ContractError::InvalidContract},
      {"version 300", R"({"generation":3,"kind":"started","resultCommitment":null,"sequence":7,"version":300})",
       ContractError::InvalidContract},
      {"version 2", R"({"generation":3,"kind":"started","resultCommitment":null,"sequence":7,"version":2})",
       ContractError::InvalidContract},
      {"version 2^53 is the reader's, not the check's",
       R"({"generation":3,"kind":"started","resultCommitment":null,"sequence":7,"version":9007199254740992})",
       ContractError::InvalidContract},
      {"kind Started", R"({"generation":3,"kind":"Started","resultCommitment":null,"sequence":7,"version":1})",
       ContractError::InvalidContract},
      {"kind as an object holding true",
       R"({"generation":3,"kind":{"started":true},"resultCommitment":null,"sequence":7,"version":1})",
       ContractError::InvalidContract},
      {"kind as an empty object", R"({"generation":3,"kind":{},"resultCommitment":null,"sequence":7,"version":1})",
       ContractError::InvalidContract},
      {"commitment as a number", R"({"generation":3,"kind":"completed","resultCommitment":7,"sequence":7,"version":1})",
       ContractError::InvalidContract},
      {"completed without commitment",
       R"({"generation":3,"kind":"completed","resultCommitment":null,"sequence":7,"version":1})",
       ContractError::InvalidContract},
      {"stopped with commitment",
       R"({"generation":3,"kind":"stopped","resultCommitment":")" + commitment + R"(","sequence":7,"version":1})",
       ContractError::InvalidContract},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_run_event(row.text);
    // A text that is accepted ends the test here, under the row's name, before its error is read.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), row.code);
  }
}

// Holds acknowledgements to the same size limit and the same order of number before name as
// events.
TEST(RunEventAcknowledgementTest, ReadsAndRefuses) {
  // An empty code means the text must be accepted, and only then is the sequence compared. The 0
  // in refused rows is a filler.
  struct Row { std::string_view name; std::string text; std::optional<ContractError> code; std::uint64_t sequence; };
  // 38 bytes long, so the two padded rows add 986 and 987 spaces and differ by the one byte that
  // crosses the limit.
  const std::string nine = R"({"acknowledgedSequence":9,"version":1})";
  // Sequence 0 is valid, unlike generation 0 in an event. Version 2 passes when a later version 1
  // replaces it, but is refused when it stands alone. With sequence 2^53 and an extra member
  // together, OutOfRange is reported before UnknownField.
  const std::vector<Row> rows = {
      {"sequence 0", R"({"acknowledgedSequence":0,"version":1})", std::nullopt, 0},
      {"reversed with spaces", " {\"version\" : 1, \"acknowledgedSequence\" : 7.0}\n", std::nullopt, 7},
      {"repeated member keeps the last value", R"({"version":2,"acknowledgedSequence":5,"version":1})", std::nullopt, 5},
      {"padded to 1024 bytes", nine + std::string(1024 - nine.size(), ' '), std::nullopt, 9},
      {"1025 bytes", nine + std::string(1025 - nine.size(), ' '),
       ContractError::OutOfRange, 0},
      {"version 2", R"({"acknowledgedSequence":7,"version":2})", ContractError::InvalidContract, 0},
      {"version 300", R"({"acknowledgedSequence":7,"version":300})", ContractError::InvalidContract, 0},
      {"extra member", R"({"acknowledgedSequence":7,"at":"x","version":1})", ContractError::UnknownField, 0},
      {"sequence 2^53 before an extra member", R"({"acknowledgedSequence":9007199254740992,"at":1,"version":1})",
       ContractError::OutOfRange, 0},
      {"sequence -1", R"({"acknowledgedSequence":-1,"version":1})", ContractError::InvalidContract, 0},
      {"sequence as text", R"({"acknowledgedSequence":"7","version":1})", ContractError::InvalidContract, 0},
      {"sequence missing", R"({"version":1})", ContractError::InvalidContract, 0},
      {"version missing", R"({"acknowledgedSequence":7})", ContractError::InvalidContract, 0},
      {"an array", "[1,7]", ContractError::InvalidContract, 0},
      {"null", "null", ContractError::InvalidContract, 0},
      {"empty object", "{}", ContractError::InvalidContract, 0},
      {"not JSON", "{\"version\":1,", ContractError::InvalidContract, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_run_event_acknowledgement(row.text);
    // Splits the table into refused and accepted rows, since a result holds either a code or an
    // acknowledgement.
    if (row.code) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), *row.code);
    } else {
      ASSERT_TRUE(parsed.has_value()) << to_text(parsed.error());
      EXPECT_EQ(parsed->version, 1);
      EXPECT_EQ(parsed->acknowledged_sequence, row.sequence);
    }
  }
}

// Covers the step between an event and its text: building the JSON tree and reading an event back
// from one.
TEST(RunEventValueTest, TreeHoldsAllFiveMembers) {
  const json::Value value = run_event_to_value(event(3, 7, RunEventKind::Started));
  ASSERT_TRUE(value.is_object());
  // Five members even without a commitment, so the tree matches the wire text, where the member is
  // null and not absent.
  EXPECT_EQ(value.if_object()->size(), 5u);
  EXPECT_EQ(*value.find("generation"), json::Value::unsigned_integer(3));
  EXPECT_EQ(*value.find("sequence"), json::Value::unsigned_integer(7));
  EXPECT_EQ(*value.find("version"), json::Value::unsigned_integer(1));
  EXPECT_EQ(*value.find("kind"), json::Value("started"));
  EXPECT_TRUE(value.find("resultCommitment")->is_null());
  // The tree keeps values the checks would refuse; only the encoder checks.
  const json::Value huge = run_event_to_value(event(18446744073709551615ULL, 0, RunEventKind::Completed, kCommitment));
  // This is 2^64 - 1, the largest 64-bit value. It must come through digit for digit, which a
  // double could not do.
  EXPECT_EQ(*huge.find("generation"), json::Value::unsigned_integer(18446744073709551615ULL));
  EXPECT_EQ(*huge.find("resultCommitment"), json::Value(kCommitment));
  // Reading the same tree back does apply the limits: 2^64 - 1 is above 2^53 - 1, so the event
  // that was built without complaint is refused here.
  EXPECT_EQ(run_event_from_value(json::Value(huge)).error(), ContractError::OutOfRange);
  EXPECT_EQ(run_event_from_value(run_event_to_value(event(3, 7, RunEventKind::Started))),
            event(3, 7, RunEventKind::Started));
}

}  // namespace
}  // namespace ledgrove::contracts
