/*
 * Checks label lookup, encoding names and whole-input decoding to UTF-8. Most tests are tables:
 * each row gives an encoding, input bytes and either the expected UTF-8 or the byte offset at
 * which decoding must fail. The DecodeWhole tables run through expect_decodes, which traces the
 * row's name so a failure can be tied to its row. Decoding is strict throughout: a malformed or
 * unmapped sequence fails the whole input, and the offset names the first byte of that sequence,
 * not the byte that gave it away.
 */
#include "import/text_encoding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/encoding_tables.hpp"

namespace ledgrove::engine {
namespace {

using namespace std::string_literals;

TEST(EncodingForLabel, MapsLabelsIgnoringAsciiCaseAndSurroundingWhitespace) {
  struct Row {
    std::string label;
    Encoding expected;
  };
  // Several labels share one encoding: latin1, ascii and ISO-8859-1 all give Windows1252, and
  // gb2312 gives Gbk. Padding may be tab, newline, form feed, carriage return or space, in any
  // mix.
  const std::vector<Row> rows = {
      {"utf-8", Encoding::Utf8},
      {"UTF8", Encoding::Utf8},
      {"unicode-1-1-utf-8", Encoding::Utf8},
      {"unicode20utf8", Encoding::Utf8},
      {"latin1", Encoding::Windows1252},
      {"  Latin1\t", Encoding::Windows1252},
      {"\n\f\r US-ASCII \r\n", Encoding::Windows1252},
      {"ascii", Encoding::Windows1252},
      {"ISO-8859-1", Encoding::Windows1252},
      {"iso_8859-1:1987", Encoding::Windows1252},
      {"ansi_x3.4-1968", Encoding::Windows1252},
      {"windows-1252", Encoding::Windows1252},
      {"iso-8859-9", Encoding::Windows1254},
      {"iso-8859-15", Encoding::Iso8859_15},
      {"logical", Encoding::Iso8859_8I},
      {"koi8-ru", Encoding::Koi8U},
      {"x-mac-ukrainian", Encoding::XMacCyrillic},
      {"tis-620", Encoding::Windows874},
      {"gb2312", Encoding::Gbk},
      {"GB18030", Encoding::Gb18030},
      {"sjis", Encoding::ShiftJis},
      {"windows-949", Encoding::EucKr},
      {"iso-2022-kr", Encoding::Replacement},
      {"utf-16", Encoding::Utf16Le},
      {"ucs-2", Encoding::Utf16Le},
      {"unicodefffe", Encoding::Utf16Be},
      {"x-user-defined", Encoding::XUserDefined},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(encoding_for_label(row.label), row.expected);
  }
}

TEST(EncodingForLabel, RefusesWhatIsNoLabel) {
  // Near misses count as much as nonsense: a changed hyphen, an inner space or one extra letter
  // must not match. The `s` suffix keeps the NUL inside the string, where a plain literal would
  // end at it.
  const std::vector<std::string> rows = {
      "",
      " \t ",
      "replacement",  // a name, never a label
      "utf-7",
      "latin-1",
      "utf 8",
      "windows-1252x",
      "utf-8\v",           // vertical tab is not ASCII whitespace here
      "\xC2\xA0utf-8",     // nor is a no-break space
      "\xE2\x84\xAAoi8-r",  // the Kelvin sign folds to "k" only outside ASCII rules
      "utf\0-8"s,
      std::string(300, 'a'),
  };
  for (const auto& label : rows) {
    SCOPED_TRACE(label);
    EXPECT_EQ(encoding_for_label(label), std::nullopt);
  }
}

TEST(EncodingForLabel, FindsEveryLabelOfTheTableInUpperCase) {
  for (const auto& entry : encoding_tables::kLabels) {
    std::string upper(entry.label);
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    SCOPED_TRACE(upper);
    EXPECT_EQ(encoding_for_label(upper), entry.encoding);
  }
}

TEST(EncodingName, IsTheStandardNameAndItselfALabel) {
  const std::vector<std::pair<Encoding, std::string_view>> rows = {
      {Encoding::Utf8, "UTF-8"},          {Encoding::Windows1252, "windows-1252"},
      {Encoding::Iso8859_8I, "ISO-8859-8-I"}, {Encoding::ShiftJis, "Shift_JIS"},
      {Encoding::Gb18030, "gb18030"},     {Encoding::Big5, "Big5"},
      {Encoding::Utf16Le, "UTF-16LE"},    {Encoding::XUserDefined, "x-user-defined"},
  };
  for (const auto& [encoding, name] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(encoding_name(encoding), name);
  }
  // Catches an enumerator out of step with the generated tables.
  for (std::size_t i = 0; i < encoding_tables::kEncodingCount; ++i) {
    // Relies on the enumerators running from 0 to kEncodingCount - 1 without gaps.
    const auto encoding = static_cast<Encoding>(i);
    // Its name is refused as a label, as the rows of RefusesWhatIsNoLabel require, so the round
    // trip cannot hold for it.
    if (encoding == Encoding::Replacement) continue;
    SCOPED_TRACE(encoding_name(encoding));
    EXPECT_EQ(encoding_for_label(encoding_name(encoding)), encoding);
  }
}

// A row that should succeed leaves `offset` at 0, and expect_decodes reads it only when `output`
// is nullopt. A failing row should spell it out even when it is 0, so that the expectation is
// visible.
struct DecodeRow {
  std::string name;
  Encoding encoding;
  std::string input;
  std::optional<std::string> output;  // nullopt: fails
  std::size_t offset = 0;             // of the failure
};

void expect_decodes(const std::vector<DecodeRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = decode_whole(row.encoding, row.input);
    if (row.output) {
      // ASSERT rather than EXPECT, because reading the value of a failed result is not allowed. It
      // returns from this helper, so the rows after a failing one are not run.
      ASSERT_TRUE(result.has_value()) << "failed at " << result.error().offset;
      EXPECT_EQ(*result, *row.output);
    } else {
      // The streamed text is evaluated only when the assertion fails, which is when a value exists
      // to print.
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error().offset, row.offset);
    }
  }
}

