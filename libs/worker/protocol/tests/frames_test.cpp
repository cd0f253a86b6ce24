// Both directions of the protocol: the desktop side's request lines read back by the worker's
// frame checks, and the worker's reply lines read back by the desktop side's reply readers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledgrove/contracts/commitments.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/worker/protocol/frames.hpp"
#include "ledgrove/worker/protocol/replies.hpp"
#include "ledgrove/worker/protocol/requests.hpp"

namespace ledgrove::worker {
namespace {

namespace json = contracts::json;
using contracts::SourceRole;

const std::string kNonce = "0123456789abcdef0123456789abcdef0123456789abcdef";  // 48 digits

// One digest per role, in the order of the loop, with the role's spelling used both as the source
// and as the start of the file id. Parsing must accept this manifest, because the start frame is
// read back below.
contracts::RunManifest manifest() {
  contracts::RunManifest m;
  m.version = 1;
  m.run_id = "run-1";
  m.root = "12ABC345";
  for (SourceRole role : {SourceRole::Bank, SourceRole::Erp, SourceRole::Sales, SourceRole::Settlement}) {
    const std::string source(contracts::spelling(role));
    m.input_digests.push_back({source, source + "-file", std::string(64, 'a')});
  }
  m.mapping_version = "sha256:" + std::string(64, 'b');
  m.rule_version = "sha256:" + std::string(64, 'c');
  m.engine_version = "1.0.0";
  return m;
}

// Entry n differs from its neighbours in id, cents and origin row, so a lost or swapped entry
// shows in a comparison: entry 0 has "100" cents and row 1. With reference_bytes at 0 the
// reference stays unset; any other size pads the entry to fill lines by bytes.
contracts::Entry entry(std::size_t n, std::size_t reference_bytes = 0) {
  contracts::Entry e;
  e.id = "E-" + std::to_string(n);
  e.role = SourceRole::Erp;
  e.root = "12ABC345";
  e.establishment = "12ABC34501DE35";
  e.account_id = "acc-1";
  e.date = "2024-03-01";
  e.cents = std::to_string(100 + n);
  if (reference_bytes > 0) e.reference = std::string(reference_bytes, 'r');
  e.origin = contracts::Ref{"erp", "erp-file", std::nullopt, static_cast<std::uint32_t>(n + 1)};
  return e;
}

std::vector<contracts::Entry> entries(std::size_t count, std::size_t reference_bytes = 0) {
  std::vector<contracts::Entry> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(entry(i, reference_bytes));
  return out;
}

// A frame that cannot be encoded is recorded as a failure and yields an empty line, so the calling
// test runs on.
std::string line_of(const json::Value& frame) {
  auto line = encode_frame_line(frame);
  EXPECT_TRUE(line.has_value());
  return line.value_or("");
}

TEST(RequestFrames, AreSortedCompactLinesTheWorkerTakes) {
  EXPECT_EQ(line_of(execute_frame(kNonce)), R"({"kind":"execute","nonce":")" + kNonce + "\",\"version\":1}\n");
  EXPECT_EQ(line_of(cancel_frame(kNonce)), R"({"kind":"cancel","nonce":")" + kNonce + "\",\"version\":1}\n");
  const std::string start = line_of(start_frame(kNonce, manifest()));
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. It also shows "manifest" sorted in after "kind".
  EXPECT_EQ(start.rfind(R"({"kind":"start","manifest":{)", 0), 0u) << start;

  SessionState state;
  const auto sent = entries(201);
  auto lines = encode_entries_lines(kNonce, sent);
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 2u);  // 200 and 1
  // The order matters to the worker: entries need the nonce that the start frame stores, and once
  // execute is taken further entries are refused as InvalidOrder.
  std::vector<std::string> all = {start};
  all.insert(all.end(), lines->begin(), lines->end());
  all.push_back(line_of(execute_frame(kNonce)));
  for (const std::string& line : all) {
    EXPECT_NE(parse_frame(state, line).kind, OutcomeKind::Refused) << line.substr(0, 80);
  }
  EXPECT_EQ(state.entries, sent);
  EXPECT_EQ(state.manifest, manifest());
}

TEST(RequestFrames, RefuseALineBeyondTheLimit) {
  // {"kind":"<pad>"} is 11 bytes around its padding; its line is one byte more.
  for (const auto& [text_bytes, fits] : std::vector<std::pair<std::size_t, bool>>{{65535, true}, {65536, false}}) {
    SCOPED_TRACE(text_bytes);
    json::Object frame;
    // A text of 65535 bytes takes 65524 of padding and reaches 65536 with its newline, the longest
    // line allowed; one more byte of padding must be refused.
    frame.emplace("kind", json::Value(std::string(text_bytes - 11, 'x')));
    auto line = encode_frame_line(json::Value(std::move(frame)));
    EXPECT_EQ(line.has_value(), fits);
    if (line) {
      EXPECT_EQ(line->size(), kMaxLineBytes);
    }
  }
}

