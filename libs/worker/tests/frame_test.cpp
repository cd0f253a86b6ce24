// The request side of a session, frame by frame: every check, its order and every budget.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "session.hpp"
#include "support/worker_fixtures.hpp"

namespace ledgrove::worker {
namespace {

using namespace testing;
using contracts::SourceRole;

// What a frame came to, as one comparable text: "reply:started", "none" or the session code.
std::string outcome_text(const FrameOutcome& outcome) {
  switch (outcome.kind) {
    case OutcomeKind::NoReply: return "none";
    case OutcomeKind::Refused: return std::string(to_text(outcome.code));
    case OutcomeKind::Reply:
      switch (outcome.reply_kind) {
        case ReplyKind::Started: return "reply:started";
        case ReplyKind::Executing: return "reply:executing";
        case ReplyKind::Cancelled: return "reply:cancelled";
      }
  }
  // Reached only by a value outside the enumerators; no row expects this text, so such an outcome
  // fails its comparison.
  return "?";
}

// Feeds `before` (each must be taken) and answers what the last line came to.
std::string after(SessionState& state, const std::vector<std::string>& before, const std::string& line) {
  // The same state goes through all lines, so each one is judged against what the earlier ones
  // left behind. A refused setup line marks the test as failed but does not stop it; the message
  // names the line, which tells a broken setup from a wrong last outcome.
  for (const std::string& earlier : before) {
    const FrameOutcome outcome = parse_frame(state, earlier);
    EXPECT_NE(outcome.kind, OutcomeKind::Refused) << "setup line refused (" << outcome_text(outcome) << "): " << earlier;
  }
  return outcome_text(parse_frame(state, line));
}

// Members are taken as raw text and not checked, so a row can leave one out, repeat one or give it
// the wrong type. The line feed is part of the frame.
std::string frame(std::string_view members) { return "{" + std::string(members) + "}\n"; }

// Only the length and the fill character vary, which lets a row test one edge at a time or build a
// nonce that differs from kNonce.
std::string nonce_of(std::size_t length, char fill = 'a') { return std::string(length, fill); }

// Many rows break two rules at once, and the expected code shows which check comes first. A frame
// of version 2 with an unknown kind is refused for its version; an "entries" frame with no nonce
// and an extra member is refused for its nonce. Changing the order of checks in parse_frame
// therefore changes results here even when each check still works.
TEST(ParseFrame, ChecksEachFrameInOrder) {
  // The quotes are part of this text because it is spliced straight into raw JSON members.
  const std::string n = "\"" + std::string(kNonce) + "\"";
  const std::string m = manifest_json(manifest());
  const std::string good_entry = entry_json(small_run_entries()[0]);
  std::string bad_entry = good_entry;
  // The 6 covers 1000 and its two quotes. The leading zero makes the entry break a rule while the
  // line stays well-formed JSON, so the refusal is C5_INVALID_ENTRY and not C5_INVALID_FRAME.
  bad_entry.replace(bad_entry.find("\"1000\""), 6, "\"01000\"");
  std::string twice_cents = good_entry;
  // Inserting before the last character, the closing brace, gives the entry a second "cents".
  // Strict reading refuses that for the whole line, so the outcome is C5_INVALID_FRAME although
  // the fault lies inside an entry.
  twice_cents.insert(twice_cents.size() - 1, R"(,"cents":"5")");
  const std::vector<std::string> started = {start_line()};
  // No engine is started in these tests: taking the "execute" line is enough to move the state on,
  // and the rows built on this setup check what is still allowed then.
  const std::vector<std::string> executing = {start_line(), execute_line()};

  struct Row {
    std::string name;
    std::vector<std::string> before;
    std::string line;
    std::string expected;
  };
  // Some lines are made by editing a good one. For "two values" the final line feed is cut off
  // first, so that both values stand on one line; for the repeated "cents" the empty list "[]" is
  // swapped for a list with the doubled entry. The rows for 16 and 64 characters against 15 and
  // 65, and for 200 entries against 201, fix both sides of a limit.
  const std::vector<Row> rows = {
      // start and its nonce
      {"start", {}, start_line(), "reply:started"},
      {"nonce of 16", {}, start_line(nonce_of(16)), "reply:started"},
      {"nonce of 64", {}, start_line(nonce_of(64, '_')), "reply:started"},
      {"nonce of 15", {}, start_line(nonce_of(15)), "C5_INVALID_NONCE"},
      {"nonce of 65", {}, start_line(nonce_of(65)), "C5_INVALID_NONCE"},
      {"nonce with a dot", {}, start_line("abcdefgh.abcdefgh"), "C5_INVALID_NONCE"},
      {"nonce with a plus", {}, start_line("abcdefgh+abcdefgh"), "C5_INVALID_NONCE"},
      {"nonce as a number", {}, frame(R"("version":1,"kind":"start","nonce":1234567890123456789,"manifest":)" + m), "C5_INVALID_NONCE"},
      {"start with a fifth member", {}, frame(R"("version":1,"kind":"start","nonce":)" + n + R"(,"manifest":)" + m + R"(,"x":1)"), "C5_INVALID_FRAME"},
      {"start without manifest", {}, frame(R"("version":1,"kind":"start","nonce":)" + n), "C5_INVALID_FRAME"},
      {"manifest breaking a rule", {}, frame(R"("version":1,"kind":"start","nonce":)" + n + R"(,"manifest":{"version":1})"), "C5_INVALID_MANIFEST"},
      {"second start", started, start_line(), "C5_INVALID_ORDER"},
      // frames before start
      {"entries before start", {}, entries_line({}), "C5_NONCE_MISMATCH"},
      {"execute before start", {}, execute_line(), "C5_NONCE_MISMATCH"},
      {"cancel before start", {}, cancel_line(), "C5_NONCE_MISMATCH"},
      {"entries without nonce, extra member", {}, frame(R"("version":1,"kind":"entries","entries":[],"x":0)"), "C5_INVALID_NONCE"},
      {"execute without nonce", {}, frame(R"("version":1,"kind":"execute")"), "C5_INVALID_NONCE"},
      {"cancel with a number nonce", {}, frame(R"("version":1,"kind":"cancel","nonce":5)"), "C5_INVALID_NONCE"},
      // version and kind
      {"version 2", {}, frame(R"("version":2,"kind":"start")"), "C5_UNSUPPORTED_PROTOCOL"},
      {"version 2, unknown kind", started, frame(R"("version":2,"kind":"what")"), "C5_UNSUPPORTED_PROTOCOL"},
      {"version 1.0", {}, frame(R"("version":1.0,"kind":"execute","nonce":)" + n), "C5_INVALID_FRAME"},
      {"version as text", {}, frame(R"("version":"1","kind":"execute","nonce":)" + n), "C5_INVALID_FRAME"},
      {"version -1", {}, frame(R"("version":-1,"kind":"execute","nonce":)" + n), "C5_INVALID_FRAME"},
      {"version missing", {}, frame(R"("kind":"execute","nonce":)" + n), "C5_INVALID_FRAME"},
      {"unknown kind after start", started, frame(R"("version":1,"kind":"pause","nonce":)" + n), "C5_INVALID_ORDER"},
      {"kind missing", started, frame(R"("version":1,"nonce":)" + n), "C5_INVALID_FRAME"},
      {"kind a number", started, frame(R"("version":1,"kind":3,"nonce":)" + n), "C5_INVALID_FRAME"},
      // what is not an object frame
      {"empty line", {}, "\n", "C5_INVALID_FRAME"},
      {"spaces only", {}, "   \t \n", "C5_INVALID_FRAME"},
      {"empty object", {}, "{}\n", "C5_INVALID_FRAME"},
      {"an array", {}, "[1]\n", "C5_INVALID_FRAME"},
      {"two values", started, execute_line().substr(0, execute_line().size() - 1) + " {}\n", "C5_INVALID_FRAME"},
      {"repeated member at the top", started, frame(R"("version":1,"kind":"execute","nonce":)" + n + R"(,"nonce":)" + n), "C5_INVALID_FRAME"},
      {"repeated cents inside an entry", started, entries_line({}).replace(entries_line({}).find("[]"), 2, "[" + twice_cents + "]"), "C5_INVALID_FRAME"},
      {"carriage return and line feed", started, execute_line().insert(execute_line().size() - 1, "\r"), "reply:executing"},
      // entries
      {"no entries", started, entries_line({}), "none"},
      {"200 entries", started, entries_line(many_entries(200)), "none"},
      {"201 entries", started, entries_line(many_entries(201)), "C5_LIMIT"},
      {"entries an object", started, frame(R"("version":1,"kind":"entries","nonce":)" + n + R"(,"entries":{})"), "C5_INVALID_ENTRIES"},
      {"entries null", started, frame(R"("version":1,"kind":"entries","nonce":)" + n + R"(,"entries":null)"), "C5_INVALID_ENTRIES"},
      {"bad first element", started, frame(R"("version":1,"kind":"entries","nonce":)" + n + R"(,"entries":[)" + bad_entry + "," + good_entry + "]"), "C5_INVALID_ENTRY"},
      {"bad last element", started, frame(R"("version":1,"kind":"entries","nonce":)" + n + R"(,"entries":[)" + good_entry + "," + bad_entry + "]"), "C5_INVALID_ENTRY"},
      {"entries with another nonce", started, entries_line({}, nonce_of(20)), "C5_NONCE_MISMATCH"},
      {"entries with an extra member", started, frame(R"("version":1,"kind":"entries","nonce":)" + n + R"(,"entries":[],"more":[])"), "C5_INVALID_FRAME"},
      // execute and cancel
      {"execute", started, execute_line(), "reply:executing"},
      {"execute with an extra member", started, frame(R"("version":1,"kind":"execute","nonce":)" + n + R"(,"now":true)"), "C5_INVALID_FRAME"},
      {"cancel before execute", started, cancel_line(), "reply:cancelled"},
      {"cancel with another nonce", started, cancel_line(nonce_of(16, 'Z')), "C5_NONCE_MISMATCH"},
      // while the engine runs: order first, the nonce after
      {"entries while executing", executing, entries_line({}, nonce_of(16)), "C5_INVALID_ORDER"},
      {"execute while executing", executing, frame(R"("version":1,"kind":"execute")"), "C5_INVALID_ORDER"},
      {"start while executing", executing, start_line(), "C5_INVALID_ORDER"},
      {"cancel while executing", executing, cancel_line(), "reply:cancelled"},
  };
  // A new state for each row keeps a taken "start" or a refusal from reaching the next row. The
  // trace adds the row's name to a failure, which the shared comparison line could not tell.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SessionState state;
    EXPECT_EQ(after(state, row.before, row.line), row.expected);
  }
}

// Looks at the state itself, not only at the outcome: a refused frame must leave the entries as
// they were, yet it still counts towards the line and byte totals.
TEST(ParseFrame, KeepsWhatWasAccepted) {
  SessionState state;
  const auto entries = small_run_entries();
  ASSERT_EQ(outcome_text(parse_frame(state, start_line())), "reply:started");
  ASSERT_EQ(outcome_text(parse_frame(state, entries_line({entries[0], entries[1]}))), "none");
  // A refused frame keeps none of its entries.
  std::string broken = entries_line({entries[2], entries[2]});
  // The search from the end hits the second of the two entries, so the first one is still good
  // when the frame is refused. An implementation that stored entries while checking them would
  // leave that first one behind and fail the comparison below.
  broken.replace(broken.rfind("\"250\""), 5, "\"-0\"");
  ASSERT_EQ(outcome_text(parse_frame(state, broken)), "C5_INVALID_ENTRY");
  EXPECT_EQ(state.entries, (std::vector<contracts::Entry>{entries[0], entries[1]}));
  EXPECT_EQ(state.nonce, std::string(kNonce));
  EXPECT_EQ(state.manifest, manifest());
  // Three lines were fed: "start", the good "entries" and the refused one.
  EXPECT_EQ(state.frames, 3u);
  // The sizes include each line feed. The refused line is measured after its edit, which made it
  // one byte shorter: "250" with quotes is 5 bytes and "-0" is 4.
  EXPECT_EQ(state.bytes, start_line().size() + entries_line({entries[0], entries[1]}).size() + broken.size());

  // The answer to "start" names its nonce; members in byte order.
  SessionState fresh;
  const FrameOutcome started = parse_frame(fresh, start_line());
  EXPECT_EQ(reply(contracts::json::to_json(started.reply)),
            reply(R"({"kind":"started","nonce":")" + std::string(kNonce) + R"(","version":1})"));
}

// Budget rows build whole sessions of lines: start, then padding frames that are taken.
struct BudgetRow {
  std::string name;
  std::vector<std::string> lines;
  std::string expected;  // what the last line came to
};

// Frames without entries use up lines and bytes but none of the entry budget, so each budget can
// be reached alone. A size of 0 leaves the lines unpadded; another size is the length asked of
// padded for each line.
std::vector<std::string> empty_entries(std::size_t count, std::size_t size = 0) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < count; ++i) lines.push_back(size ? padded(entries_line({}), size) : entries_line({}));
  return lines;
}

