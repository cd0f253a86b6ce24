/*
 * Checks the CSV reader: how it splits text into records and fields, how it numbers records and
 * lines, and which error it gives for a malformed record and where. Most tests go through
 * read_all, which creates a reader, calls next_record until the end or an error, and copies out
 * each record before the next call. The tests of sticky errors and of the byte order mark call the
 * code directly. The remaining ones stress the reader with a growing buffer and with a document
 * cut at every byte.
 */
#include "import/csv_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ledgrove::engine {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Entry i of the three vectors belongs to the same record. When error is set, the vectors still
// hold the records read before it.
struct ReadAll {
  Rows rows;
  std::vector<std::uint64_t> record_numbers;
  std::vector<std::uint64_t> line_numbers;
  std::optional<CsvError> error;
};

// Reads every record, copying the fields out at once: the views may not outlive the next call.
ReadAll read_all(std::string_view text, std::uint8_t delimiter) {
  ReadAll out;
  // Creation itself fails for a delimiter the reader cannot use, namely a quote, CR or LF. The
  // result then has an error and no rows.
  auto reader = CsvReader::create(text, delimiter);
  if (!reader) {
    out.error = reader.error();
    return out;
  }
  CsvRecord record;
  // Every record consumes at least one byte, so more calls than bytes means a stuck reader.
  for (std::size_t calls = 0; calls <= text.size() + 1; ++calls) {
    // The answer has three cases: an error, false at the end of the text, or true with the record
    // filled in. The error has to be tested first, since *step is only valid without one.
    auto step = reader->next_record(record);
    if (!step) {
      out.error = step.error();
      return out;
    }
    if (!*step) return out;
    out.rows.emplace_back(record.fields.begin(), record.fields.end());
    out.record_numbers.push_back(record.record_number);
    out.line_numbers.push_back(record.line_number);
  }
  ADD_FAILURE() << "reader did not reach the end";
  return out;
}

