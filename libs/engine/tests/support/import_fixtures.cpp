#include "support/import_fixtures.hpp"

namespace ledgrove::engine::testing {
namespace {
MonotonicInstant fake_now = MonotonicInstant(std::chrono::seconds(1000));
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

TestContext::TestContext() : flag(std::make_shared<std::atomic<bool>>(false)) {
  context.cancel = flag;
  context.clock = &FakeClock::now;
  context.deadline = FakeClock::now() + std::chrono::seconds(30);
}

}  // namespace ledgrove::engine::testing
