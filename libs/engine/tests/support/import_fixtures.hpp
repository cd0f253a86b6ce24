#pragma once
// Small builders shared by the import tests.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "import/frame.hpp"
#include "ledgrove/engine/import/import.hpp"

namespace ledgrove::engine {

// Failure messages show a code by its text.
void PrintTo(ImportCode code, std::ostream* os);

}  // namespace ledgrove::engine

namespace ledgrove::engine::testing {

// The text an outcome's code leaves the engine with, so that tables can compare texts.
std::optional<std::string> code_text(const std::optional<ImportCode>& code);
// The code of a text a table spells; an unknown text fails the test.
ImportCode code_of(std::string_view text);


// A valid source: root 12ABC345 with the establishment 12ABC34501DE35.
ImportSourceContext source_context(contracts::SourceRole role = contracts::SourceRole::Erp);

// A clock the test moves by hand.
struct FakeClock {
  static MonotonicInstant now() noexcept;
  static void set(MonotonicInstant instant) noexcept;
  static void advance(std::chrono::nanoseconds by) noexcept;
};

// Runs `import` once with a deadline that never comes, counting the clock's readings (it must
// succeed, with at most `max_readings` of them), then once for every reading, with the deadline
// passing at that reading: each run must answer DEADLINE_EXCEEDED and hand over nothing.
void expect_deadline_seen_at_every_reading(const std::function<ImportResult(const ImportContext&)>& import,
                                           std::uint64_t max_readings);

// Default limits, an unset flag the test may set, the fake clock with a deadline 30 s ahead.
struct TestContext {
  TestContext();
  ImportContext context;
  std::shared_ptr<std::atomic<bool>> flag;
  void cancel() { flag->store(true); }
};

}  // namespace ledgrove::engine::testing
