#pragma once
// Column resolution of the CSV source reader.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "import/cells.hpp"
#include "ledgrove/engine/import/mapping.hpp"

namespace ledgrove::engine {

// 0-based header positions of the mapped columns, found once per file.
struct CsvColumnPlan {
  ResolvedColumns money;
  std::size_t date = 0;
  std::optional<std::size_t> reference;
  std::optional<std::size_t> description;
  std::vector<std::size_t> components;
};

// "AMBIGUOUS_HEADER" for a header text given twice (mapped or not), else "MISSING_REQUIRED_FIELD"
// for the first mapped header not found; lookups are exact.
[[nodiscard]] std::expected<CsvColumnPlan, ImportCode> resolve_csv_columns(
    std::span<const std::string_view> header, const SourceMapping& mapping);

}  // namespace ledgrove::engine
