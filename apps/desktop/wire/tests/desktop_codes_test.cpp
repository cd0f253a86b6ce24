/*
 * Pins how internal code texts turn into the public code and status that a caller gets. Two tests
 * walk the enum by casting 0 to kDesktopCodeCount - 1, so they rely on enumerators that run from
 * zero without gaps. The third goes in by text and compares with literal answers, which catches a
 * wrong table entry that a round trip alone would miss.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/desktop/wire/desktop_codes.hpp"

namespace ledgrove::desktop::wire {
namespace {

TEST(DesktopCodes, EveryCodeHasItsOwnTextAndReadsBack) {
  std::set<std::string_view> texts;
  for (std::size_t i = 0; i < kDesktopCodeCount; ++i) {
    const auto code = static_cast<DesktopCode>(i);
    SCOPED_TRACE(to_text(code));
    // insert reports false when the text is already in the set, so two codes sharing one text fail
    // here.
    EXPECT_TRUE(texts.insert(to_text(code)).second);
    EXPECT_EQ(desktop_code_from_text(to_text(code)), code);
    // Lookup by text and lookup by enumerator must give the same answer. This shows agreement
    // only; the literal values are pinned by the row table in the next test.
    EXPECT_EQ(public_error_for_code(to_text(code)), public_error(code));
  }
}

TEST(DesktopCodes, AnswerEachInnerCodeWithItsPublicCodeAndStatus) {
  struct Row {
    std::string inner;
    std::string_view code;
    std::uint16_t status;
  };
  // A text without a row of its own falls back to REQUEST_REJECTED with 422. MALFORMED_REQUEST
  // gets the same public code but 400, so the two cases differ by status alone and both columns
  // must be compared.
  const std::vector<Row> rows = {
      {"INVALID_RUN_ID", "INVALID_RUN_ID", 400},
      {"MALFORMED_REQUEST", "REQUEST_REJECTED", 400},  // the one renamed row
      {"REQUEST_REJECTED", "REQUEST_REJECTED", 422},   // not a row itself
      {"SESSION_REQUIRED", "SESSION_REQUIRED", 403},   // not 401
      {"RUN_NOT_FOUND", "RUN_NOT_FOUND", 404},
      {"RUN_BUSY", "RUN_BUSY", 409},
      {"IDEMPOTENCY_CAPACITY_EXCEEDED", "IDEMPOTENCY_CAPACITY_EXCEEDED", 409},
      {"INVALID_REQUEST", "INVALID_REQUEST", 422},  // not 400
      {"INPUT_TOO_LARGE", "INPUT_TOO_LARGE", 422},  // not 413
      {"LOCAL_RESULT_BUSY", "LOCAL_RESULT_BUSY", 422},
      {"EXPORT_SYNC_FAILED", "EXPORT_SYNC_FAILED", 422},
      {"EXPORT_PUBLICATION_FAILED", "EXPORT_PUBLICATION_FAILED", 503},
      {"CONTROL_UNAVAILABLE", "CONTROL_UNAVAILABLE", 503},
      // Exact comparison only.
      {"run_busy", "REQUEST_REJECTED", 422},
      {"RUN_BUSY ", "REQUEST_REJECTED", 422},
      {"RUN_BUS", "REQUEST_REJECTED", 422},
      {"", "REQUEST_REJECTED", 422},
      // Codes that never reach a caller under their own name.
      {"ROUTE_NOT_FOUND", "REQUEST_REJECTED", 422},
      {"UNAUTHENTICATED", "REQUEST_REJECTED", 422},
      {"SESSION_UNAVAILABLE", "REQUEST_REJECTED", 422},
      {"LOCAL_READ_IDENTITY_UNAVAILABLE", "REQUEST_REJECTED", 422},
      {"INPUT_STORE_FULL", "REQUEST_REJECTED", 422},
      {"RUN_START_PERSISTENCE_FAILED", "REQUEST_REJECTED", 422},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.inner);
    const PublicError answer = public_error_for_code(row.inner);
    EXPECT_EQ(answer.code, row.code);
    EXPECT_EQ(answer.status, row.status);
  }
}

TEST(DesktopCodes, GiveOnlyTheTableStatusesAndOneNotFound) {
  // A code given a status outside this set fails, so a new status has to be added here on purpose.
  const std::set<std::uint16_t> allowed = {400, 403, 404, 409, 422, 503};
  std::size_t not_found = 0;
  for (std::size_t i = 0; i < kDesktopCodeCount; ++i) {
    const PublicError answer = public_error(static_cast<DesktopCode>(i));
    EXPECT_TRUE(allowed.contains(answer.status)) << to_text(static_cast<DesktopCode>(i));
    not_found += answer.status == 404 ? 1 : 0;
  }
  // A second code answering 404 fails here even though 404 is in the allowed set. The row table
  // expects that status for RUN_NOT_FOUND.
  EXPECT_EQ(not_found, 1u);
}

}  // namespace
}  // namespace ledgrove::desktop::wire
