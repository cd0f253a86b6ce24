#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ledgrove/contracts/utf8.hpp"

namespace ledgrove::contracts {
namespace {

// Every well-formed sequence is the encoding of exactly one scalar value: build that set from the
// encoder and hold the decoder to it over every one- and two-byte input and every three- and
// four-byte input whose bytes come from the boundary values of the lead and continuation ranges.
std::set<std::string> all_encodings() {
  std::set<std::string> out;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    append_utf8(s, cp);
    out.insert(s);
  }
  return out;
}

TEST(Utf8Test, DecoderAcceptsExactlyTheEncodingsOfScalarValues) {
  const std::set<std::string> valid = all_encodings();
  const std::vector<unsigned> edges = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                       0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1,
                                       0xF3, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> inputs;
  for (unsigned a = 0; a < 256; ++a) {
    inputs.push_back(std::string(1, static_cast<char>(a)));
    for (unsigned b = 0; b < 256; ++b) inputs.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  for (unsigned a : edges)
    for (unsigned b : edges)
      for (unsigned c : edges) {
        inputs.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        for (unsigned d : edges)
          inputs.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
      }
  for (const std::string& in : inputs) {
    const bool expected = valid.contains(in);
    char32_t cp = 0;
    const std::size_t length = decode_utf8(in, 0, cp);
    if (expected) {
      ASSERT_EQ(length, in.size()) << testing::PrintToString(in);
      std::string again;
      append_utf8(again, cp);
      ASSERT_EQ(again, in);
    }
    if (length != 0) {
      ASSERT_TRUE(valid.contains(in.substr(0, length))) << testing::PrintToString(in);
    }
    // The validator agrees with decoding sequence by sequence.
    bool whole = true;
    for (std::size_t pos = 0; pos < in.size();) {
      const std::size_t step = decode_utf8(in, pos, cp);
      if (step == 0) {
        whole = false;
        break;
      }
      pos += step;
    }
    ASSERT_EQ(is_valid_utf8(in), whole) << testing::PrintToString(in);
  }
}

TEST(Utf8Test, ErrorOffsetFindsTheFirstBadByteAfterLongAsciiRuns) {
  struct Row { std::string text; std::size_t offset; };
  const std::vector<Row> rows = {
      {"", 0},
      {"plain ascii text, longer than eight bytes", 41},
      {"abcdefgh\xC3\xA9" "abcdefgh", 18},
      {"abcdefghijklmnop\x80", 16},
      {"abcdefg\xED\xA0\x80", 7},        // a surrogate
      {"abcdefgh\xF4\x90\x80\x80", 8},   // above U+10FFFF
      {"abcdefgh\xE2\x82", 8},           // truncated at the end
      {"\xF0\x9F\x98\x80xyz", 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.text));
    EXPECT_EQ(utf8_error_offset(row.text), row.offset);
  }
}

TEST(Utf8Test, MaximalSubpartIsWhatOneReplacementCharacterCovers) {
  // The examples of the WHATWG encoding standard's UTF-8 decoder and Unicode's table 3-8.
  struct Row { std::string text; std::size_t length; };
  const std::vector<Row> rows = {
      {"\x80", 1},          {"\xC0\xAF", 1},      {"\xE0\x80\xAF", 1}, {"\xE0\xA0", 2},
      {"\xE1\x80\x41", 2},  {"\xED\xA0\x80", 1},  {"\xF0\x9F\x98", 3}, {"\xF0\x8F", 1},
      {"\xF4\x90\x80", 1},  {"\xF5", 1},          {"\xFF", 1},         {"\xF1\x80\x80\x41", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.text));
    EXPECT_EQ(utf8_maximal_subpart(row.text, 0), row.length);
  }
}

}  // namespace
}  // namespace ledgrove::contracts
