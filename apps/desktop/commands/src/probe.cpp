#include "ledgrove/desktop/commands/probe.hpp"

#include <array>
#include <limits>
#include <span>
#include <thread>
#include <utility>

#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/desktop/wire/worker_probe.hpp"
#include "ledgrove/vault/user_protection.hpp"

namespace ledgrove::desktop::commands {
namespace {

namespace json = contracts::json;
using platform::ChildClock;

// How long a killed worker is waited for; SIGKILL cannot be ignored, so this is only a bound.
constexpr std::chrono::seconds kReapWait{5};

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

// Kills and reaps the worker before a failure is answered; errors are ignored, the answer stands.
std::unexpected<std::string> fail_after_start(platform::Child& child, std::string_view code) {
  (void)child.terminate();
  (void)child.wait_until(ChildClock::now() + kReapWait);
  child.close_input();
  child.close_output();
  return fail(code);
}

// What the worker wrote, read after it exited: at most one byte beyond the longest reply, so that
// "too large" is seen without reading more. Bounded by the deadline too, since a descendant of
// the worker could keep the pipe open after the worker itself has gone.
std::expected<std::string, std::string> read_reply(platform::Child& child, ChildClock::time_point deadline) {
  std::array<char, wire::kMaxProbeReplyBytes + 1> buffer{};
  std::size_t used = 0;
  while (used < buffer.size()) {
    auto ready = child.wait_output(deadline);
    if (!ready || !*ready) return fail(kWorkerPipeFailed);
    auto got = child.read_output(std::span<char>(buffer).subspan(used));
    if (!got) return fail(kWorkerPipeFailed);
    if (*got == 0) break;
    used += *got;
  }
  child.close_output();
  return std::string(buffer.data(), used);
}

std::optional<std::int64_t> signed_argument(const shell::CommandContext& c, std::size_t index) {
  if (index >= c.args.size()) return std::nullopt;
  const json::Value& value = c.args[index];
  if (const auto* negative = value.if_negative()) return *negative;
  if (const auto* positive = value.if_unsigned();
      positive != nullptr && *positive <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(*positive);
  }
  return std::nullopt;
}

}  // namespace

std::string probe_request(std::int64_t left, std::int64_t right) {
  // The object's members are kept in byte order, which is the order the worker is sent.
  json::Object request;
  request.emplace("command", json::Value("sum"));
  request.emplace("hold_ms", json::Value::unsigned_integer(kProbeHoldMs));
  request.emplace("left", json::Value::integer(left));
  request.emplace("right", json::Value::integer(right));
  request.emplace("version", json::Value::unsigned_integer(1));
  return json::to_json(json::Value(std::move(request)));
}

bool proves_cipher(const vault::VaultProbeReport& report) {
  return !report.cipher_version.empty() && report.value_read == vault::kProbeSyntheticValue &&
         report.wrong_key_rejected && report.keyless_rejected && !report.plaintext_found;
}

std::expected<std::int64_t, std::string> run_worker_probe(runs::WorkerLauncher& launcher,
                                                         const std::filesystem::path& worker, std::int64_t left,
                                                         std::int64_t right) {
  const std::string request = probe_request(left, right);
  if (request.empty()) return fail(kWorkerRequestFailed);

  // A worker that has already gone must fail the write, not end this program.
  runs::ignore_sigpipe();
  auto started = launcher.launch(platform::ChildCommand{.program = worker, .args = {}});
  if (!started || !*started) return fail(kWorkerStartFailed);
  platform::Child& child = **started;

  if (!child.write_input(request)) return fail_after_start(child, kWorkerPipeFailed);
  child.close_input();
  const auto deadline = ChildClock::now() + kProbeDeadline;

  for (;;) {
    // The exit is looked at before the deadline, so a worker that has exited never times out.
    auto exited = child.try_wait();
    if (!exited) return fail_after_start(child, kWorkerWaitFailed);
    if (*exited) {
      if (!(*exited)->success()) return fail_after_start(child, kWorkerRejectedRequest);
      auto reply = read_reply(child, deadline);
      if (!reply) return fail_after_start(child, reply.error());
      auto sum = wire::accept_probe_reply(*reply);
      if (!sum) return fail_after_start(child, wire::to_text(sum.error()));
      return *sum;
    }
    if (ChildClock::now() >= deadline) return fail_after_start(child, kWorkerTimeout);
    std::this_thread::sleep_for(kProbePollInterval);
  }
}

void register_probe_commands(shell::CommandRegistry& registry, ProbeCommandDeps deps) {
  if (!deps.launcher) deps.launcher = std::make_shared<runs::ProcessLauncher>();
  if (!deps.self_test) deps.self_test = [] { return vault::probe_vault(vault::user_data_protection()); };
  registry.add("sum_in_worker", [deps = std::move(deps)](const shell::CommandContext& c) -> shell::CommandAnswer {
    if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
    const auto left = signed_argument(c, 0);
    const auto right = signed_argument(c, 1);
    if (!left || !right || !deps.pool) return std::unexpected(std::string(shell::kCommandUnavailable));
    if (!deps.worker || deps.worker->empty()) return std::unexpected(std::string(kWorkerPathUnavailable));

    auto sum = run_blocking(
        *deps.pool,
        [self_test = deps.self_test, launcher = deps.launcher, worker = *deps.worker, l = *left,
         r = *right]() -> std::expected<std::int64_t, std::string> {
          auto report = self_test();
          if (!report) return fail(vault::to_text(report.error()));
          // No worker is started on a cipher that does not prove itself.
          if (!proves_cipher(*report)) return fail(kVaultProbeFailed);
          return run_worker_probe(*launcher, worker, l, r);
        },
        kFoundationTaskFailed);
    if (!sum) return std::unexpected(std::move(sum.error()));
    if (!*sum) return std::unexpected(std::move(sum->error()));
    return json::Value::integer(**sum);
  });
}

}  // namespace ledgrove::desktop::commands
