#pragma once
// What every fuzz target shares: the input as text, a property check that aborts (so libFuzzer
// keeps the input as a crash), and an import context for the engine's facade.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/contracts/shapes.hpp"
#include "ledgrove/engine/import/import.hpp"

#define LEDGROVE_FUZZ_CHECK(condition)                                                             \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__);      \
      std::abort();                                                                                \
    }                                                                                              \
  } while (0)

namespace ledgrove::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) noexcept {
  return {reinterpret_cast<const char*>(data), size};
}

// Default limits, but a deadline far enough that a slow sanitized run never reaches it: the
// outcome must depend on the bytes alone, or libFuzzer cannot reproduce what it finds.
inline engine::ImportContext import_context() {
  engine::ImportContext context = engine::default_import_context();
  context.deadline = engine::steady_clock_now() + std::chrono::hours(24);
  return context;
}

// A valid source: root 12ABC345 with the establishment 12ABC34501DE35.
inline engine::ImportSourceContext source_context(contracts::SourceRole role) {
  engine::ImportSourceContext source;
  source.source_id = "src-1";
  source.file_id = "file-1";
  source.root = "12ABC345";
  source.establishment = "12ABC34501DE35";
  source.account_id = "acct-1";
  source.role = role;
  return source;
}

// Every entry an import accepted reads back equal from its own JSON text.
inline void check_entries(const engine::ImportResult& result) {
  if (!result || result->code) return;
  for (const contracts::Entry& entry : result->entries) {
    auto value = contracts::json::read_strict_json(contracts::json::to_json(contracts::entry_to_value(entry)));
    LEDGROVE_FUZZ_CHECK(value.has_value());
    auto again = contracts::parse_entry(std::move(*value));
    LEDGROVE_FUZZ_CHECK(again.has_value() && *again == entry);
  }
}

}  // namespace ledgrove::fuzz
