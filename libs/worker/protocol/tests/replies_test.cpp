// The desktop side's reply readers: a whole reply sequence rebuilt into its result, and every
// rule that refuses a reply.

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "ledgrove/contracts/commitments.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/worker/protocol/frames.hpp"
#include "ledgrove/worker/protocol/replies.hpp"

namespace ledgrove::worker {
// GoogleTest finds this overload by argument-dependent lookup and then prints the failure's text.
// It has to stay in the named namespace: inside the unnamed one below, that lookup would miss it.
void PrintTo(ReplyFailure failure, std::ostream* out) { *out << to_text(failure); }

namespace {

namespace json = contracts::json;

const std::string kNonce = "0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kRunId = "run-1";

// The number n runs through both ids and both origin rows, so allocations stay distinct. The
// origins are written bank first, then erp.
contracts::Allocation allocation(std::uint32_t n) {
  contracts::Allocation a;
  a.stage = contracts::AllocationStage::ErpBank;
  a.left_id = "E" + std::to_string(n);
  a.right_id = "B" + std::to_string(n);
  a.cents = "100";
  a.evidence.rule_id = "rule-1";
  a.evidence.origins = {contracts::Ref{"bank", "bank-file", std::nullopt, n},
                        contracts::Ref{"erp", "erp-file", std::nullopt, n}};
  a.evidence.reason_codes = {contracts::ReasonCode::ReferenceMatch};
  return a;
}

contracts::ReconciliationResult sample_result() {
  contracts::ReconciliationResult r;
  r.run_id = kRunId;
  r.allocations = {allocation(1), allocation(2)};
  r.pending_ids = {"E9"};
  r.residuals = {{"B7", "-5"}, {"E8", "12"}};
  r.revision = 3;
  return r;
}

// The three members are present even when empty, so a test page varies in its items and not in its
// shape.
json::Value page_of(json::Array allocations, json::Array pending, json::Object residuals) {
  json::Object page;
  page.emplace("allocations", json::Value(std::move(allocations)));
  page.emplace("pendingIds", json::Value(std::move(pending)));
  page.emplace("residuals", json::Value(std::move(residuals)));
  return json::Value(std::move(page));
}

// Adds the newline that ends a line and checks nothing itself, which lets the tests write frames
// that the reader has to refuse.
std::string text(const json::Value& frame) {
  std::string out;
  json::write_json(out, frame);
  return out + "\n";
}

// The lines a worker writes for `result`: one item a page, then "completed".
std::vector<std::string> reply_lines(const contracts::ReconciliationResult& result) {
  // The pages are gathered before any frame is written, since each page frame carries the total
  // count.
  std::vector<json::Value> pages;
  for (const auto& a : result.allocations) pages.push_back(page_of({contracts::allocation_to_value(a)}, {}, {}));
  for (const auto& id : result.pending_ids) pages.push_back(page_of({}, {json::Value(id)}, {}));
  for (const auto& [id, cents] : result.residuals) {
    json::Object one;
    one.emplace(id, json::Value(cents));
    pages.push_back(page_of({}, {}, std::move(one)));
  }
  // A result without items still sends one empty page, because the reader refuses a page count of
  // 0 and a completed frame that comes before any page.
  if (pages.empty()) pages.push_back(page_of({}, {}, {}));
  std::vector<std::string> lines = {text(started_frame(kNonce)), text(executing_frame(kNonce))};
  for (std::size_t i = 0; i < pages.size(); ++i) lines.push_back(text(result_page_frame(kNonce, i, pages.size(), pages[i])));
  // Needs a result whose commitment can be computed; the frame repeats the page count, revision
  // and run id for the reader to compare.
  lines.push_back(text(completed_frame(kNonce, pages.size(), *contracts::compute_result_commitment(result),
                                       result.revision, result.run_id)));
  return lines;
}

// Feeds the lines; "ok" or the first failure with the index of its line.
std::string feed(WorkerReplyState& state, const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto applied = apply_reply_line(lines[i], state); !applied) {
      return std::string(to_text(applied.error())) + "@" + std::to_string(i);
    }
  }
  return "ok";
}

// Changes the first match only. A text that is not found is recorded as a failure, since the row
// would otherwise test the unchanged line without anyone noticing.
std::string replace(std::string line, std::string_view from, std::string_view to) {
  const std::size_t at = line.find(from);
  EXPECT_NE(at, std::string::npos) << from << " not in " << line;
  if (at != std::string::npos) line.replace(at, from.size(), to);
  return line;
}