TEST(RequestFrames, SplitEntriesByCountAndByBytes) {
  struct Row {
    std::string name;
    std::size_t count;
    std::size_t reference_bytes;
    std::size_t lines;  // 0: LineTooLong
  };
  const std::vector<Row> rows = {
      {"no entries, no line", 0, 0, 0},
      {"one", 1, 0, 1},
      {"200 short", 200, 0, 1},
      {"2,000 short", 2000, 0, 10},
      {"512-byte references", 1000, 512, 0 /* computed below */},
      {"one entry too long for a line", 1, 65536, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto sent = entries(row.count, row.reference_bytes);
    auto lines = encode_entries_lines(kNonce, sent);
    // The reference alone is as long as a whole line may be, so no split can help and encoding has
    // to fail instead of dropping the entry.
    if (row.reference_bytes >= kMaxLineBytes) {
      ASSERT_FALSE(lines.has_value());
      EXPECT_EQ(lines.error(), EncodeFailure::LineTooLong);
      continue;
    }
    ASSERT_TRUE(lines.has_value());
    if (row.reference_bytes == 0) {
      EXPECT_EQ(lines->size(), row.lines);
    }
    // Every line fits, every line but the last is full (by count or by one more entry's bytes),
    // and the worker reads back every entry in order.
    SessionState state;
    // Stands in for an accepted start frame: without a nonce in the state every entries line would
    // be refused as NonceMismatch.
    state.nonce = kNonce;
    std::size_t taken = 0;
    for (std::size_t i = 0; i < lines->size(); ++i) {
      const std::string& line = (*lines)[i];
      EXPECT_LE(line.size(), kMaxLineBytes);
      const std::size_t before = state.entries.size();
      ASSERT_EQ(parse_frame(state, line).kind, OutcomeKind::NoReply) << i;
      const std::size_t in_line = state.entries.size() - before;
      taken += in_line;
      // The last line may be short, and a line with the full number of entries is full whatever
      // its size, so only the others are held to the byte rule.
      if (i + 1 < lines->size() && in_line < kMaxEntriesPerFrame) {
        std::string next;
        // `taken` already includes this line, so sent[taken] is the entry that opened the next
        // one. Adding it here would cost its own JSON and one comma, hence the 1 below.
        json::write_json(next, contracts::entry_to_value(sent[taken]));
        EXPECT_GT(line.size() + 1 + next.size(), kMaxLineBytes) << "line " << i << " could have taken one more";
      }
    }
    EXPECT_EQ(state.entries, sent);
  }
}

// A count that would pass a limit answers false and leaves the totals alone, which is why frames()
// and bytes() still equal the limits afterwards. The first budget uses small counts so that the
// frame limit is met first; the second meets the byte limit after two frames.
TEST(RequestBudget, CountsFramesAndBytesToTheirLimits) {
  RequestBudget frames;
  for (std::uint64_t i = 0; i < kMaxRequestFrames; ++i) ASSERT_TRUE(frames.count(10));
  EXPECT_FALSE(frames.count(10));
  EXPECT_EQ(frames.frames(), kMaxRequestFrames);

  RequestBudget bytes;
  ASSERT_TRUE(bytes.count(kMaxRequestBytes - 100));
  ASSERT_TRUE(bytes.count(100));  // exactly the limit
  EXPECT_FALSE(bytes.count(1));
  EXPECT_EQ(bytes.bytes(), kMaxRequestBytes);
}

TEST(FrameKinds, AreRecognisedExactly) {
  for (RequestKind kind : {RequestKind::Start, RequestKind::Entries, RequestKind::Execute, RequestKind::Cancel}) {
    EXPECT_EQ(request_kind_from_text(to_text(kind)), kind);
  }
  for (ReplyFrameKind kind : {ReplyFrameKind::Started, ReplyFrameKind::Executing, ReplyFrameKind::ResultPage,
                              ReplyFrameKind::Completed, ReplyFrameKind::Failed}) {
    EXPECT_EQ(reply_kind_from_text(to_text(kind)), kind);
  }
  // Near misses in case, spacing and length must not be taken, nor may a request's "start" pass
  // for a reply; the check after the loop covers the other direction.
  for (std::string_view text : {"Started", "resultpage", "started ", "", "start"}) {
    EXPECT_FALSE(reply_kind_from_text(text).has_value()) << text;
  }
  EXPECT_FALSE(request_kind_from_text("started").has_value());
}

}  // namespace
}  // namespace ledgrove::worker
