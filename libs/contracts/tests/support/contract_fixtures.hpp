#pragma once
// Small valid contract values for the shape tests, and helpers to bend them one member at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/records.hpp"

namespace ledgrove::contracts {

// So that failed expectations show "INVALID_DATE" rather than a byte.
void PrintTo(ContractError code, std::ostream* out);

namespace fixtures {

// Company root and an establishment of it with valid check digits.
inline constexpr std::string_view kRoot = "12ABC345";
inline constexpr std::string_view kEstablishment = "12ABC34501DE35";
// A valid numeric establishment of another company.
inline constexpr std::string_view kOtherEstablishment = "11222333000181";
inline constexpr std::string_view kSha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kVersionText =
    "sha256:fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// --- valid values ----------------------------------------------------------------------------
[[nodiscard]] json::Value ref_value(std::string_view source_id = "src-1", std::string_view file_id = "file-1",
                                    json::Value sheet = nullptr, std::uint64_t row = 7);
[[nodiscard]] json::Value component_value();  // a fee of "-150"
// A bank entry of 2024-03-10 with reference "NF 123", no description and one fee component.
[[nodiscard]] json::Value entry_value();
[[nodiscard]] json::Value digest_value(std::string_view source_id, std::string_view file_id,
                                       std::string_view sha256 = kSha256);
// Run "run-1", window 2024-03-01 to 2024-03-31, one digest.
[[nodiscard]] json::Value manifest_value();
// Rule "rule-1", origins (src-1, file-1, row 1) and (src-2, file-2, row 2), one reason code.
[[nodiscard]] json::Value evidence_value();
[[nodiscard]] json::Value allocation_value();  // settlement-bank, "1500"
// Run "run-1", one allocation, one pending id, one residual, revision 3.
[[nodiscard]] json::Value result_value();
// A row with the bank entry, one allocation, "0", "matched", revision 3.
[[nodiscard]] json::Value row_value();
// Run "run-1", one row, nextCursor "QUFB".
[[nodiscard]] json::Value projection_value();

// The same records in memory, equal to what the parse operations read from the values above.
[[nodiscard]] Entry bank_entry();
[[nodiscard]] RunManifest run_manifest();
[[nodiscard]] Allocation allocation();
[[nodiscard]] LocalReadRow row();

// --- bending values --------------------------------------------------------------------------
// The member `name` of an object, created as null when missing.
json::Value& at(json::Value& object, std::string_view name);
// Element `index` of an array (which must be that long).
json::Value& item(json::Value& array, std::size_t index);
void erase(json::Value& object, std::string_view name);
// An array of `count` copies of `element`.
[[nodiscard]] json::Value repeated(const json::Value& element, std::size_t count);
// `count` bytes of `c`.
[[nodiscard]] std::string bytes(std::size_t count, char c = 'a');
// Parses a JSON text that the test knows to be well-formed.
[[nodiscard]] json::Value parse(std::string_view text);

using Mutation = std::function<void(json::Value&)>;

// One row of a shape table: what to change in the valid value, and the code expected
// (nullopt: the value still passes).
struct ShapeCase {
  std::string name;
  Mutation mutate;
  std::optional<ContractError> expected;
};

[[nodiscard]] inline std::optional<ContractError> code_of(const Status& status) {
  if (status) return std::nullopt;
  return status.error();
}
template <class T>
[[nodiscard]] std::optional<ContractError> code_of(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

inline constexpr std::optional<ContractError> kPass = std::nullopt;

}  // namespace fixtures
}  // namespace ledgrove::contracts
