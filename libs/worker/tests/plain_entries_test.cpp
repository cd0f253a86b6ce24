// "entries" frames read straight from their text, held against the value tree's reading of the
// same lines: two sessions fed the same lines must answer alike, line by line, and hold the same
// entries. The lines are the desktop's own frames and every kind of change to them.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/worker/protocol/frames.hpp"
#include "ledgrove/worker/protocol/requests.hpp"
#include "support/worker_fixtures.hpp"

namespace ledgrove::worker {
namespace {

using namespace testing;
using contracts::Entry;
using contracts::SourceRole;

// Holds two readers of one protocol against each other: parse_frame and parse_frame_tree get the
// same line, and feed_both compares their outcomes and the session states they leave. The tree
// reader's answer serves as the expected value, so the changed lines are listed without results.
// Single-line cases go through expect_same_answer, which starts from a fresh copy of two started
// sessions, while the limit cases keep one Pair across many lines because counts and phase build
// up in it. Outcomes are compared as short texts: the kind, plus the refusal code or the number of
// the reply kind.
std::string describe(const FrameOutcome& outcome) {
  switch (outcome.kind) {
    case OutcomeKind::NoReply: return "none";
    case OutcomeKind::Refused: return "refused " + std::string(to_text(outcome.code));
    case OutcomeKind::Reply: return "reply " + std::to_string(static_cast<int>(outcome.reply_kind));
  }
  return "?";
}

// Entries with every kind of member the rules allow: sheets, components, descriptions present,
// null and absent, accented texts, the largest row.
std::vector<Entry> varied_entries() {
  std::vector<Entry> entries = small_run_entries();
  Entry with_components = entry("S-1", SourceRole::Sales, "12000", "AUT-1", 40);
  with_components.description = "Venda cartão crédito — loja 3";
  with_components.origin.sheet = "Vendas março";
  with_components.components.push_back(
      {contracts::EntryComponentKind::Fee, "-300", contracts::Ref{"sales", "sales-file", "Taxas", 41}});
  // No sheet here, while the component above names one, so a single frame carries both forms.
  with_components.components.push_back(
      {contracts::EntryComponentKind::Reversal, "-1", contracts::Ref{"sales", "sales-file", std::nullopt, 42}});
  entries.push_back(with_components);
  // 0xFFFFFFFF is 4294967295, the last row number that fits 32 bits; the changed frames below try
  // 4294967296, one past it.
  Entry far = entry("B-9", SourceRole::Bank, "-50", std::nullopt, 0xFFFF'FFFFu);
  entries.push_back(far);
  return entries;
}

// Each session belongs to one reader for its whole life. Feeding either of them through the other
// reader would make the comparison meaningless.
struct Pair {
  SessionState plain;
  SessionState tree;
};

Pair started_pair() {
  // The start line is parsed once, on the first call, and each caller gets its own copy of the
  // result, which keeps thousands of fresh pairs cheap. A failed expectation in here is therefore
  // reported once, in whichever test calls first.
  static const Pair started = [] {
    Pair pair;
    const std::string start = start_line();
    EXPECT_EQ(describe(parse_frame(pair.plain, start)), "reply 0");
    EXPECT_EQ(describe(parse_frame_tree(pair.tree, start)), "reply 0");
    return pair;
  }();
  return started;
}

// Feeds one line to both sessions and holds every answer and every part of the state equal.
void feed_both(Pair& pair, const std::string& line) {
  const FrameOutcome plain = parse_frame(pair.plain, line);
  const FrameOutcome tree = parse_frame_tree(pair.tree, line);
  // A fatal assertion returns from this helper alone. A caller that feeds many lines has to check
  // HasFatalFailure() itself, or it goes on with two sessions that have already parted.
  ASSERT_EQ(describe(plain), describe(tree)) << line;
  ASSERT_EQ(pair.plain.entries, pair.tree.entries) << line;
  ASSERT_EQ(pair.plain.frames, pair.tree.frames) << line;
  ASSERT_EQ(pair.plain.bytes, pair.tree.bytes) << line;
  ASSERT_EQ(pair.plain.executing, pair.tree.executing) << line;
  ASSERT_EQ(pair.plain.late_cancel_taken, pair.tree.late_cancel_taken) << line;
}

// One fresh pair of started sessions per line, so that each changed line meets the same state.
void expect_same_answer(const std::string& line) {
  Pair pair = started_pair();
  feed_both(pair, line);
}

TEST(PlainEntries, TakesTheDesktopsFramesAsTheTreeDoes) {
  // The reading must take the frames the desktop writes, or it buys nothing.
  const std::vector<Entry> entries = varied_entries();
  const std::string line = entries_line(entries);
  // The direct reader is also called by itself, because two sessions that agree do not show which
  // way the line was read.
  const auto read = read_plain_entries_frame(line, kNonce);
  {
    Pair pair = started_pair();
    feed_both(pair, line);
    ASSERT_EQ(pair.tree.entries, entries);
  }
  ASSERT_TRUE(read.has_value()) << line;
  EXPECT_EQ(*read, entries);

  const std::vector<std::string> frames = encode_entries_lines(kNonce, many_entries(950)).value();
  for (const std::string& frame : frames) ASSERT_TRUE(read_plain_entries_frame(frame, kNonce).has_value());
  // One pair takes all the frames in turn, so the entries add up over them to 950.
  Pair pair = started_pair();
  for (const std::string& frame : frames) feed_both(pair, frame);
  EXPECT_EQ(pair.plain.entries.size(), 950u);
}

TEST(PlainEntries, ChangedFramesAnswerAsTheTreeDoes) {
  const std::string good = entries_line(varied_entries());
  // The replacements below rely on this entry's exact text: cents "1000", role "erp", reference
  // "NF-1", row 1 and a null sheet. Changing the first entry of the small run means changing them
  // too.
  const std::string one = entry_json(small_run_entries()[0]);
  const std::string n = "\"" + std::string(kNonce) + "\"";
  // The text goes into the list as it stands, unchecked, which is how a row can leave a comma
  // before the closing bracket.
  const auto with_entry = [&](const std::string& text) {
    return "{\"entries\":[" + text + "],\"kind\":\"entries\",\"nonce\":" + n + ",\"version\":1}\n";
  };
  // Changes the first match alone, in a copy. A text that is not found fails the test; otherwise
  // the row would pass while testing the unchanged line.
  const auto replaced = [&](std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };

  struct Row {
    std::string name;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"members in another order", "{\"version\":1,\"nonce\":" + n + ",\"kind\":\"entries\",\"entries\":[" + one + "]}\n"},
      {"no line feed", good.substr(0, good.size() - 1)},
      {"carriage return", good.substr(0, good.size() - 1) + "\r\n"},
      {"space inside", replaced(good, ",\"kind\"", ", \"kind\"")},
      {"escaped name", replaced(good, "\"kind\"", "\"\\u006bind\"")},
      {"escaped text", replaced(good, "\"NF-1\"", "\"NF\\u002d1\"")},
      {"repeated frame member", replaced(good, "\"version\":1", "\"version\":1,\"version\":1")},
      {"unknown frame member", replaced(good, "\"version\":1", "\"version\":1,\"extra\":0")},
      {"version 2", replaced(good, "\"version\":1", "\"version\":2")},
      {"version 1.0", replaced(good, "\"version\":1", "\"version\":1.0")},
      {"version 01", replaced(good, "\"version\":1", "\"version\":01")},
      {"other nonce", replaced(good, std::string(kNonce), "nonce-0123456789abcdeX")},
      {"kind execute", replaced(good, "\"kind\":\"entries\"", "\"kind\":\"execute\"")},
      {"entries not a list", "{\"entries\":{},\"kind\":\"entries\",\"nonce\":" + n + ",\"version\":1}\n"},
      {"empty list", "{\"entries\":[],\"kind\":\"entries\",\"nonce\":" + n + ",\"version\":1}\n"},
      {"repeated entry member", with_entry(replaced(one, "\"cents\":\"1000\"", "\"cents\":\"1000\",\"cents\":\"1000\""))},
      {"unknown entry member", with_entry(replaced(one, "\"cents\":", "\"cent\":\"1\",\"cents\":"))},
      {"missing required member", with_entry(replaced(one, "\"cents\":\"1000\",", ""))},
      {"description absent", with_entry(one)},
      {"description null", with_entry(replaced(one, "{", "{\"description\":null,"))},
      {"description a number", with_entry(replaced(one, "{", "{\"description\":5,"))},
      {"bad money", with_entry(replaced(one, "\"1000\"", "\"01000\""))},
      {"money a number", with_entry(replaced(one, "\"1000\"", "1000"))},
      {"unknown role", with_entry(replaced(one, "\"erp\"", "\"ERP\""))},
      {"row zero", with_entry(replaced(one, "\"row\":1", "\"row\":0"))},
      {"row past 32 bits", with_entry(replaced(one, "\"row\":1", "\"row\":4294967296"))},
      {"row negative", with_entry(replaced(one, "\"row\":1", "\"row\":-1"))},
      {"row with exponent", with_entry(replaced(one, "\"row\":1", "\"row\":1e0"))},
      {"row a text", with_entry(replaced(one, "\"row\":1", "\"row\":\"1\""))},
      {"sheet missing", with_entry(replaced(one, "\"sheet\":null,", ""))},
      {"invalid UTF-8", with_entry(replaced(one, "NF-1", "NF\xC3("))},
      {"overlong UTF-8", with_entry(replaced(one, "NF-1", "NF\xC0\xAF"))},
      {"control byte", with_entry(replaced(one, "NF-1", std::string("NF\x01", 3)))},
      {"null written nul", with_entry(replaced(one, "\"reference\":\"NF-1\"", "\"reference\":nul"))},
      {"trailing comma", with_entry(one + ",")},
      {"trailing text", good.substr(0, good.size() - 1) + "x\n"},
      {"two values", good.substr(0, good.size() - 1) + "{}\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_same_answer(row.line);
  }
}

TEST(PlainEntries, EveryPrefixAndByteChangeAnswersAsTheTreeDoes) {
  const std::string good = entries_line(varied_entries());
  // The seed is fixed and the standard fixes the generator's sequence, so a failing line comes
  // back on the next run. The remainder below keeps that true across standard libraries, which a
  // distribution would not.
  std::mt19937 random(20261216);
  std::vector<std::string> lines;
  // Length 0 gives a bare line feed, and the last length gives the whole frame again.
  for (std::size_t length = 0; length < good.size(); ++length) lines.push_back(good.substr(0, length) + "\n");
  // The zero byte is appended separately, because building a string from a literal stops at the
  // first one.
  const std::string bytes = std::string(" \\\"{}[],:0129-.eE\x80\xC3\xFFnulx") + std::string(1, '\0');
  // Stops before the final line feed, so each changed line still ends in one. A frame of 10 bytes
  // would give 10 prefixes, 9 replacements and 9 removals, 28 lines in all.
  for (std::size_t at = 0; at < good.size() - 1; ++at) {
    std::string changed = good;
    changed[at] = bytes[random() % bytes.size()];
    lines.push_back(changed);
    std::string removed = good;
    removed.erase(at, 1);
    lines.push_back(removed);
  }
  for (const std::string& line : lines) {
    expect_same_answer(line);
    // Stops at the first line that differs instead of reporting thousands.
    if (HasFatalFailure()) return;
  }
}

TEST(PlainEntries, LimitsAndOrderAnswerAsTheTreeDoes) {
  // Frames past the per-frame and per-session counts, before "start", after "execute" and past
  // the frame budget.
  const auto full_frame = [](std::size_t first) { return entries_line(many_entries(kMaxEntriesPerFrame, first)); };
  {
    Pair pair = started_pair();
    feed_both(pair, entries_line(many_entries(kMaxEntriesPerFrame + 1)));
  }
  {
    Pair pair = started_pair();
    // Fills the session to its limit in full frames. The size check after it holds as long as the
    // session limit is a multiple of the frame limit.
    for (std::size_t first = 0; first < kMaxSessionEntries; first += kMaxEntriesPerFrame) feed_both(pair, full_frame(first));
    ASSERT_EQ(pair.plain.entries.size(), kMaxSessionEntries);
    // One entry more, met by a session that is already full.
    feed_both(pair, entries_line(many_entries(1, kMaxSessionEntries)));
  }
  {
    // Default sessions that have seen no start line.
    Pair pair;
    feed_both(pair, entries_line(small_run_entries()));
  }
  {
    Pair pair = started_pair();
    feed_both(pair, execute_line());
    feed_both(pair, entries_line(small_run_entries()));
  }
  {
    Pair pair = started_pair();
    // Sends kMaxRequestFrames + 1 entries frames after the start: with a limit of 3, i would run
    // from 1 to 4.
    for (std::uint64_t i = 1; i < kMaxRequestFrames + 2; ++i) {
      feed_both(pair, entries_line(many_entries(1, static_cast<std::size_t>(i))));
      if (HasFatalFailure()) return;
    }
    // A different kind of frame after the budget is spent, since late_cancel_taken is part of the
    // compared state.
    feed_both(pair, cancel_line());
  }
}

}  // namespace
}  // namespace ledgrove::worker
