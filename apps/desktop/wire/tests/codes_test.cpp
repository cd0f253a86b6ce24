/*
 * Walks the wire codes by number to check that each has its own text and that the text reads back
 * to the same code.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string_view>

#include "ledgrove/desktop/wire/codes.hpp"

namespace ledgrove::desktop::wire {
namespace {

TEST(CodesTest, EveryCodeHasItsOwnTextAndReadsBack) {
  std::set<std::string_view> texts;
  // Relies on codes numbered without gaps from 0 and on ReleaseUnavailable being the last; a code
  // added after it would go untested.
  for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(WireCode::ReleaseUnavailable); ++i) {
    const auto code = static_cast<WireCode>(i);
    SCOPED_TRACE(to_text(code));
    EXPECT_TRUE(texts.insert(to_text(code)).second);
    EXPECT_EQ(wire_code_from_text(to_text(code)), code);
  }
  EXPECT_EQ(to_text(WireCode::RunInputLimit), "RUN_INPUT_LIMIT");
  EXPECT_EQ(to_text(WireCode::InvalidMappingRequest), "INVALID_MAPPING_REQUEST");
  EXPECT_EQ(wire_code_from_text("run_input_limit"), std::nullopt);
}

}  // namespace
}  // namespace ledgrove::desktop::wire
