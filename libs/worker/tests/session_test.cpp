// Whole sessions in process: the reader thread, the loop, the engine thread and the final
// frames, over memory streams.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ledgrove/contracts/commitments.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/contracts/shapes.hpp"
#include "ledgrove/engine/matching/engine.hpp"
#include "ledgrove/worker/protocol/frames.hpp"
#include "session.hpp"
#include "support/worker_fixtures.hpp"

namespace ledgrove::worker {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using contracts::ReconciliationResult;
namespace json = contracts::json;

// A line without a string "kind" gives "?", so a bad frame shows up as a mismatch in the compared
// list instead of a null dereference. A line that isn't readable JSON also records a test failure
// inside reply.
std::string kind_of(const std::string& line) {
  const json::Value value = reply(line);
  const json::Value* kind = value.find("kind");
  return kind && kind->is_string() ? *kind->if_string() : "?";
}

// Comparing this whole list checks the order of the frames and, at the same time, that no extra
// frame was written.
std::vector<std::string> kinds(const CaptureOutput& output) {
  std::vector<std::string> out;
  for (const std::string& line : output.lines()) out.push_back(kind_of(line));
  return out;
}

// Turns a status into text, so that a table row can name the expected ending as a plain string and
// a failed check prints readably.
std::string code_text(const SessionStatus& status) { return status ? "ok" : std::string(to_text(status.error())); }

// The members stand in byte order (code, kind, nonce, version), since the tests compare replies as
// exact text. There is no line feed, because CaptureOutput::lines cuts it off. The code is
// inserted unescaped, so it must not need JSON escaping.
std::string failed_line(std::string_view code) {
  return R"({"code":")" + std::string(code) + R"(","kind":"failed","nonce":")" + std::string(kNonce) + R"(","version":1})";
}

// An engine run the test steers: it says when it has started, then waits for the token's
// flag or for the test to let it go, and answers `outcome` (no value: ends without one).
struct EngineGate {
  // The flags are atomic because the thread running the engine and the test thread both use them.
  // `outcome` is a plain field, so it must be set before the session starts and left alone
  // afterwards.
  std::atomic<bool> started{false};
  std::atomic<bool> released{false};
  std::atomic<bool> finished{false};
  std::optional<EngineOutcome> outcome;

  // Pass the gate's own shared_ptr as `self`. The lambda keeps that reference, so the gate stays
  // alive even if the run outlasts the session and the test's own handle. The gate doesn't store
  // the runner, so no ownership cycle arises.
  EngineRunner runner(std::shared_ptr<EngineGate> self) {
    return [self](const contracts::RunManifest&, std::span<const contracts::Entry>,
                  const engine::CancelToken& token) -> std::optional<EngineOutcome> {
      self->started = true;
      // The deadline bounds a run whose cancel never arrives: after 20 seconds it answers as if
      // released, rather than hanging the test program.
      const auto give_up = std::chrono::steady_clock::now() + 20s;
      while (!token.cancelled() && !self->released && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
      }
      // The outcome is copied before `finished` is set, so a test that has seen `finished` knows
      // the runner is done reading it.
      std::optional<EngineOutcome> out = self->outcome;
      self->finished = true;
      return out;
    };
  }