TEST(DecodeWhole, Utf8AcceptsExactlyTheWellFormedSequences) {
  const auto u = Encoding::Utf8;
  // Gives the long-run rows known offsets: 40 letters, a two-byte sequence and 20 more letters put
  // the cut-off \xE9 at 62.
  const std::string run40(40, 'a');
  // The valid rows sit on the edges of the ranges: U+D7FF and U+E000 enclose the surrogates, and
  // U+10FFFF is the last code point. The failing rows step just over them, with overlong forms,
  // encoded surrogates and \xF4\x90. In "ASCII inside a sequence" the bad byte is the second, yet
  // the offset is 0, where the sequence began.
  expect_decodes({
      {"empty", u, "", ""},
      {"ascii with NUL", u, "a\0b"s, "a\0b"s},
      {"two bytes", u, "Jo\xC3\xA3o", "Jo\xC3\xA3o"},
      {"U+D7FF", u, "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"U+E000", u, "\xEE\x80\x80", "\xEE\x80\x80"},
      {"U+FFFF", u, "\xEF\xBF\xBF", "\xEF\xBF\xBF"},
      {"U+10000", u, "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
      {"U+10FFFF", u, "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"truncated two", u, "ab\xC3", std::nullopt, 2},
      {"truncated three", u, "ab\xE2\x82", std::nullopt, 2},
      {"truncated four", u, "\xF0\x9F\x98", std::nullopt, 0},
      {"overlong C0", u, "\xC0\xAF", std::nullopt, 0},
      {"overlong C1", u, "\xC1\xBF", std::nullopt, 0},
      {"overlong three", u, "x\xE0\x9F\xBF", std::nullopt, 1},
      {"overlong four", u, "\xF0\x8F\xBF\xBF", std::nullopt, 0},
      {"surrogate D800", u, "\xED\xA0\x80", std::nullopt, 0},
      {"surrogate DFFF", u, "ok\xED\xBF\xBF", std::nullopt, 2},
      {"above U+10FFFF", u, "\xF4\x90\x80\x80", std::nullopt, 0},
      {"lead F5", u, "\xF5\x80\x80\x80", std::nullopt, 0},
      {"byte FF", u, "a\xFF", std::nullopt, 1},
      {"lone continuation", u, "abc\x80", std::nullopt, 3},
      {"continuation after a full sequence", u, "\xC3\xA7\xA7", std::nullopt, 2},
      {"ASCII inside a sequence", u, "\xE2\x28\xA1", std::nullopt, 0},
      {"error after long ASCII runs", u, run40 + "\xC3\xA7" + std::string(20, 'b') + "\xE9", std::nullopt, 62},
      {"valid after long ASCII runs", u, run40 + "\xE2\x82\xAC" + run40, run40 + "\xE2\x82\xAC" + run40},
  });
}

TEST(DecodeWhole, SingleByteEncodingsUseTheirIndexAndRefuseNullPointers) {
  // Long enough that a wrong count over a run of ASCII shows up: the unmapped byte after it must
  // be reported at exactly 1000.
  const std::string ascii(1000, 'x');
  // A byte with no entry in its index fails, as \xAA does in windows-1253, while \x81 in
  // windows-1252 does have one and becomes U+0081. x-user-defined moves the upper half to private
  // use, so \x80 gives U+F780 and \xFF gives U+F7FF.
  expect_decodes({
      {"1252 c-cedilla", Encoding::Windows1252, "a\xE7\xE3o", "a\xC3\xA7\xC3\xA3o"},
      {"1252 euro", Encoding::Windows1252, "\x80", "\xE2\x82\xAC"},
      {"1252 0x81 is U+0081", Encoding::Windows1252, "\x81", "\xC2\x81"},
      {"1252 long run", Encoding::Windows1252, ascii + "\xE7" + ascii, ascii + "\xC3\xA7" + ascii},
      {"1253 alpha", Encoding::Windows1253, "\xE1", "\xCE\xB1"},
      {"1253 null AA", Encoding::Windows1253, "ab\xAA", std::nullopt, 2},
      {"1253 null after a run", Encoding::Windows1253, ascii + "\xAA", std::nullopt, 1000},
      {"874 null DB", Encoding::Windows874, "\xDB", std::nullopt, 0},
      {"8859-2 a-ogonek", Encoding::Iso8859_2, "\xB1", "\xC4\x85"},
      {"8859-8-I reads 8859-8's index", Encoding::Iso8859_8I, "\xE0", "\xD7\x90"},
      {"8859-8 null", Encoding::Iso8859_8, "\xA1", std::nullopt, 0},
      {"KOI8-R", Encoding::Koi8R, "\xC1", "\xD0\xB0"},
      {"IBM866", Encoding::Ibm866, "\x80", "\xD0\x90"},
      {"macintosh", Encoding::Macintosh, "\x80", "\xC3\x84"},
      {"x-mac-cyrillic last byte", Encoding::XMacCyrillic, "\xFF", "\xE2\x82\xAC"},
      {"x-user-defined", Encoding::XUserDefined, "a\x80\xFF", "a\xEF\x9E\x80\xEF\x9F\xBF"},
  });
}

TEST(DecodeWhole, Utf16PairsSurrogatesAndRefusesBrokenUnits) {
  const auto le = Encoding::Utf16Le;
  const auto be = Encoding::Utf16Be;
  // The LE pair reads as units D83D and DE00: 0x10000 + (0x3D << 10) + 0x200 is U+1F600. A lead
  // without its trail fails at the lead, even if another lead follows that could start a good
  // pair. Inputs holding NUL bytes need the `s` suffix, or the string would stop at the first one.
  expect_decodes({
      {"empty", le, "", ""},
      {"LE", le, "a\0\xE7\0"s, "a\xC3\xA7"},
      {"BE", be, "\0a\0\xE7"s, "a\xC3\xA7"},
      {"LE pair", le, "\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},
      {"BE pair", be, "\xD8\x3D\xDE\x00"s, "\xF0\x9F\x98\x80"},
      {"odd length", le, "a\0b"s, std::nullopt, 2},
      {"one byte", be, "a", std::nullopt, 0},
      {"lead at the end", le, "a\0\x3D\xD8"s, std::nullopt, 2},
      {"lead and one byte", le, "\x3D\xD8\x00"s, std::nullopt, 0},
      {"lead then a letter", le, "\x3D\xD8" "a\0"s, std::nullopt, 0},
      {"lead then lead", le, "\x3D\xD8\x3D\xD8\x00\xDE"s, std::nullopt, 0},
      {"lone trail", le, "a\0\x00\xDE"s, std::nullopt, 2},
      {"BE lone trail", be, "\xDC\x00"s, std::nullopt, 0},
  });
}

TEST(DecodeWhole, NoByteOrderMarkIsSniffedOrRemoved) {
  // Literals are split before "abc" because a, b and c are hex digits and would be taken into the
  // \xBF escape. Read as little-endian, the bytes FE FF 00 61 are the units FFFE and 6100, hence
  // the two characters expected from the BE mark row.
  expect_decodes({
      {"UTF-8 BOM stays U+FEFF", Encoding::Utf8, "\xEF\xBB\xBF" "abc", "\xEF\xBB\xBF" "abc"},
      {"1252 reads EF BB BF as three letters", Encoding::Windows1252, "\xEF\xBB\xBF" "abc",
       "\xC3\xAF\xC2\xBB\xC2\xBF" "abc"},
      {"UTF-16LE BOM stays U+FEFF", Encoding::Utf16Le, "\xFF\xFE" "a\0"s, "\xEF\xBB\xBF" "a"},
      {"a BE mark does not switch LE", Encoding::Utf16Le, "\xFE\xFF\0a"s, "\xEF\xBF\xBE\xE6\x84\x80"},
      {"a UTF-16 mark does not rescue UTF-8", Encoding::Utf8, "\xFF\xFE" "a\0"s, std::nullopt, 0},
  });
}

TEST(DecodeDroppingBom, DropsOneLeadingUFeffOnly) {
  // Has the same fields as DecodeRow, but these rows go through decode_dropping_bom, which
  // expect_decodes does not call.
  struct Row {
    std::string name;
    Encoding encoding;
    std::string input;
    std::optional<std::string> output;
    std::size_t offset = 0;
  };
  // Only the first mark goes, and only if the given encoding decodes it to U+FEFF; windows-1252
  // reads the same three bytes as letters and keeps them. Offsets still refer to the undropped
  // input: three mark bytes and one letter put the cut sequence at 4.
  const std::vector<Row> rows = {
      {"UTF-8", Encoding::Utf8, "\xEF\xBB\xBF" "abc", "abc"},
      {"UTF-8 twice", Encoding::Utf8, "\xEF\xBB\xBF\xEF\xBB\xBF" "abc", "\xEF\xBB\xBF" "abc"},
      {"UTF-8 none", Encoding::Utf8, "abc", "abc"},
      {"UTF-8 mark only", Encoding::Utf8, "\xEF\xBB\xBF", ""},
      {"UTF-8 offset counts the mark", Encoding::Utf8, "\xEF\xBB\xBF" "a\xC3", std::nullopt, 4},
      {"1252 keeps the three letters", Encoding::Windows1252, "\xEF\xBB\xBF" "a", "\xC3\xAF\xC2\xBB\xC2\xBF" "a"},
      {"UTF-16LE", Encoding::Utf16Le, "\xFF\xFE" "a\0"s, "a"},
      {"UTF-16BE", Encoding::Utf16Be, "\xFE\xFF\0a"s, "a"},
      {"U+FEFF later stays", Encoding::Utf8, "a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = decode_dropping_bom(row.encoding, row.input);
    if (row.output) {
      ASSERT_TRUE(result.has_value()) << "failed at " << result.error().offset;
      EXPECT_EQ(*result, *row.output);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().offset, row.offset);
    }
  }
}

TEST(DecodeWhole, ReplacementRefusesAnyNonEmptyInput) {
  // Empty input has nothing to refuse and still succeeds; otherwise the failure is at 0, whatever
  // the bytes are.
  expect_decodes({
      {"empty", Encoding::Replacement, "", ""},
      {"ascii", Encoding::Replacement, "abc", std::nullopt, 0},
  });
}

TEST(DecodeWhole, ChineseEncodings) {
  // Four-byte gb18030 codes count as (b1-0x81)*12600 + (b2-0x30)*1260 + (b3-0x81)*10 + (b4-0x30),
  // and from 189000 on that maps to U+10000 upward. E3 32 9A 35 gives 1237575, which is U+10FFFF,
  // so a last byte of 36 is one too many. 84 31 A4 39 gives 39419, the last before the gap. In
  // Big5, 88 62 yields two code points, U+00CA and U+0304.
  expect_decodes({
      {"GBK two bytes", Encoding::Gbk, "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"gb18030 euro byte", Encoding::Gb18030, "\x80", "\xE2\x82\xAC"},
      {"four bytes, first range", Encoding::Gb18030, "\x81\x30\x81\x30", "\xC2\x80"},
      {"four bytes, U+FFFF", Encoding::Gb18030, "\x84\x31\xA4\x39", "\xEF\xBF\xBF"},
      {"four bytes, U+10000", Encoding::Gb18030, "\x90\x30\x81\x30", "\xF0\x90\x80\x80"},
      {"four bytes, U+10FFFF", Encoding::Gb18030, "\xE3\x32\x9A\x35", "\xF4\x8F\xBF\xBF"},
      {"four bytes past U+10FFFF", Encoding::Gb18030, "a\xE3\x32\x9A\x36", std::nullopt, 1},
      {"four bytes in the gap", Encoding::Gb18030, "\x84\x31\xA5\x30", std::nullopt, 0},
      {"three of four", Encoding::Gb18030, "\x81\x30\x81", std::nullopt, 0},
      {"bad third byte", Encoding::Gb18030, "\x81\x30\x30\x30", std::nullopt, 0},
      {"bad trail 7F", Encoding::Gbk, "\xC4\x7F", std::nullopt, 0},
      {"lead at the end", Encoding::Gbk, "a\xC4", std::nullopt, 1},
      {"byte FF", Encoding::Gb18030, "\xFF", std::nullopt, 0},
      {"Big5", Encoding::Big5, "\xA4\x40", "\xE4\xB8\x80"},
      {"Big5 outside the BMP", Encoding::Big5, "\x87\x45", "\xF0\xA7\x89\xA7"},
      {"Big5 letter with a mark", Encoding::Big5, "\x88\x62", "\xC3\x8A\xCC\x84"},
      {"Big5 bad trail", Encoding::Big5, "\xA4\x30", std::nullopt, 0},
      {"Big5 lead 80", Encoding::Big5, "\x80", std::nullopt, 0},
      {"Big5 lead at the end", Encoding::Big5, "ab\xA4", std::nullopt, 2},
  });
}

TEST(DecodeWhole, JapaneseAndKoreanEncodings) {
  // A std::string, not a plain literal, so that a row can append to it with `+`.
  const auto nihon = "\xE6\x97\xA5\xE6\x9C\xAC"s;  // two kanji
  // ISO-2022-JP keeps a mode set by escapes, and its offsets count the escape bytes. After the
  // three bytes of ESC $ B a broken pair fails at 3, and a newline after one full pair fails at 5.
  // A second escape directly after the first fails at its own start, also 3. In Roman mode the
  // backslash and tilde bytes become U+00A5 and U+203E.
  expect_decodes({
      {"EUC-JP", Encoding::EucJp, "\xC6\xFC\xCB\xDC", nihon},
      {"EUC-JP katakana", Encoding::EucJp, "\x8E\xB1", "\xEF\xBD\xB1"},
      {"EUC-JP JIS X 0212", Encoding::EucJp, "\x8F\xB0\xA1", "\xE4\xB8\x82"},
      {"EUC-JP bad katakana", Encoding::EucJp, "\x8E\xE0", std::nullopt, 0},
      {"EUC-JP 0212 cut short", Encoding::EucJp, "a\x8F\xB0", std::nullopt, 1},
      {"EUC-JP lead at the end", Encoding::EucJp, "\xC6", std::nullopt, 0},
      {"Shift_JIS", Encoding::ShiftJis, "\x93\xFA\x96\x7B", nihon},
      {"Shift_JIS katakana", Encoding::ShiftJis, "\xB1", "\xEF\xBD\xB1"},
      {"Shift_JIS 80", Encoding::ShiftJis, "\x80", "\xC2\x80"},
      {"Shift_JIS private use", Encoding::ShiftJis, "\xF0\x40", "\xEE\x80\x80"},
      {"Shift_JIS A0", Encoding::ShiftJis, "\xA0", std::nullopt, 0},
      {"Shift_JIS bad trail", Encoding::ShiftJis, "\x93\x7F", std::nullopt, 0},
      {"ISO-2022-JP", Encoding::Iso2022Jp, "\x1B$B\x46\x7C\x4B\x5C\x1B(B.", nihon + "."},
      {"ISO-2022-JP Roman", Encoding::Iso2022Jp, "a\x1B(J\\~", "a\xC2\xA5\xE2\x80\xBE"},
      {"ISO-2022-JP katakana", Encoding::Iso2022Jp, "\x1B(I\x31", "\xEF\xBD\xB1"},
      {"ISO-2022-JP ends inside a pair", Encoding::Iso2022Jp, "\x1B$B\x46", std::nullopt, 3},
      {"ISO-2022-JP escape inside a pair", Encoding::Iso2022Jp, "\x1B$B\x46\x1B(B", std::nullopt, 3},
      {"ISO-2022-JP newline in JIS X 0208", Encoding::Iso2022Jp, "\x1B$B\x46\x7C\n", std::nullopt, 5},
      {"ISO-2022-JP two escapes in a row", Encoding::Iso2022Jp, "\x1B(B\x1B(J", std::nullopt, 3},
      {"ISO-2022-JP unknown escape", Encoding::Iso2022Jp, "\x1B(Z", std::nullopt, 0},
      {"ISO-2022-JP escape at the end", Encoding::Iso2022Jp, "a\x1B", std::nullopt, 1},
      {"ISO-2022-JP shift out", Encoding::Iso2022Jp, "\x0E", std::nullopt, 0},
      {"ISO-2022-JP high byte", Encoding::Iso2022Jp, "\xE7", std::nullopt, 0},
      {"EUC-KR", Encoding::EucKr, "\xC7\xD1\xB1\xDB", "\xED\x95\x9C\xEA\xB8\x80"},
      {"EUC-KR bad trail", Encoding::EucKr, "\xC7\x40", std::nullopt, 0},
      {"EUC-KR lead at the end", Encoding::EucKr, "\xC7", std::nullopt, 0},
  });
}

// Cuts each input at every length from 0 to its full size. A cut on a boundary must decode, and a
// cut inside a sequence must fail at that sequence's first byte.
TEST(DecodeWhole, EveryPrefixOfAValidInputFailsAtTheSequenceItCuts) {
  struct Row {
    Encoding encoding;
    std::string input;
    // Must be ascending, begin with 0 and end with the input's size, because the lookup below
    // depends on all three.
    std::vector<std::size_t> starts;  // where each sequence begins, then the end
  };
  // An ISO-2022-JP escape counts as a sequence of its own, so that input may end right after one:
  // cut at 4 it decodes, while cut at 5 it fails at 4, inside the pair.
  const std::vector<Row> rows = {
      {Encoding::Utf8, "a\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80z", {0, 1, 3, 6, 10, 11}},
      {Encoding::Gb18030, "a\xC4\xE3\x81\x30\x81\x30z", {0, 1, 3, 7, 8}},
      {Encoding::ShiftJis, "a\x93\xFA\xB1z", {0, 1, 3, 4, 5}},
      {Encoding::EucJp, "a\x8F\xB0\xA1\xC6\xFCz", {0, 1, 4, 6, 7}},
      {Encoding::Iso2022Jp, "a\x1B$B\x46\x7C\x1B(Bz", {0, 1, 4, 6, 9, 10}},
      {Encoding::Utf16Le, "a\0\x3D\xD8\x00\xDEz\0"s, {0, 2, 6, 8}},
  };
  for (const auto& row : rows) {
    for (std::size_t cut = 0; cut <= row.input.size(); ++cut) {
      SCOPED_TRACE(std::string(encoding_name(row.encoding)) + " cut at " + std::to_string(cut));
      const auto result = decode_whole(row.encoding, std::string_view(row.input).substr(0, cut));
      // Finds the first start beyond the cut, so the one before it is the last start at or before
      // the cut. In the UTF-8 row a cut at 4 finds 6 and steps back to 3, the euro sign's first
      // byte. With 0 as the first start there is always one to step back to.
      const auto next = std::upper_bound(row.starts.begin(), row.starts.end(), cut);
      const std::size_t cut_sequence = *(next - 1);
      // Also true for the uncut input, since its size is the last entry in `starts`.
      if (cut_sequence == cut) {
        EXPECT_TRUE(result.has_value());
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().offset, cut_sequence);
      }
    }
  }
}

}  // namespace
}  // namespace ledgrove::engine
