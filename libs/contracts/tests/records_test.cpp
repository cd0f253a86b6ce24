/*
 * Pins values of the contract types: the number and text of error codes, the spellings of
 * enumerations in both directions, and the order that compare_origin gives to origins. The three
 * tests are independent and call the functions directly on literals.
 */
#include <gtest/gtest.h>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/records.hpp"

namespace ledgrove::contracts {
namespace {

TEST(ContractErrorTest, CodesKeepTheirNumbersAndTexts) {
  struct Row { ContractError code; int number; std::string_view text; };
  const Row rows[] = {
      {ContractError::InvalidMoney, 0, "INVALID_MONEY"},     {ContractError::InvalidDate, 1, "INVALID_DATE"},
      {ContractError::InvalidWindow, 2, "INVALID_WINDOW"},   {ContractError::OutOfRange, 3, "OUT_OF_RANGE"},
      {ContractError::MoneyOverflow, 4, "MONEY_OVERFLOW"},   {ContractError::InvalidContract, 5, "INVALID_CONTRACT"},
      {ContractError::UnknownField, 6, "UNKNOWN_FIELD"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(static_cast<int>(row.code), row.number);
    EXPECT_EQ(to_text(row.code), row.text);
  }
}

// A spelling matches whole and case-sensitively: "Erp" and "erp-bank " with its trailing blank
// yield nullopt.
TEST(SpellingTest, RecognisesExactSpellingsOnly) {
  EXPECT_EQ(from_spelling<SourceRole>("settlement"), SourceRole::Settlement);
  EXPECT_EQ(from_spelling<SourceRole>("Erp"), std::nullopt);
  EXPECT_EQ(from_spelling<AllocationStage>("settlement-bank"), AllocationStage::SettlementBank);
  EXPECT_EQ(from_spelling<AllocationStage>("erp-bank "), std::nullopt);
  EXPECT_EQ(from_spelling<ReasonCode>("review-approved"), ReasonCode::ReviewApproved);
  EXPECT_EQ(spelling(RunEventKind::Completed), "completed");
  // One state has two texts: the formatter writes "Partial" into the given string, while
  // spelling() returns "partial".
  std::string out;
  fmt_local_read_state(LocalReadState::Partial, out);
  EXPECT_EQ(out, "Partial");
  EXPECT_EQ(spelling(LocalReadState::Partial), "partial");
}

TEST(OriginOrderTest, SourceThenFileThenSheetThenRow) {
  // Row 900 against row 1 shows that the sheet decides before the row, and that an absent sheet
  // comes before a present one.
  Ref no_sheet{"s", "f", std::nullopt, 900};
  Ref sheet{"s", "f", "A", 1};
  EXPECT_TRUE(compare_origin(no_sheet, sheet) < 0);
  EXPECT_TRUE(compare_origin(Ref{"s", "f", {}, 1}, Ref{"s1", "a", {}, 0}) < 0);  // prefix first
  EXPECT_TRUE(compare_origin(Ref{"s", "f", "B", 5}, Ref{"s", "f", "a", 1}) < 0);  // bytes, not case-folded
  EXPECT_TRUE(compare_origin(Ref{"s", "f", "\xC3\xA7", 3}, Ref{"s", "f", "\xC3\xA7", 3}) == 0);
  EXPECT_TRUE(compare_origin(Ref{"s", "f", "\xC3\xA7", 3}, Ref{"s", "f", "z", 3}) > 0);  // unsigned bytes
}

}  // namespace
}  // namespace ledgrove::contracts