// The "start" line counts as well: 254 middle lines give 1 + 254 + 1 = 256 lines, and 255 give
// 257. The last line is kept apart because it is the one whose outcome is tested.
std::vector<std::string> session_of(std::vector<std::string> middle, std::string last, std::size_t start_size = 0) {
  std::vector<std::string> lines{start_size ? padded(start_line(), start_size) : start_line()};
  lines.insert(lines.end(), middle.begin(), middle.end());
  lines.push_back(std::move(last));
  return lines;
}

// Each budget is met exactly in one row and passed by the smallest step in another: one line, one
// entry or one byte.
TEST(ParseFrame, HoldsTheSessionBudgets) {
  // 50 frames of 200 entries make the 10,000 a session may hold.
  std::vector<std::string> full;
  // The second argument goes 0, 200 and so on up to 9800, and the row for 10,001 entries carries
  // on with 10000.
  for (std::size_t i = 0; i < 50; ++i) full.push_back(entries_line(many_entries(200, i * 200)));
  // Leaves 49 frames with 9,800 entries, so that the fiftieth can be the tested last line and
  // bring the total to 10,000.
  std::vector<std::string> almost_full(full.begin(), full.end() - 1);
  // These 62 lines hold 4,063,232 bytes and the next one 32,768 more. With a "start" padded to
  // 65,536 the sum is 4,161,536, which leaves exactly 32,768 bytes below 4 MiB for the last line.
  std::vector<std::string> bytes_full = empty_entries(62, 65536);
  bytes_full.push_back(padded(entries_line({}), 32768));
  // Here the remaining 32,768 bytes are used up too, so a "cancel" that follows is the first line
  // past the byte budget.
  std::vector<std::string> bytes_full_and_last = bytes_full;
  bytes_full_and_last.push_back(padded(entries_line({}), 32768));

  // The row with "nonsense" shows that the line budget is checked before the text counts as a bad
  // frame, since it would otherwise give C5_INVALID_FRAME. The line of 65,537 bytes is refused by
  // its own limit while the session total is still far from full.
  const std::vector<BudgetRow> rows = {
      {"256 lines", session_of(empty_entries(254), entries_line({})), "none"},
      {"257th line", session_of(empty_entries(255), entries_line({})), "C5_LIMIT"},
      {"257th line, not even JSON", session_of(empty_entries(255), "nonsense\n"), "C5_LIMIT"},
      {"10,000 entries", session_of(almost_full, full.back()), "none"},
      {"10,001 entries", session_of(full, entries_line(many_entries(1, 10000))), "C5_LIMIT"},
      // 63 lines of 65,536 bytes and two of 32,768: exactly 4 MiB.
      {"4 MiB of lines", session_of(bytes_full, padded(entries_line({}), 32768), 65536), "none"},
      {"4 MiB and a byte", session_of(bytes_full, padded(entries_line({}), 32769), 65536), "C5_LIMIT"},
      {"a line beyond the line limit", session_of({}, padded(entries_line({}), 65537)), "C5_LIMIT"},
      // The desktop does not count its stop request, so one "cancel" past the budget is taken...
      {"cancel as 257th line", session_of(empty_entries(255), cancel_line()), "reply:cancelled"},
      {"cancel past 4 MiB", session_of(bytes_full_and_last, cancel_line(), 65536), "reply:cancelled"},
      {"late cancel keeps its own checks", session_of(empty_entries(255), cancel_line(nonce_of(30))), "C5_NONCE_MISMATCH"},
      // ...but only that one, and only a cancel.
      {"late execute", session_of(empty_entries(255), execute_line()), "C5_LIMIT"},
      {"late cancel of version 2", session_of(empty_entries(255), frame(R"("version":2,"kind":"cancel"))")), "C5_LIMIT"},
  };
  for (const BudgetRow& row : rows) {
    SCOPED_TRACE(row.name);
    SessionState state;
    // All lines but the last must be taken, so a budget that is hit too early shows up as a
    // refused setup line instead of passing for the expected C5_LIMIT.
    const std::vector<std::string> before(row.lines.begin(), row.lines.end() - 1);
    EXPECT_EQ(after(state, before, row.lines.back()), row.expected);
  }

  // A second line past the budget is refused, cancel or not.
  SessionState state;
  // The "start", 253 "entries" and the "execute" make 255 lines, which leaves one line within the
  // budget.
  const auto lines = session_of(empty_entries(253), execute_line());
  EXPECT_EQ(after(state, lines, cancel_line()), "reply:cancelled");  // line 256, within budget
  // A "cancel" already taken does not bar another one, so what refuses the next line is the
  // used-up allowance and not the order of frames.
  EXPECT_EQ(outcome_text(parse_frame(state, cancel_line())), "reply:cancelled");  // 257th: the one late cancel
  EXPECT_EQ(outcome_text(parse_frame(state, cancel_line())), "C5_LIMIT");
}

