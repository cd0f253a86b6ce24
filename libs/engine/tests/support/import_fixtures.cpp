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

TestContext::TestContext() : flag(std::make_shared<std::atomic<bool>>(false)) {
  context.cancel = flag;
  context.clock = &FakeClock::now;
  context.deadline = FakeClock::now() + std::chrono::seconds(30);
}

}  // namespace ledgrove::engine::testing
