#pragma once
// Small builders shared by the import tests.

#include <atomic>
#include <memory>
#include <string>

#include "ledgrove/engine/import/import.hpp"

namespace ledgrove::engine::testing {

// A valid source: root 12ABC345 with the establishment 12ABC34501DE35.
ImportSourceContext source_context(contracts::SourceRole role = contracts::SourceRole::Erp);

// A clock the test moves by hand.
struct FakeClock {
  static MonotonicInstant now() noexcept;
  static void set(MonotonicInstant instant) noexcept;
  static void advance(std::chrono::nanoseconds by) noexcept;
};

// Default limits, an unset flag the test may set, the fake clock with a deadline 30 s ahead.
struct TestContext {
  TestContext();
  ImportContext context;
  std::shared_ptr<std::atomic<bool>> flag;
  void cancel() { flag->store(true); }
};

}  // namespace ledgrove::engine::testing