// The frame reader's own edges, as the session relies on them.
TEST(StrictFrameReader, RefusesWhatAFrameMayNotHold) {
  // Two texts one level apart, each properly closed, so only the depth can decide between them.
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  const std::string deep128 = std::string(128, '[') + std::string(128, ']');
  struct Row {
    std::string name;
    std::string text;
    std::string expected;  // "ok:<kind>" or "fail"
  };
  const std::vector<Row> rows = {
      {"line feed and carriage return", "{\"a\":1}\r\n", "ok:object"},
      {"repeated name", R"({"a":1,"a":1})", "fail"},
      {"repeated name, one escaped", R"({"a":1,"\u0061":2})", "fail"},
      {"repeated name nested", R"({"e":{"cents":"1","cents":"1"}})", "fail"},
      {"127 nested arrays", deep127, "ok:array"},
      {"128 nested arrays", deep128, "fail"},
      {"two values", "{} {}", "fail"},
      {"value and a comma", "{},", "fail"},
      {"1e400", "1e400", "fail"},
      {"1.5", "1.5", "ok:double"},
      {"-3", "-3", "ok:negative"},
      {"largest unsigned", "18446744073709551615", "ok:unsigned"},
      {"one beyond", "18446744073709551616", "ok:double"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto value = contracts::json::read_strict_json(row.text);
    // Stays as it is when the reader gives no value, so refusals and accepted kinds are compared
    // in the same way.
    std::string got = "fail";
    if (value) {
      switch (value->kind()) {
        case contracts::json::Kind::Object: got = "ok:object"; break;
        case contracts::json::Kind::Array: got = "ok:array"; break;
        case contracts::json::Kind::Double: got = "ok:double"; break;
        case contracts::json::Kind::Negative: got = "ok:negative"; break;
        case contracts::json::Kind::Unsigned: got = "ok:unsigned"; break;
        // Kinds that no row expects end here and fail the comparison instead of passing for a
        // refusal.
        default: got = "ok:other"; break;
      }
    }
    EXPECT_EQ(got, row.expected);
  }
  // The rows above only tell that a text was refused; this fixes the reason and its exact wording,
  // so rewording the reader's message breaks this test.
  EXPECT_EQ(contracts::json::read_strict_json(R"({"a":1,"a":2})").error().message, "duplicate JSON field");
}

}  // namespace
}  // namespace ledgrove::worker
