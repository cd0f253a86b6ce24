// A whole worker session against the engine run it carries.
//
//   WorkerSession       the built ledgrove-worker over pipes: start, 10,000 entries in frames of
//                       200, execute, then every result page and "completed" read back
//   SessionInProcess    the same session through the library over memory streams (no process,
//                       no pipes), to tell the process's share from the protocol's
//   EngineInProcess     run_matching_with_token alone on the same manifest and entries
//   ParseRequests       parse_frame over every request line (the session's request side)
//   WriteReplies        finish_engine_run over the engine's result: commitment, pages, "completed"
//
// Target: WorkerSession within 2x EngineInProcess.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/engine/matching/engine.hpp"
#include "ledgrove/platform/child_process.hpp"
#include "session.hpp"

namespace ledgrove::worker {
namespace {

using contracts::Entry;
using contracts::SourceRole;

constexpr std::string_view kProgram = LEDGROVE_WORKER_PATH;
constexpr std::string_view kNonce = "bench-nonce-0123456789";
constexpr std::size_t kEntries = 10000;
constexpr std::size_t kFrameEntries = 200;
constexpr int kAccounts = 40;
constexpr int kDays = 30;
constexpr std::size_t kOutputRoom = 8 << 20;  // the session's replies are about 4.2 MB

// Short source and file ids keep 200 entries inside one 64 KiB line.
std::string source_of(SourceRole role) {
  switch (role) {
    case SourceRole::Bank: return "b";
    case SourceRole::Erp: return "e";
    case SourceRole::Sales: return "s";
    case SourceRole::Settlement: return "t";
  }
  return "e";
}

struct BenchInput {
  contracts::RunManifest manifest;
  std::vector<Entry> entries;
  std::string requests;  // every request line of the session, as the desktop sends them
};

// 10,000 entries of one month over 40 accounts: ERP lines paired with bank lines by reference,
// sales with a fee composing settlements, settlements reaching the bank, and lines that find
// nothing.
BenchInput build_input() {
  BenchInput input;
  auto& m = input.manifest;
  m.run_id = "bench-run";
  m.root = "12ABC345";
  for (SourceRole role : {SourceRole::Bank, SourceRole::Erp, SourceRole::Sales, SourceRole::Settlement}) {
    m.input_digests.push_back({source_of(role), "1", std::string(64, 'c')});
  }
  m.mapping_version = "sha256:" + std::string(64, 'd');
  m.rule_version = engine::matching_config_fingerprint(engine::MatchingLimits{});
  m.engine_version = "1.0.0";

  std::uint32_t row = 0;
  const auto add = [&](std::string id, SourceRole role, std::int64_t cents, std::optional<std::string> reference,
                       int slot, std::vector<contracts::EntryComponent> components = {}) {
    Entry e;
    e.id = std::move(id);
    e.role = role;
    e.root = m.root;
    e.establishment = "12ABC34501DE35";
    e.account_id = "acc-" + std::to_string(slot / kDays % kAccounts);
    const int day = slot % kDays + 1;
    e.date = std::string("2024-03-") + (day < 10 ? "0" : "") + std::to_string(day);
    e.cents = std::to_string(cents);
    e.reference = std::move(reference);
    e.origin = contracts::Ref{source_of(role), "1", std::nullopt, ++row};
    e.components = std::move(components);
    input.entries.push_back(std::move(e));
  };
  int slot = 0;
  for (int i = 0; i < 3000; ++i, ++slot) {  // 6,000 ERP and bank lines that pair by reference
    const std::int64_t cents = 1000 + (i * 7919) % 500000;
    add("E-" + std::to_string(i), SourceRole::Erp, cents, "NF-" + std::to_string(i), slot);
    add("B-" + std::to_string(i), SourceRole::Bank, cents, "NF-" + std::to_string(i), slot);
  }
  for (int i = 0; i < 1200; ++i, ++slot) {  // 3,600 sales, settlements and their deposits
    const std::int64_t gross = 2000 + (i * 104729) % 300000;
    const std::int64_t fee = gross / 40;
    contracts::EntryComponent component{contracts::EntryComponentKind::Fee, std::to_string(-fee),
                                        contracts::Ref{"s", "1", std::nullopt, ++row}};
    add("S-" + std::to_string(i), SourceRole::Sales, gross, "AUT-" + std::to_string(i), slot, {component});
    add("T-" + std::to_string(i), SourceRole::Settlement, gross - fee, "AUT-" + std::to_string(i), slot);
    add("D-" + std::to_string(i), SourceRole::Bank, gross - fee, "AUT-" + std::to_string(i), slot);
  }
  while (input.entries.size() < kEntries) {  // lines that find nothing
    const std::size_t i = input.entries.size();
    add("U-" + std::to_string(i), SourceRole::Erp, 777 + static_cast<std::int64_t>(i), std::nullopt, slot++);
  }

  std::string& r = input.requests;
  r = R"({"version":1,"kind":"start","nonce":")" + std::string(kNonce) + R"(","manifest":)";
  contracts::write_manifest_json(m, r);
  r += "}\n";
  for (std::size_t first = 0; first < input.entries.size(); first += kFrameEntries) {
    r += R"({"version":1,"kind":"entries","nonce":")" + std::string(kNonce) + R"(","entries":[)";
    for (std::size_t i = first; i < std::min(first + kFrameEntries, input.entries.size()); ++i) {
      if (i > first) r += ',';
      contracts::write_entry_json(input.entries[i], r);
    }
    r += "]}\n";
  }
  r += R"({"version":1,"kind":"execute","nonce":")" + std::string(kNonce) + "\"}\n";
  return input;
}

const BenchInput& bench_input() {
  static const BenchInput input = build_input();
  return input;
}

bool ends_completed(const std::string& output) {
  const std::size_t last = output.rfind('\n', output.size() >= 2 ? output.size() - 2 : 0);
  const std::string_view line = std::string_view(output).substr(last == std::string::npos ? 0 : last + 1);
  return line.find("\"kind\":\"completed\"") != std::string_view::npos;
}

std::size_t count_lines(const std::string& output) {
  return static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n'));
}

// One run of the program: requests written from a thread of their own while the output is read.
std::string run_worker_process(const std::string& fence, const std::string& requests, int& exit_code) {
  auto spawned = platform::spawn_child({std::string(kProgram), {"--c5", "--execution-fence", fence}});
  if (!spawned) return {};
  platform::ChildProcess& child = **spawned;
  std::thread writer([&child, &requests] {
    (void)child.write_input(requests);
    child.close_input();
  });
  // Room for the whole output at once: regrowing a string of megabytes while the replies arrive
  // cost the harness more than reading them (20-40 ms a session), and that is no part of the
  // worker's session.
  std::string output;
  output.reserve(kOutputRoom);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    auto n = child.read_output(buffer);
    if (!n || *n == 0) break;
    output.append(buffer.data(), *n);
  }
  child.close_output();
  writer.join();
  auto exit = child.wait_until(platform::ChildClock::time_point::max());
  exit_code = exit && *exit && (*exit)->exited ? (*exit)->code : -1;
  return output;
}

