#pragma once
// Small records and helpers shared by the wire tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/records.hpp"

namespace ledgrove::desktop::wire::testing {

namespace json = contracts::json;

// A value read by the ordinary reader; the test fails when the text is not JSON.
inline json::Value value_of(std::string_view text) {
  auto value = json::read_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

// `depth` nested arrays around nothing: "[[...]]".
inline std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

inline contracts::Ref sample_ref() { return contracts::Ref{"src-1", "file-1", std::nullopt, 7}; }

inline contracts::Entry sample_entry() {
  contracts::Entry entry;
  entry.id = "e1";
  entry.role = contracts::SourceRole::Bank;
  entry.root = "12345678";
  entry.establishment = "12345678000190";
  entry.account_id = "acc";
  entry.date = "2026-01-31";
  entry.cents = "-1050";
  entry.reference = "NF 1";
  entry.origin = sample_ref();
  return entry;
}

inline contracts::Allocation sample_allocation() {
  contracts::Allocation allocation;
  allocation.stage = contracts::AllocationStage::ErpBank;
  allocation.left_id = "e0";
  allocation.right_id = "e1";
  allocation.cents = "1050";
  allocation.evidence.rule_id = "r1";
  allocation.evidence.origins = {sample_ref()};
  allocation.evidence.reason_codes = {contracts::ReasonCode::ReferenceMatch};
  return allocation;
}

}  // namespace ledgrove::desktop::wire::testing
