/*
 * Builds the contexts and sources the import tests start from and holds the state behind their
 * clocks: one instant that FakeClock reads and moves, and a counter with a trip point for the
 * counting clock. A context carries its clock as a plain function pointer, so this state lives at
 * namespace level and outlasts a single test.
 */
#include "support/import_fixtures.hpp"

#include <gtest/gtest.h>

namespace ledgrove::engine {

void PrintTo(ImportCode code, std::ostream* os) { *os << to_text(code); }

}  // namespace ledgrove::engine

namespace ledgrove::engine::testing {
namespace {
MonotonicInstant fake_now = MonotonicInstant(std::chrono::seconds(1000));
}

std::optional<std::string> code_text(const std::optional<ImportCode>& code) {
  if (!code) return std::nullopt;
  return std::string(to_text(*code));
}

ImportCode code_of(std::string_view text) {
  const std::optional<ImportCode> code = import_code_from_text(text);
  EXPECT_TRUE(code.has_value()) << "no import code is spelt " << text;
  // The failure is already recorded, so any code will do to let the test run on.
  return code.value_or(ImportCode::MissingRequiredField);
}

ImportSourceContext source_context(contracts::SourceRole role) {
  ImportSourceContext source;
  source.source_id = "src-1";
  source.file_id = "file-1";
  source.root = "12ABC345";
  source.establishment = "12ABC34501DE35";
  source.account_id = "acct-1";
  source.role = role;
  return source;
}

MonotonicInstant FakeClock::now() noexcept { return fake_now; }
void FakeClock::set(MonotonicInstant instant) noexcept { fake_now = instant; }
void FakeClock::advance(std::chrono::nanoseconds by) noexcept { fake_now += by; }

namespace {
std::uint64_t clock_readings = 0;
std::uint64_t clock_passes_at = 0;  // 0: never

MonotonicInstant counting_clock() noexcept {
  ++clock_readings;
  // Before the trip point the answer is zero, below the 1 s deadline; from it on, the largest
  // instant, past that deadline.
  return clock_passes_at != 0 && clock_readings >= clock_passes_at ? MonotonicInstant::max() : MonotonicInstant{};
}
}  // namespace

void expect_deadline_seen_at_every_reading(const std::function<ImportResult(const ImportContext&)>& import,
                                           std::uint64_t max_readings) {
  TestContext t;
  t.context.clock = &counting_clock;
  t.context.deadline = MonotonicInstant(std::chrono::seconds(1));
  clock_readings = 0;
  clock_passes_at = 0;
  auto whole = import(t.context);
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->code, std::nullopt);
  ASSERT_FALSE(whole->entries.empty());
  const std::uint64_t readings = clock_readings;
  EXPECT_LE(readings, max_readings);
  // The counter restarts for each run, so with 3 readings the deadline passes at the first, second
  // and third in turn.
  for (std::uint64_t at = 1; at <= readings; ++at) {
    SCOPED_TRACE(at);
    clock_readings = 0;
    clock_passes_at = at;
    auto stopped = import(t.context);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(code_text(stopped->code), "DEADLINE_EXCEEDED");
    EXPECT_EQ(stopped->severity, ImportSeverity::Unreadable);
    EXPECT_TRUE(stopped->entries.empty());
    EXPECT_TRUE(stopped->transaction_ids.empty());
  }
  clock_passes_at = 0;
}

TestContext::TestContext() : flag(std::make_shared<std::atomic<bool>>(false)) {
  context.cancel = flag;
  context.clock = &FakeClock::now;
  // Counted from the present fake instant, so a clock moved by an earlier test still leaves 30 s.
  context.deadline = FakeClock::now() + std::chrono::seconds(30);
}

}  // namespace ledgrove::engine::testing