void WorkerSession(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  const BenchInput& input = bench_input();
  const std::string fence = "/tmp/ledgrove-worker-bench-" + std::to_string(::getpid()) + ".fence";
  std::size_t lines = 0;
  for (auto _ : state) {
    int exit_code = -1;
    const std::string output = run_worker_process(fence, input.requests, exit_code);
    if (exit_code != 0 || !ends_completed(output)) {
      state.SkipWithError("the session did not complete");
      break;
    }
    lines = count_lines(output);
    benchmark::DoNotOptimize(output.data());
  }
  ::unlink(fence.c_str());
  state.counters["reply_lines"] = static_cast<double>(lines);
  state.counters["request_bytes"] = static_cast<double>(input.requests.size());
}

class MemoryInput final : public InputStream {
 public:
  explicit MemoryInput(std::string_view text) : text_(text) {}
  std::expected<std::size_t, StreamFailure> read(std::span<char> buffer) override {
    const std::size_t n = std::min(buffer.size(), text_.size());
    std::memcpy(buffer.data(), text_.data(), n);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
};

class MemoryOutput final : public OutputStream {
 public:
  std::expected<void, StreamFailure> write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::expected<void, StreamFailure> flush() override { return {}; }
  std::string text;
};

void SessionInProcess(benchmark::State& state) {
  const BenchInput& input = bench_input();
  for (auto _ : state) {
    MemoryOutput output;
    const SessionStatus status = run_frame_session(std::make_shared<MemoryInput>(input.requests), output);
    if (!status || !ends_completed(output.text)) {
      state.SkipWithError("the session did not complete");
      break;
    }
    benchmark::DoNotOptimize(output.text.data());
  }
}

void EngineInProcess(benchmark::State& state) {
  const BenchInput& input = bench_input();
  for (auto _ : state) {
    auto outcome = engine::run_matching_with_token(input.manifest, input.entries, engine::MatchingLimits{},
                                                   engine::new_cancel_token());
    if (!outcome) {
      state.SkipWithError("the engine refused the run");
      break;
    }
    benchmark::DoNotOptimize(outcome->result.allocations.data());
    state.counters["allocations"] = static_cast<double>(outcome->result.allocations.size());
    state.counters["pending"] = static_cast<double>(outcome->result.pending_ids.size());
    state.counters["residuals"] = static_cast<double>(outcome->result.residuals.size());
  }
}

// The two halves of the session's own work, apart: checking every request line, and writing
// every reply frame of the engine's result.
void ParseRequests(benchmark::State& state) {
  const BenchInput& input = bench_input();
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < input.requests.size();) {
    const std::size_t end = input.requests.find('\n', start) + 1;
    lines.push_back(std::string_view(input.requests).substr(start, end - start));
    start = end;
  }
  for (auto _ : state) {
    SessionState session;
    for (std::string_view line : lines) {
      if (parse_frame(session, line).kind == OutcomeKind::Refused) state.SkipWithError("a request was refused");
    }
    benchmark::DoNotOptimize(session.entries.data());
  }
}

void WriteReplies(benchmark::State& state) {
  const BenchInput& input = bench_input();
  auto outcome = engine::run_matching_fresh(input.manifest, input.entries, engine::MatchingLimits{});
  if (!outcome) {
    state.SkipWithError("the engine refused the run");
    return;
  }
  for (auto _ : state) {
    auto [sender, receiver] = make_channel<EngineOutcome>(1);
    EngineHandle handle{std::move(receiver), engine::new_cancel_token(), false};
    MemoryOutput output;
    const SessionStatus status =
        finish_engine_run(output, kNonce, handle, EnginePoll{EngineState::Done, EngineOutcome(outcome->result)});
    if (!status) state.SkipWithError("the result was not written");
    benchmark::DoNotOptimize(output.text.data());
  }
}

BENCHMARK(WorkerSession)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SessionInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EngineInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ParseRequests)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(WriteReplies)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ledgrove::worker