// An empty line is skipped, but a line holding only a quoted empty field is a record with one
// empty field. Spaces and tabs are kept, a delimiter or line end inside quotes is plain text, and
// a doubled quote stands for one. The delimiter is a single byte and may lie outside ASCII: with
// 0xA7 that same byte inside quotes stays part of its character.
TEST(CsvReader, SplitsRecordsAndFields) {
  struct Row {
    std::string name;
    std::string text;
    std::uint8_t delimiter;
    Rows expected;
  };
  const std::vector<Row> rows = {
      {"LF with final line end", "a,b\n1,2\n", ',', {{"a", "b"}, {"1", "2"}}},
      {"no final line end", "a,b\n1,2", ',', {{"a", "b"}, {"1", "2"}}},
      {"CRLF", "a;b\r\n1;2\r\n", ';', {{"a", "b"}, {"1", "2"}}},
      {"bare CR", "a;b\r1;2\r", ';', {{"a", "b"}, {"1", "2"}}},
      {"mixed line ends", "a\r\nb\nc\rd", ';', {{"a"}, {"b"}, {"c"}, {"d"}}},
      {"empty fields", ";;\n;;", ';', {{"", "", ""}, {"", "", ""}}},
      {"delimiter at both ends", "a;\n;b", ';', {{"a", ""}, {"", "b"}}},
      {"no trimming", " a ; b \t\n\t1 ;  ", ';', {{" a ", " b \t"}, {"\t1 ", "  "}}},
      {"other delimiter is plain text", "1,50;x\n2.000,00;y", ';', {{"1,50", "x"}, {"2.000,00", "y"}}},
      {"no comment lines", "#a;b\n#1;2", ';', {{"#a", "b"}, {"#1", "2"}}},
      {"tab delimiter", "a\tb\n1;2\t3,4", '\t', {{"a", "b"}, {"1;2", "3,4"}}},
      {"pipe delimiter", "a|b|c", '|', {{"a", "b", "c"}}},
      {"delimiter in quotes", "\"a;b\";c\n\";\";\"\"", ';', {{"a;b", "c"}, {";", ""}}},
      {"line ends in quotes kept as they are", "\"l1\nl2\";\"x\r\ny\rz\"\r\n1;2", ';',
       {{"l1\nl2", "x\r\ny\rz"}, {"1", "2"}}},
      {"doubled quotes", "\"he said \"\"hi\"\"\";\"\"\"\"\n\"\"\"a\";\"b\"\"\"", ';',
       {{"he said \"hi\"", "\""}, {"\"a", "b\""}}},
      {"quoted field at the very end", "a;\"b\"", ';', {{"a", "b"}}},
      {"quoted field then CRLF at the end", "a;\"b\"\r\n", ';', {{"a", "b"}}},
      {"empty lines skipped", "\n\r\na;b\n\n\r\r\n1;2\n\n", ';', {{"a", "b"}, {"1", "2"}}},
      {"a quoted empty field is a record", "h\n\"\"\n", ';', {{"h"}, {""}}},
      {"UTF-8 text", "ação;é\n€;\"ç;ã\"", ';', {{"ação", "é"}, {"€", "ç;ã"}}},
      {"non-ASCII delimiter byte", "a\xA7" "b\n1\xA7\"2\xC2\xA7\"", 0xA7, {{"a", "b"}, {"1", "2\xC2\xA7"}}},
      {"byte order mark is left to the caller", "\xEF\xBB\xBFh;i", ';', {{"\xEF\xBB\xBFh", "i"}}},
      {"empty text", "", ';', {}},
      {"only line ends", "\r\n\n\r", ';', {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ReadAll got = read_all(row.text, row.delimiter);
    // The text after << is evaluated only when the expectation fails, and then there is an error
    // to read the kind from.
    EXPECT_FALSE(got.error.has_value()) << to_text(got.error->kind);
    EXPECT_EQ(got.rows, row.expected);
  }
}

TEST(CsvReader, NumbersRecordsAndLines) {
  struct Row {
    std::string name;
    std::string text;
    std::vector<std::uint64_t> lines;
  };
  const std::vector<Row> rows = {
      {"one line each", "h;i\n1;2\n3;4", {1, 2, 3}},
      {"CRLF counts once", "h;i\r\n1;2\r\n3;4", {1, 2, 3}},
      {"bare CR counts", "h;i\r1;2\r3;4", {1, 2, 3}},
      {"empty lines count", "\n\nh;i\r\n\r\n1;2\n\n\n3;4", {3, 5, 8}},
      {"line ends inside quotes count", "h;i\r\n\"x\ny\";z\r\n\r\nq;w", {1, 2, 5}},
      {"CR and CRLF inside quotes", "h;\"a\rb\r\nc\"\nd;e", {1, 4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ReadAll got = read_all(row.text, ';');
    ASSERT_FALSE(got.error.has_value());
    EXPECT_EQ(got.line_numbers, row.lines);
    std::vector<std::uint64_t> records;
    for (std::uint64_t i = 1; i <= row.lines.size(); ++i) records.push_back(i);
    EXPECT_EQ(got.record_numbers, records);
  }
}

TEST(CsvReader, ReportsMalformedRecords) {
  struct Row {
    std::string name;
    std::string text;
    std::uint8_t delimiter;
    CsvError expected;
    std::size_t records_before;
  };
  using K = CsvErrorKind;
  const std::vector<Row> rows = {
      {"quote never closed", "\"abc", ';', {K::UnclosedQuote, 1, 1, 0}, 0},
      {"quote never closed, later record", "a;b\r\nc;\"d\ne;f", ';', {K::UnclosedQuote, 2, 2, 7}, 1},
      {"closing quote was an escaped one", "\"ab\"\"", ';', {K::UnclosedQuote, 1, 1, 0}, 0},
      {"quote inside a bare field", "a\"b;c", ';', {K::QuoteInBareField, 1, 1, 1}, 0},
      {"quote at the end of a bare field", "h;i\nab;c\"", ';', {K::QuoteInBareField, 2, 2, 8}, 1},
      {"text after closing quote", "a;b\n\"x\"y;z", ';', {K::TextAfterClosingQuote, 2, 2, 7}, 1},
      {"space after closing quote", "\"x\" ;y", ';', {K::TextAfterClosingQuote, 1, 1, 3}, 0},
      {"text after closing quote on a later line", "h;\"a\nb\"c", ';',
       {K::TextAfterClosingQuote, 1, 2, 7}, 0},
      {"one field more", "a;b\n1;2;3", ';', {K::UnequalFieldCount, 2, 2, 4}, 1},
      {"one field fewer", "a;b\n1;2\n3", ';', {K::UnequalFieldCount, 3, 3, 8}, 2},
      {"field count after empty lines", "a;b\n\n\n1", ';', {K::UnequalFieldCount, 2, 4, 6}, 1},
      {"delimiter byte cuts a character", "a\xA7" "b\nç", 0xA7, {K::InvalidUtf8Field, 2, 2, 4}, 1},
      {"quote as delimiter", "a\"b", '"', {K::UnusableDelimiter, 0, 0, 0}, 0},
      {"CR as delimiter", "a\rb", '\r', {K::UnusableDelimiter, 0, 0, 0}, 0},
      {"LF as delimiter", "a\nb", '\n', {K::UnusableDelimiter, 0, 0, 0}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ReadAll got = read_all(row.text, row.delimiter);
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(to_text(got.error->kind), to_text(row.expected.kind));
    EXPECT_EQ(got.error->record_number, row.expected.record_number);
    EXPECT_EQ(got.error->line_number, row.expected.line_number);
    EXPECT_EQ(got.error->offset, row.expected.offset);
    EXPECT_EQ(got.rows.size(), row.records_before);
  }
}

TEST(CsvReader, AnErrorStaysAndTheRecordsBeforeItAreKept) {
  const std::string text = "h;i\n1;2\nx\"y;z\n3;4\n";
  auto reader = CsvReader::create(text, ';');
  ASSERT_TRUE(reader.has_value());
  CsvRecord record;
  // value_or(false) makes an error and an early end fail alike.
  ASSERT_TRUE(reader->next_record(record).value_or(false));
  ASSERT_TRUE(reader->next_record(record).value_or(false));
  EXPECT_EQ(record.fields, (std::vector<std::string_view>{"1", "2"}));
  const auto first = reader->next_record(record);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, CsvErrorKind::QuoteInBareField);
  // The well-formed record after the fault is never handed out.
  EXPECT_EQ(reader->next_record(record), first);
  EXPECT_EQ(reader->next_record(record), first);
}

TEST(CsvReader, UnescapedFieldsSurviveBufferGrowth) {
  // Many doubled-quote fields in one record make the reader's buffer grow while the record is
  // read; every field must still show its own text once the record is handed out.
  std::string text;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    // The bodies grow from 50 to 323 bytes, so the 40 quoted fields add up to more than 7000 bytes
    // once their doubled quotes are undone. A plain field follows each one, so both sorts of field
    // are checked side by side in one record.
    const std::string body(static_cast<std::size_t>(50 + i * 7), static_cast<char>('a' + i % 26));
    text += (i == 0 ? "" : ";");
    text += "\"" + body + "\"\"" + std::to_string(i) + "\"";
    expected.push_back(body + "\"" + std::to_string(i));
    text += ";plain" + std::to_string(i);
    expected.push_back("plain" + std::to_string(i));
  }
  // The same record comes twice, so the second is read by a reader that has already grown its
  // buffer for the first. The joined text is a temporary that lives until read_all returns, and
  // the result holds copies.
  const ReadAll got = read_all(text + "\n" + text, ';');
  ASSERT_FALSE(got.error.has_value());
  EXPECT_EQ(got.rows, (Rows{expected, expected}));
}

TEST(CsvReader, EveryPrefixOfADocumentReadsOrFailsCleanly) {
  // A document using every construct; each cut must give the complete records before the cut
  // unchanged, and only the errors a truncation can cause.
  const std::string full =
      "data;valor;\"memo\"\r\n"
      "05/03/2024;\"1.234,56\";\"linha 1\r\nlinha \"\"2\"\"\"\n"
      "\n"
      "06/03/2024;-7,00;\"\"\r"
      "07/03/2024;\"\";\"a;b\"\n";
  const ReadAll whole = read_all(full, ';');
  ASSERT_FALSE(whole.error.has_value());
  ASSERT_EQ(whole.rows.size(), 4U);

  // Both ends are included: a cut of 0 is the empty text, and the last one is the whole document.
  for (std::size_t cut = 0; cut <= full.size(); ++cut) {
    SCOPED_TRACE("prefix of " + std::to_string(cut) + " bytes");
    const ReadAll got = read_all(std::string_view(full).substr(0, cut), ';');
    ASSERT_LE(got.rows.size(), whole.rows.size());
    // All but the last record read are whole records of the full document.
    for (std::size_t i = 0; i + 1 < got.rows.size(); ++i) EXPECT_EQ(got.rows[i], whole.rows[i]);
    // A cut inside quotes leaves them open, and a cut before the last field leaves too few fields.
    // A cut can also give a valid but shorter last record: after the first quote of the doubled
    // one before the 2, that quote reads as the closing one. This is why the loop above leaves the
    // last record out.
    if (got.error) {
      EXPECT_TRUE(got.error->kind == CsvErrorKind::UnclosedQuote ||
                  got.error->kind == CsvErrorKind::UnequalFieldCount)
          << to_text(got.error->kind);
    }
  }
}

// The mark counts only as three complete bytes at the very start, and it is removed once, so a
// second mark stays as text. The reader does not do this itself: it leaves a mark in the first
// field, so the caller has to drop it beforehand.
TEST(DropByteOrderMark, RemovesOnlyACompleteLeadingMark) {
  struct Row {
    std::string name;
    std::string text;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"mark", "\xEF\xBB\xBF" "a;b", "a;b"},
      {"mark only", "\xEF\xBB\xBF", ""},
      {"only the first of two", "\xEF\xBB\xBF\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a"},
      {"incomplete mark", "\xEF\xBB" "a", "\xEF\xBB" "a"},
      {"mark later in the text", "a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(drop_byte_order_mark(row.text), row.expected);
  }
}

}  // namespace
}  // namespace ledgrove::engine