  // Polls up to 20,000 times with 1 ms sleeps, so it waits at least 20 seconds before failing.
  // ASSERT_TRUE needs a function returning void, and on failure it returns from this helper, not
  // from the calling test.
  void wait_started() const {
    for (int i = 0; i < 20000 && !started; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(started);
  }
  // Gives up silently after the same wait, since it serves to let the run wind down before the
  // next row and not to check anything.
  void wait_finished() const {
    for (int i = 0; i < 20000 && !finished; ++i) std::this_thread::sleep_for(1ms);
  }
};

// The runner answers at once and ignores the manifest, the entries and the token. An empty
// optional plays an engine that ended without an outcome, which is different from an outcome that
// holds an error.
EngineRunner fixed_runner(std::optional<EngineOutcome> outcome) {
  return [outcome](const contracts::RunManifest&, std::span<const contracts::Entry>,
                   const engine::CancelToken&) { return outcome; };
}

// `chunk` caps the bytes handed over per read, so a small value splits frames across reads. With
// default options no runner is scripted, and the session's result is then expected to match the
// real engine's.
SessionStatus run_text(const std::string& input, CaptureOutput& output, const SessionOptions& options = {},
                       std::size_t chunk = 4096) {
  return run_frame_session(std::make_shared<StringInput>(input, chunk), output, options);
}

// The number goes into both ids and both origin rows, so allocations built from different numbers
// have different JSON and a swapped page is noticed.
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

// The text holds four lines of 8, 2, 9,002 and 5 bytes. With one byte per read each line is spread
// over several reads, while larger chunks can bring several lines at once, so leftover bytes must
// carry over to the next call. Lines keep their line feed, and the bare "\r\n" comes back as a
// line of its own.
TEST(ReadFrameLine, SplitsLinesWhateverTheReadSizes) {
  const std::string text = "{\"a\":1}\n\r\n" + std::string(9000, ' ') + "x\nlast\n";
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{8192}, std::size_t{100000}}) {
    SCOPED_TRACE(chunk);
    StringInput input(text, chunk);
    BufferedInput buffered(input);
    std::vector<std::string> lines;
    // The loop stops at the first status other than Line, so a premature failure shows up as
    // missing lines in the comparison below.
    for (LineRead read = read_frame_line(buffered); read.status == LineStatus::Line; read = read_frame_line(buffered)) {
      lines.push_back(read.line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}\n", "\r\n", std::string(9000, ' ') + "x\n", "last\n"}));
  }

  struct Row {
    std::string name;
    std::string text;
    // Makes the stream report an error, instead of the end, once the text is used up.
    bool fail_at_end;
    LineStatus expected;
  };
  // The limit of 65,536 bytes includes the line feed: 65,535 spaces plus one fit, 65,536 plus one
  // don't. The end of input counts as a clean end only when no bytes are waiting; "{}" without a
  // line feed is a failure.
  const std::vector<Row> rows = {
      {"empty input", "", false, LineStatus::EndOfInput},
      {"65,536 bytes with the line feed", std::string(65535, ' ') + "\n", false, LineStatus::Line},
      {"65,537 bytes with the line feed", std::string(65536, ' ') + "\n", false, LineStatus::Failed},
      {"no line feed at the end", "{}", false, LineStatus::Failed},
      {"a read error", "", true, LineStatus::Failed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StringInput input(row.text, 4096, row.fail_at_end);
    BufferedInput buffered(input);
    EXPECT_EQ(read_frame_line(buffered).status, row.expected);
  }
}

TEST(FrameSession, WritesTheEngineResultAsPagesAndItsCommitment) {
  const auto entries = small_run_entries();
  // The reference comes from calling the engine directly on the same manifest and entries with
  // default limits, the ones manifest() takes its rule fingerprint from.
  auto expected = engine::run_matching_fresh(manifest(), entries, engine::MatchingLimits{});
  ASSERT_TRUE(expected.has_value());
  const ReconciliationResult& result = expected->result;
  // Each allocation, pending id and residual takes one page, so this sum is also the expected page
  // count.
  const std::size_t items = result.allocations.size() + result.pending_ids.size() + result.residuals.size();
  // These two checks guard the test data: without an allocation and at least one leftover, the
  // rebuilding below could succeed without covering both sorts of page.
  ASSERT_GT(result.allocations.size(), 0u);
  ASSERT_GT(result.pending_ids.size() + result.residuals.size(), 0u);

  // The input ends right after "execute": the run goes on and is reported in full.
  CaptureOutput output;
  // The three entries are split over two frames and must reach the engine as one list in this
  // order. Reads of 5 bytes make the frames straddle read borders.
  const std::string input = start_line() + entries_line({entries[0]}) + entries_line({entries[1], entries[2]}) + execute_line();
  EXPECT_EQ(code_text(run_text(input, output, {}, 5)), "ok");

  const auto lines = output.lines();
  // The three extra lines are "started", "executing" and "completed". This is an ASSERT because
  // the loop below indexes up to lines[items + 1].
  ASSERT_EQ(lines.size(), items + 3);
  EXPECT_EQ(lines[0], R"({"kind":"started","nonce":")" + std::string(kNonce) + R"(","version":1})");
  EXPECT_EQ(lines[1], R"({"kind":"executing","nonce":")" + std::string(kNonce) + R"(","version":1})");

  // Put the pages back together: they must give the engine's own result.
  ReconciliationResult rebuilt;
  // The pages don't carry the run id or the revision, so both are copied over to let the whole
  // structs be compared at the end.
  rebuilt.run_id = result.run_id;
  rebuilt.revision = result.revision;
  for (std::size_t i = 0; i < items; ++i) {
    SCOPED_TRACE(lines[i + 2]);
    json::Value page_frame = reply(lines[i + 2]);
    EXPECT_EQ(json::to_json(page_frame), lines[i + 2]) << "members out of byte order";
    EXPECT_EQ(kind_of(lines[i + 2]), "resultPage");
    EXPECT_EQ(*page_frame.find("pageIndex")->if_unsigned(), i);
    EXPECT_EQ(*page_frame.find("pageCount")->if_unsigned(), items);
    const json::Value& page = *page_frame.find("page");
    ASSERT_EQ(page.if_object()->size(), 3u);
    // Counts what the page carries over its three members. Exactly one item is allowed, whichever
    // member holds it.
    std::size_t held = page.find("allocations")->if_array()->size() + page.find("pendingIds")->if_array()->size() +
                       page.find("residuals")->if_object()->size();
    EXPECT_EQ(held, 1u);
    for (const json::Value& a : *page.find("allocations")->if_array()) {
      rebuilt.allocations.push_back(*contracts::parse_allocation(json::Value(a)));
    }
    for (const json::Value& id : *page.find("pendingIds")->if_array()) rebuilt.pending_ids.push_back(*id.if_string());
    for (const auto& [id, cents] : *page.find("residuals")->if_object()) rebuilt.residuals.emplace(id, *cents.if_string());
  }
  // Allocations and pending ids were appended in page order, so this also checks that paging keeps
  // the engine's order.
  EXPECT_EQ(rebuilt, result);

  const json::Value completed = reply(lines.back());
  EXPECT_EQ(json::to_json(completed), lines.back());
  const json::Value& metadata = *completed.find("metadata");
  EXPECT_EQ(kind_of(lines.back()), "completed");
  EXPECT_EQ(*metadata.find("pageCount")->if_unsigned(), items);
  // The commitment is recomputed from the engine's own result. Since the rebuilt pages equal that
  // result, a receiver can check the pages it collected against this value.
  EXPECT_EQ(*metadata.find("resultCommitment")->if_string(), *contracts::compute_result_commitment(result));
  EXPECT_EQ(*metadata.find("revision")->if_unsigned(), result.revision);
  EXPECT_EQ(*metadata.find("runId")->if_string(), "run-1");
}

TEST(FrameSession, LaysOutOnePagePerItem) {
  ReconciliationResult many;
  many.run_id = "run-1";
  many.allocations = {allocation(3), allocation(1), allocation(2)};  // result order, not sorted
  many.pending_ids = {"P1"};
  // Given with R2 first, yet the expected pages below have R1 first: residual pages go out ordered
  // by id, while allocations keep the order of the result.
  many.residuals = {{"R2", "-5"}, {"R1", "7"}};
  ReconciliationResult empty;
  empty.run_id = "run-1";

  struct Row {
    std::string name;
    ReconciliationResult result;
    std::vector<std::string> pages;  // the "page" members, in order
  };
  // The tail shared by the pages that carry an allocation, whose other two members are present but
  // empty.
  const std::string nothing = R"("pendingIds":[],"residuals":{})";
  const auto alloc_json = [](std::uint32_t n) { return json::to_json(contracts::allocation_to_value(allocation(n))); };
  // An empty result still gives one page, with all three members empty, so the page count is 1 and
  // not 0. The second row gives 3 + 1 + 2 = 6 pages.
  const std::vector<Row> rows = {
      {"empty result", empty, {R"({"allocations":[],"pendingIds":[],"residuals":{}})"}},
      {"three allocations, a pending id, two residuals",
       many,
       {"{\"allocations\":[" + alloc_json(3) + "]," + nothing + "}",
        "{\"allocations\":[" + alloc_json(1) + "]," + nothing + "}",
        "{\"allocations\":[" + alloc_json(2) + "]," + nothing + "}",
        R"({"allocations":[],"pendingIds":["P1"],"residuals":{}})",
        R"({"allocations":[],"pendingIds":[],"residuals":{"R1":"7"}})",
        R"({"allocations":[],"pendingIds":[],"residuals":{"R2":"-5"}})"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CaptureOutput output;
    ASSERT_EQ(code_text(run_text(start_line() + execute_line(), output, {fixed_runner(EngineOutcome(row.result))})), "ok");
    const auto lines = output.lines();
    // One line per page plus "started", "executing" and "completed": 4 lines for the empty result
    // and 9 for the other.
    ASSERT_EQ(lines.size(), row.pages.size() + 3);
    for (std::size_t i = 0; i < row.pages.size(); ++i) {
      // The first two lines are "started" and "executing", so page i is line i + 2. The frame is
      // compared as exact text, which pins the member order and the zero-based pageIndex.
      EXPECT_EQ(lines[i + 2], R"({"kind":"resultPage","nonce":")" + std::string(kNonce) + R"(","page":)" + row.pages[i] +
                                  R"(,"pageCount":)" + std::to_string(row.pages.size()) + R"(,"pageIndex":)" +
                                  std::to_string(i) + R"(,"version":1})");
    }
    EXPECT_EQ(lines.back(), R"({"kind":"completed","metadata":{"pageCount":)" + std::to_string(row.pages.size()) +
                                R"(,"resultCommitment":")" + *contracts::compute_result_commitment(row.result) +
                                R"(","revision":0,"runId":"run-1"},"nonce":")" + std::string(kNonce) +
                                R"(","version":1})");
  }
}

TEST(FrameSession, EndsOnEveryOutcomeWithTheRightFrames) {
  ReconciliationResult uncommittable;
  uncommittable.run_id = "run-1";
  uncommittable.allocations = {allocation(1)};
  // Amounts are strings of whole cents, such as "100". With "1.00" no commitment can be computed,
  // so the session must end before it writes any page.
  uncommittable.allocations[0].cents = "1.00";

  const std::string opened = start_line() + entries_line(small_run_entries());
  struct Row {
    std::string name;
    std::string input;
    EngineRunner runner;
    std::string status;
    std::vector<std::string> kinds;
    std::string last;  // the exact last line, when it matters
  };
  // Status "ok" means that the session reached a proper last frame, even if that frame is
  // "failed". Bad input or an unusable result gives an error status and no closing frame. The
  // duplicated entry passes the frame checks and is refused once the engine runs, hence
  // "executing" before "failed". The padded execute line of 65,536 bytes comes without a start, so
  // its nonce mismatch shows that it was parsed and not refused for its length.
  const std::vector<Row> rows = {
      {"cancel before execute", opened + cancel_line() + execute_line(), {}, "ok", {"started", "failed"}, failed_line("CANCELLED")},
      {"engine failure", opened + execute_line(), fixed_runner(EngineOutcome(std::unexpected(SessionCode::EngineFailed))), "ok",
       {"started", "executing", "failed"}, failed_line("C5_ENGINE_FAILED")},
      {"engine gone", opened + execute_line(), fixed_runner(std::nullopt), "ok", {"started", "executing", "failed"},
       failed_line("C5_ENGINE_DISCONNECTED")},
      {"engine that throws", opened + execute_line(),
       [](const contracts::RunManifest&, std::span<const contracts::Entry>, const engine::CancelToken&) -> std::optional<EngineOutcome> {
         // An exception leaving the runner must be caught on the engine side and reported like a
         // run without an outcome; uncaught on a thread, it would end the whole process.
         throw std::bad_alloc();
       },
       "ok", {"started", "executing", "failed"}, failed_line("C5_ENGINE_DISCONNECTED")},
      {"real engine refuses the run", start_line() + entries_line({small_run_entries()[0], small_run_entries()[0]}) + execute_line(), {},
       "ok", {"started", "executing", "failed"}, failed_line("C5_ENGINE_FAILED")},
      {"result without a commitment", opened + execute_line(), fixed_runner(EngineOutcome(uncommittable)), "C5_INVALID_RESULT",
       {"started", "executing"}, ""},
      {"input closed before execute", opened, {}, "C5_INCOMPLETE", {"started"}, ""},
      {"nothing at all", "", {}, "C5_INCOMPLETE", {}, ""},
      {"last frame without its line feed", opened + execute_line().substr(0, execute_line().size() - 1), {}, "C5_READ_FAILED",
       {"started"}, ""},
      {"overlong line", start_line() + padded(entries_line({}), 65537), {}, "C5_READ_FAILED", {"started"}, ""},
      {"line of 65,536 bytes is parsed", padded(execute_line(), 65536), {}, "C5_NONCE_MISMATCH", {}, ""},
      {"refused frame", opened + execute_line("other-nonce-0123456"), {}, "C5_NONCE_MISMATCH", {"started"}, ""},
      {"malformed JSON", opened + "{\"version\":1,\n", {}, "C5_INVALID_FRAME", {"started"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CaptureOutput output;
    EXPECT_EQ(code_text(run_text(row.input, output, {row.runner})), row.status);
    EXPECT_EQ(kinds(output), row.kinds);
    // The guard is needed as well as convenient: the row with no input produces no lines, and
    // back() on an empty vector is undefined.
    if (!row.last.empty()) {
      EXPECT_EQ(output.lines().back(), row.last);
    }
  }

  // A read error on the input is a read failure too.
  CaptureOutput output;
  // The start line arrives whole and the next read fails. That gives C5_READ_FAILED, where a plain
  // end at the same point gives C5_INCOMPLETE.
  EXPECT_EQ(code_text(run_frame_session(std::make_shared<StringInput>(start_line(), 4096, true), output)), "C5_READ_FAILED");
}

TEST(FrameSession, StopsARunningEngineOnCancel) {
  ReconciliationResult done;
  done.run_id = "run-1";
  // 254 entries frames: with start and execute, the budget of 256 lines is spent before the
  // stop arrives, which is still taken.
  std::string spent_budget = start_line();
  for (int i = 0; i < 254; ++i) spent_budget += entries_line({});
  spent_budget += execute_line();

  struct Row {
    std::string name;
    std::string opening;
    std::optional<EngineOutcome> outcome;
    int stops;
    std::string last;
  };
  // Once a stop is taken, a late result or engine error is dropped and CANCELLED is reported. A
  // run that ends without an outcome is still reported as disconnected, stop or no stop.
  const std::vector<Row> rows = {
      {"engine succeeds after the stop", start_line() + execute_line(), EngineOutcome(done), 1, failed_line("CANCELLED")},
      {"a second stop changes nothing", start_line() + execute_line(), EngineOutcome(done), 2, failed_line("CANCELLED")},
      {"engine fails after the stop", start_line() + execute_line(),
       EngineOutcome(std::unexpected(SessionCode::EngineFailed)), 1, failed_line("CANCELLED")},
      {"engine ends without an outcome", start_line() + execute_line(), std::nullopt, 1,
       failed_line("C5_ENGINE_DISCONNECTED")},
      {"stop past a spent budget", spent_budget, EngineOutcome(done), 1, failed_line("CANCELLED")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto gate = std::make_shared<EngineGate>();
    // Set before the session starts, because the engine's thread later reads this field without a
    // lock.
    gate->outcome = row.outcome;
    auto input = std::make_shared<FeedInput>();
    CaptureOutput output;
    input->push(row.opening);
    // The lambda borrows the locals by reference. `session` is declared after them and is
    // therefore destroyed first, and the future from std::async waits in its destructor, so the
    // locals outlive the session even when an ASSERT leaves the test early.
    auto session = std::async(std::launch::async, [&] { return run_frame_session(input, output, {gate->runner(gate)}); });
    // The stop has to reach a run that is under way; pushed earlier, it could be taken before the
    // runner was called.
    gate->wait_started();
    for (int i = 0; i < row.stops; ++i) input->push(cancel_line());
    // The input is still open here, so the session has to finish by itself without waiting for the
    // end of its input.
    ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(code_text(session.get()), "ok");
    EXPECT_EQ(kinds(output), (std::vector<std::string>{"started", "executing", "failed"}));
    EXPECT_EQ(output.lines().back(), row.last);
    // Gives a reader blocked in FeedInput::read its end of input. Waiting for the runner
    // afterwards keeps one row's threads from running on into the next.
    input->close();
    gate->wait_finished();
  }
}

// While the engine runs, a further entries or execute frame, or a line that isn't JSON, ends the
// session with an error and without a "failed" frame. The rows don't pin the exact code.
TEST(FrameSession, RefusesFramesWhileTheEngineRuns) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"entries", entries_line({})},
      {"execute", execute_line()},
      {"garbage", "]\n"},
  };
  for (const auto& [name, line] : rows) {
    SCOPED_TRACE(name);
    auto gate = std::make_shared<EngineGate>();
    auto input = std::make_shared<FeedInput>();
    CaptureOutput output;
    input->push(start_line() + execute_line());
    auto session = std::async(std::launch::async, [&] { return run_frame_session(input, output, {gate->runner(gate)}); });
    gate->wait_started();
    input->push(line);
    ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
    EXPECT_NE(code_text(session.get()), "ok");
    EXPECT_EQ(kinds(output), (std::vector<std::string>{"started", "executing"}));
    input->close();
    // No cancel frame was sent, so the gate is opened by hand; otherwise a runner whose token
    // isn't cancelled would sit until its 20-second deadline.
    gate->released = true;
    gate->wait_finished();
  }
}

TEST(FrameSession, ReportsAnOutputThatFails) {
  const std::string input = start_line() + entries_line(small_run_entries()) + execute_line();
  CaptureOutput whole;
  // This undisturbed run is the reference. The comparison relies on the same input giving the same
  // bytes on every run.
  ASSERT_EQ(code_text(run_text(input, whole)), "ok");
  const std::vector<std::string> lines = whole.lines();
  const std::size_t total = lines.size();
  // Whole frames written before the output breaks: none (at "started"), two (at the first page),
  // and all but the last (at "completed"). The output breaks at a byte, not at a write, since
  // the pages go out gathered into larger writes.
  for (std::size_t allowed : {std::size_t{0}, std::size_t{2}, total - 1}) {
    SCOPED_TRACE(allowed);
    std::size_t bytes = 0;
    // The extra 1 is the line feed that lines() removed. With lines of 10 and 20 bytes, two
    // allowed frames make a budget of 11 + 21 = 32.
    for (std::size_t i = 0; i < allowed; ++i) bytes += lines[i].size() + 1;
    CaptureOutput output = CaptureOutput::with_byte_budget(bytes);
    EXPECT_EQ(code_text(run_text(input, output)), "C5_RESPONSE_WRITE_FAILED");
    // The budget ends exactly on a line border, so the cut leaves no partial line that would raise
    // this count.
    EXPECT_EQ(output.lines().size(), allowed);
    EXPECT_EQ(output.text(), whole.text().substr(0, bytes));
  }
}

TEST(WriteFrameLine, RefusesARepliesBeyondTheLimitWhole) {
  // {"kind":"<pad>"} is 11 bytes around its padding.
  struct Row {
    std::size_t json_size;
    std::string status;
  };
  for (const Row& row : std::vector<Row>{{65536, "ok"}, {65537, "C5_RESPONSE_LIMIT"}}) {
    SCOPED_TRACE(row.json_size);
    json::Object frame;
    // For 65,536 bytes the padding is 65,525 characters; one more takes the frame over the limit.
    frame.emplace("kind", json::Value(std::string(row.json_size - 11, 'x')));
    CaptureOutput output;
    EXPECT_EQ(code_text(write_frame_line(output, json::Value(std::move(frame)))), row.status);
    // The limit for replies counts the JSON without its line feed, so the accepted frame puts
    // 65,537 bytes on the output. The refused one must leave nothing behind, not even a first
    // part.
    EXPECT_EQ(output.text().size(), row.status == "ok" ? row.json_size + 1 : 0u);
  }
}

}  // namespace
}  // namespace ledgrove::worker