// The empty result takes the path of a single empty page, the one case where a page may have no
// items.
TEST(WorkerReplies, RebuildTheResultTheWorkerCommittedTo) {
  contracts::ReconciliationResult empty;
  empty.run_id = kRunId;
  for (const auto& result : {sample_result(), empty}) {
    WorkerReplyState state(kNonce, kRunId);
    ASSERT_EQ(feed(state, reply_lines(result)), "ok");
    auto rebuilt = assemble_worker_result(std::move(state), true);
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_EQ(*rebuilt, result);
  }
}

TEST(WorkerReplies, RefuseEveryReplyOutsideItsRules) {
  const auto good = reply_lines(sample_result());  // started, executing, 5 pages, completed
  const std::string page0 = good[2];
  // Swaps one line in a copy of the good sequence, so a row differs from an accepted session in
  // exactly that line.
  const auto with = [&](std::size_t index, std::string line) {
    auto lines = good;
    lines[index] = std::move(line);
    return lines;
  };
  // Builds a page with a free index and count, for sequences that reply_lines would not produce.
  const auto page = [&](std::size_t index, std::size_t count, const json::Value& body) {
    return text(result_page_frame(kNonce, index, count, body));
  };
  const json::Value empty_page = page_of({}, {}, {});
  const json::Value two_items = page_of({}, {json::Value("E1"), json::Value("E2")}, {});
  const json::Value one_pending = page_of({}, {json::Value("E1")}, {});
  struct Row {
    std::string name;
    std::vector<std::string> lines;
    std::string outcome;
  };
  const std::vector<Row> rows = {
      {"trailing blanks and a carriage return", with(0, replace(good[0], "}\n", "}  \r\n")), "ok"},
      {"version 1.0", with(0, replace(good[0], "\"version\":1", "\"version\":1.0")), "protocol-violation@0"},
      {"another session's nonce", with(0, replace(good[0], kNonce, std::string(48, 'f'))), "protocol-violation@0"},
      {"trailing text", with(0, replace(good[0], "}\n", "} x\n")), "protocol-violation@0"},
      {"a member too many", with(0, replace(good[0], "{", "{\"extra\":1,")), "protocol-violation@0"},
      {"unknown kind", with(0, replace(good[0], "started", "begun")), "protocol-violation@0"},
      {"executing before started", {good[1]}, "protocol-violation@0"},
      {"a second started", {good[0], good[0]}, "protocol-violation@1"},
      {"a page before executing", {good[0], page0}, "protocol-violation@1"},
      {"pageCount 0", {good[0], good[1], page(0, 0, one_pending)}, "protocol-violation@2"},
      {"pageCount 40,001", {good[0], good[1], page(0, 40001, one_pending)}, "protocol-violation@2"},
      {"pageCount 40,000", {good[0], good[1], page(0, 40000, one_pending)}, "ok"},
      {"page 2 missing", {good[0], good[1], good[2], good[3], good[5]}, "protocol-violation@4"},
      {"page count changes", {good[0], good[1], good[2], page(1, 6, one_pending)}, "protocol-violation@3"},
      {"empty page of two", {good[0], good[1], page(0, 2, empty_page)}, "protocol-violation@2"},
      {"two items a page", {good[0], good[1], page(0, 1, two_items)}, "protocol-violation@2"},
      {"an item that is not one", {good[0], good[1], replace(page0, "\"cents\":\"100\"", "\"cents\":\"01\"")},
       "protocol-violation@2"},
      {"completed before any page", {good[0], good[1], good.back()}, "protocol-violation@2"},
      {"completed short of its pages", {good[0], good[1], good[2], good.back()}, "protocol-violation@3"},
      {"completed for another run", with(7, replace(good.back(), "\"runId\":\"run-1\"", "\"runId\":\"run-2\"")),
       "protocol-violation@7"},
      {"a worker failure code", {good[0], text(failed_frame(kNonce, SessionCode::EngineFailed))}, "protocol-violation@1"},
      {"cancel acknowledged", {good[0], text(failed_frame(kNonce, SessionCode::Cancelled))}, "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a new state, because the reader remembers the frames it has taken.
    WorkerReplyState state(kNonce, kRunId);
    EXPECT_EQ(feed(state, row.lines), row.outcome);
  }
}

// These rows pass line by line and are decided only on assembly, where the rebuilt result, the
// commitment and the exit status come together.
TEST(WorkerReplies, AssembleOnlyAResultThatMatchesItsCommitment) {
  const auto good = reply_lines(sample_result());
  const std::string commitment = *contracts::compute_result_commitment(sample_result());
  std::string upper = commitment;
  // toupper is defined only for values of an unsigned char or EOF, hence the inner cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  json::Object residual;
  residual.emplace("B7", json::Value("-5"));
  // Repeats the sample's own "B7" with the same amount, so the refusal comes from the repeated id
  // and not from a conflict between amounts. Index 5 makes it the sixth page.
  const std::string repeated_residual = text(result_page_frame(kNonce, 5, 6, page_of({}, {}, residual)));
  auto six_pages = good;
  six_pages.back() = text(completed_frame(kNonce, 6, commitment, 3, kRunId));
  // Goes in just before completed and moves it from position 7 to 8. The loop below then raises
  // the count on the five original pages, positions 2 to 6; the new page already says 6. Left at
  // 5, the counts would disagree and the lines would be refused before assembly.
  six_pages.insert(six_pages.end() - 1, repeated_residual);
  for (std::size_t i = 2; i < 7; ++i) six_pages[i] = replace(six_pages[i], "\"pageCount\":5", "\"pageCount\":6");

  struct Row {
    std::string name;
    std::vector<std::string> lines;
    bool exit_zero;
    std::string outcome;
  };
  // A non-zero exit outweighs everything the lines said: it turns both a complete result and an
  // acknowledged cancel into "worker-exit-failed". The upper-case row shows that the commitment is
  // compared letter for letter, and the changed revision no longer fits the commitment sent with
  // it.
  const std::vector<Row> rows = {
      {"complete", good, true, "ok"},
      {"non-zero exit", good, false, "worker-exit-failed"},
      {"commitment in upper case", [&] { auto l = good; l.back() = replace(l.back(), commitment, upper); return l; }(),
       true, "protocol-violation"},
      {"another revision", [&] { auto l = good; l.back() = replace(l.back(), "\"revision\":3", "\"revision\":4"); return l; }(),
       true, "protocol-violation"},
      {"a residual on two pages", six_pages, true, "protocol-violation"},
      {"no completed", {good.begin(), good.end() - 1}, true, "output-ended"},
      {"cancel acknowledged, exit 0", {good[0], good[1], text(failed_frame(kNonce, SessionCode::Cancelled))}, true,
       "cancelled"},
      {"cancel acknowledged, exit 1", {good[0], good[1], text(failed_frame(kNonce, SessionCode::Cancelled))}, false,
       "worker-exit-failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WorkerReplyState state(kNonce, kRunId);
    // Must be an assertion: a line refused here would mean the row never reached the assembly it
    // is meant to test.
    ASSERT_EQ(feed(state, row.lines), "ok");
    auto result = assemble_worker_result(std::move(state), row.exit_zero);
    EXPECT_EQ(result ? "ok" : std::string(to_text(result.error())), row.outcome);
  }
}

// Only the page body counts towards the limit, not the frame around it, so the body is written out
// alone to learn its size. Starting at the limit less that size, the page lands exactly on the
// limit and passes; one byte more is "result-too-large". The position is 0 because the last feed
// gets a list of one line.
TEST(WorkerReplies, BoundThePageBytes) {
  const auto good = reply_lines(sample_result());
  std::string page_text;
  json::write_json(page_text, page_of({contracts::allocation_to_value(allocation(1))}, {}, {}));
  for (const auto& [already, outcome] :
       std::vector<std::pair<std::uint64_t, std::string>>{{kMaxResultPageBytes - page_text.size(), "ok"},
                                                          {kMaxResultPageBytes - page_text.size() + 1,
                                                           "result-too-large@0"}}) {
    SCOPED_TRACE(already);
    WorkerReplyState state(kNonce, kRunId);
    ASSERT_EQ(feed(state, {good[0], good[1]}), "ok");
    // Set by hand after the opening frames, which saves feeding enough pages to come near the
    // limit.
    state.page_bytes = already;
    EXPECT_EQ(feed(state, {good[2]}), outcome);
  }
}

}  // namespace
}  // namespace ledgrove::worker
