/*
 * Exports sample runs as xlsx workbooks and takes the archives apart again to check them down to
 * the byte. read_package walks the zip directory, compares it with the local headers and unpacks
 * the members, using zlib directly as the reference for checksums and compression. On top of it,
 * sheet_of picks out the worksheet, and cell and row_xml build the XML to look for in it. Further
 * tests cover text escaping, the cell and row limits, sink failures, and the checksum routine on
 * its own.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "export/crc32.hpp"
#include "export_fixtures.hpp"
#include "export/xlsx_export.hpp"

namespace ledgrove::engine {
namespace {

using export_fixtures::GoldenRun;
using export_fixtures::golden_run;

// --- a strict reader of the archives this writer makes --------------------------------------

std::uint32_t u16(std::string_view b, std::size_t at) {
  // Little-endian, as zip stores its numbers. The casts to unsigned char matter because a signed
  // char of 0x80 or more would extend its sign into the upper bits. The caller must make sure that
  // both bytes exist, since the index is not checked.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}
// The bytes 50 4b 05 06 give 0x4b50 and 0x0605, together 0x06054b50.
std::uint32_t u32(std::string_view b, std::size_t at) { return u16(b, at) | u16(b, at + 2) << 16; }

// Unpacks in one call into a buffer of exactly the size the directory states. A stream that holds
// more cannot reach its end, one that holds less fails the total_out check, and leftover input
// fails the avail_in check.
std::string inflate_raw(std::string_view data, std::size_t size) {
  std::string out(size, '\0');
  z_stream s{};
  // Negative window bits mean raw deflate, without the zlib header and trailer, which is what a
  // zip member holds.
  EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
  // The cast only satisfies zlib's interface, whose input pointer is not const; inflate does not
  // write through it.
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&s, Z_FINISH);
  EXPECT_EQ(status, Z_STREAM_END);
  EXPECT_EQ(s.total_out, size);
  EXPECT_EQ(s.avail_in, 0u) << "bytes after the deflate stream";
  inflateEnd(&s);
  return out;
}

// zlib's own raw deflate of the whole text at level 6 (memory level 8), as one call.
std::string deflate_level6(std::string_view text) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size, so a single call with Z_FINISH can complete the
  // stream. The string is cut to the real length afterwards.
  std::string out(deflateBound(&s, text.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// One unpacked archive member, with its content after decompression.
struct Member {
  std::string name;
  std::string content;
};

// Checks every structural rule of the package and answers its members in archive order.
std::vector<Member> read_package(std::string_view zip) {
  std::vector<Member> members;
  // Size of the end record without a comment. The comment length is required to be zero below, so
  // the record must be the last 22 bytes and need not be searched for.
  constexpr std::size_t kEnd = 22;
  // Return early, because the subtraction below would wrap around on a shorter input.
  if (zip.size() < kEnd) {
    ADD_FAILURE() << "archive too short";
    return members;
  }
  const std::size_t end = zip.size() - kEnd;
  EXPECT_EQ(u32(zip, end), 0x06054b50u);
  // This disk and the disk where the directory starts: a single-part archive has 0 for both.
  EXPECT_EQ(u16(zip, end + 4), 0u);
  EXPECT_EQ(u16(zip, end + 6), 0u);
  const std::uint32_t count = u16(zip, end + 8);
  // Members on this disk against members in total, equal for the same reason.
  EXPECT_EQ(u16(zip, end + 10), count);
  const std::uint32_t directory_size = u32(zip, end + 12);
  const std::uint32_t directory_offset = u32(zip, end + 16);
  EXPECT_EQ(u16(zip, end + 20), 0u) << "archive comment";
  // Widened to size_t so that the sum of two 32-bit fields cannot wrap and match by accident.
  EXPECT_EQ(std::size_t{directory_offset} + directory_size, end) << "directory not right before its end record";

  // Position in the central directory, while next_local follows the member data at the front. Both
  // move forward together, and both are compared with known borders after the loop.
  std::size_t at = directory_offset;
  std::size_t next_local = 0;  // members follow each other with nothing in between
  for (std::uint32_t i = 0; i < count; ++i) {
    SCOPED_TRACE("member " + std::to_string(i));
    EXPECT_EQ(u32(zip, at), 0x02014b50u);
    EXPECT_EQ(u16(zip, at + 4), 0x0314u);      // made by Unix
    EXPECT_EQ(u16(zip, at + 6), 20u);          // version needed
    EXPECT_EQ(u16(zip, at + 8), 0u);           // flags: no descriptor, no encryption
    EXPECT_EQ(u16(zip, at + 10), 8u);          // deflate
    EXPECT_EQ(u16(zip, at + 12), 0u);          // 00:00:00
    EXPECT_EQ(u16(zip, at + 14), 0x0021u);     // 1980-01-01
    // The directory's checksum and sizes are kept to be compared with the local header, and then
    // with the data itself.
    const std::uint32_t crc = u32(zip, at + 16);
    const std::uint32_t compressed = u32(zip, at + 20);
    const std::uint32_t size = u32(zip, at + 24);
    const std::uint32_t name_length = u16(zip, at + 28);
    // Extra field length, comment length, starting disk and internal attributes. As the first two
    // are zero, the next record starts right after the name.
    EXPECT_EQ(u16(zip, at + 30), 0u);
    EXPECT_EQ(u16(zip, at + 32), 0u);
    EXPECT_EQ(u16(zip, at + 34), 0u);
    EXPECT_EQ(u16(zip, at + 36), 0u);
    // The Unix mode is in the upper 16 bits: 0x81A4 is octal 100644.
    EXPECT_EQ(u32(zip, at + 38), 0x81A40000u);  // regular file, mode 644
    const std::uint32_t local = u32(zip, at + 42);
    // The name follows the 46 fixed bytes of a directory record.
    const std::string name(zip.substr(at + 46, name_length));
    at += 46 + name_length;

    // Offsets must match the running sum, which rules out gaps, overlaps and members listed in
    // another order than they are stored.
    EXPECT_EQ(local, next_local);
    EXPECT_EQ(u32(zip, local), 0x04034b50u);
    EXPECT_EQ(u16(zip, local + 4), 20u);
    EXPECT_EQ(u16(zip, local + 6), 0u);
    EXPECT_EQ(u16(zip, local + 8), 8u);
    EXPECT_EQ(u16(zip, local + 10), 0u);
    EXPECT_EQ(u16(zip, local + 12), 0x0021u);
    // With no descriptor flag set, checksum and sizes must be in the local header itself. They are
    // known only after compression, so the writer has to go back and fill them in.
    EXPECT_EQ(u32(zip, local + 14), crc);
    EXPECT_EQ(u32(zip, local + 18), compressed);
    EXPECT_EQ(u32(zip, local + 22), size);
    EXPECT_EQ(u16(zip, local + 26), name_length);
    EXPECT_EQ(u16(zip, local + 28), 0u);
    EXPECT_EQ(zip.substr(local + 30, name_length), name);
    // Data starts after the 30 fixed bytes of the local header and the name, as the extra field is
    // empty.
    const std::string_view data = zip.substr(local + 30 + name_length, compressed);
    next_local = local + 30 + name_length + compressed;

    Member member{name, inflate_raw(data, size)};
    // Computed with zlib and not with the exporter's own routine, so an error in that routine
    // cannot hide itself.
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(member.content.data()), static_cast<uInt>(member.content.size())),
              crc);
    // Stricter than being able to unpack: the bytes must equal those of a single deflate call over
    // the whole content, so a different level or an extra flush in the writer can show up here.
    EXPECT_EQ(data, deflate_level6(member.content)) << "not zlib's level-6 raw deflate";
    members.push_back(std::move(member));
  }
  // The last member must end where the directory begins, and the directory where the end record
  // begins.
  EXPECT_EQ(next_local, directory_offset);
  EXPECT_EQ(at, end);
  return members;
}

std::string xlsx_of(const GoldenRun& run) {
  MemorySink sink;
  const ExportStatus status = write_xlsx_export(run.view(), sink);
  EXPECT_TRUE(status.has_value());
  return sink.bytes();
}

// The worksheet is the fifth member. With another member count this answers an empty text, so the
// caller's comparison fails instead of indexing past the end.
std::string sheet_of(const GoldenRun& run) {
  const std::vector<Member> members = read_package(xlsx_of(run));
  if (members.size() != 5) return {};
  return members[4].content;
}

// Column names of the 29 table columns: 26 single letters, then AA, AB and AC.
constexpr std::array<std::string_view, 29> kLetters = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J",
                                                       "K", "L", "M", "N", "O", "P", "Q", "R", "S", "T",
                                                       "U", "V", "W", "X", "Y", "Z", "AA", "AB", "AC"};

// The text must already be escaped; it goes in as it is. Cells hold inline strings, so there is no
// shared string table, and xml:space keeps blanks at either end.
std::string cell(std::string_view ref, std::string_view escaped) {
  return "<c r=\"" + std::string(ref) + "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">" + std::string(escaped) +
         "</t></is></c>";
}

// An empty text still gives a cell. Array elements left out by the caller are empty views, so a
// row has 29 cells in any case.
std::string row_xml(int number, const std::array<std::string_view, 29>& texts) {
  std::string out = "<row r=\"" + std::to_string(number) + "\">";
  for (std::size_t i = 0; i < texts.size(); ++i) out += cell(std::string(kLetters[i]) + std::to_string(number), texts[i]);
  return out + "</row>";
}

// A run with no inputs, entries or results: the header and the metadata row only.
GoldenRun bare_run() {
  GoldenRun run = golden_run();
  // Starting from the golden run keeps the run id, root and versions, which the metadata row
  // shows.
  run.manifest.input_digests.clear();
  run.manifest.window.reset();
  run.entries.clear();
  run.projection.rows.clear();
  return run;
}

TEST(XlsxExport, PackageMembersAndFixedParts) {
  const std::vector<Member> members = read_package(xlsx_of(golden_run()));
  // The lines below index the members, so a wrong count has to end the test.
  ASSERT_EQ(members.size(), 5u);
  // The four fixed parts use this declaration without a standalone attribute; the worksheet's
  // declaration has standalone="yes".
  const std::string decl = R"(<?xml version="1.0" encoding="UTF-8"?>)";
  const std::vector<Member> expected = {
      {"[Content_Types].xml",
       decl + R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
              R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
              R"(<Default Extension="xml" ContentType="application/xml"/>)"
              R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
              R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
              R"(</Types>)"},
      {"_rels/.rels",
       decl + R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
              R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
              R"(</Relationships>)"},
      {"xl/workbook.xml",
       decl + R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
              R"(<sheets><sheet name="Resultado" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       decl + R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
              R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
              R"(</Relationships>)"},
  };
  // Byte counts of the four texts, as a second check that does not depend on the literals above:
  // an edit that changes both writer and literal but not the length here is noticed.
  const std::array<std::size_t, 4> sizes = {540, 278, 269, 279};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(members[i].name, expected[i].name);
    EXPECT_EQ(members[i].content, expected[i].content);
    EXPECT_EQ(members[i].content.size(), sizes[i]);
  }
  // Only the name is checked here, as the worksheet depends on the run and has its own tests.
  EXPECT_EQ(members[4].name, "xl/worksheets/sheet1.xml");
}

TEST(XlsxExport, WorksheetOfTheHeaderAndMetadataRows) {
  // The metadata array below holds views into this string, so it has to outlive them.
  const std::string v(export_fixtures::kVersionText);
  const std::array<std::string_view, 29> header = {
      "recordType",     "exportVersion", "manifestVersion", "runId",         "root",         "windowFrom",
      "windowTo",       "mappingVersion", "ruleVersion",    "engineVersion", "inputSourceId", "inputFileId",
      "inputSha256",    "entryId",       "role",            "establishment", "accountId",    "date",
      "cents",          "reference",     "originSourceId",  "originFileId",  "originSheet",  "originRow",
      "components",     "allocations",   "residualCents",   "state",         "revision"};
  // Ten values for 29 columns: the remaining 19 stay empty. The two blanks in the middle are the
  // window dates, since bare_run has no window.
  const std::array<std::string_view, 29> metadata = {"metadata", "1", "1", "run-1", "12ABC345", "", "", v, v,
                                                     "1.2.3+build:7"};
  const std::string expected =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
      row_xml(1, header) + row_xml(2, metadata) + "</sheetData></worksheet>";
  EXPECT_EQ(sheet_of(bare_run()), expected);
  // Looks in the expected text, not in the export: it ties the list of letters to the header,
  // state being column 28 and so AB.
  EXPECT_NE(expected.find(cell("AB1", "state")), std::string::npos);
}

// A text such as =1+1 must appear unchanged in an inline string cell, where it is text and not a
// formula. Components go into a single cell as JSON with the quotes escaped for XML; there the
// keys run kind, cents, origin, not in alphabetical order as in the JSON export.
TEST(XlsxExport, GoldenRunRowsInTableOrder) {
  const std::string sheet = sheet_of(golden_run());
  // Row 3 and 4 the inputs, 5 to 7 the entries, 8 to 10 the results.
  for (const std::string& expected :
       {cell("K3", "src-bank"), cell("K4", "src-erp"), cell("N5", "erp-1"), cell("N6", "bank-1"),
        cell("T7", "=1+1"), cell("W7", "@S"), cell("A8", "result"), cell("AB10", "pending"),
        cell("Y6", R"([{&quot;kind&quot;:&quot;fee&quot;,&quot;cents&quot;:&quot;-150&quot;,&quot;origin&quot;:{&quot;sourceId&quot;:&quot;src-bank&quot;,&quot;fileId&quot;:&quot;file-bank&quot;,&quot;sheet&quot;:null,&quot;row&quot;:8}}])"),
        std::string("<row r=\"10\">")}) {
    EXPECT_NE(sheet.find(expected), std::string::npos) << expected;
  }
  // One header, one metadata row, two inputs, three entries and three results make ten rows, so
  // there must be no eleventh.
  EXPECT_EQ(sheet.find("<row r=\"11\""), std::string::npos);
  EXPECT_EQ(sheet.find("never exported"), std::string::npos);
}

TEST(XlsxExport, EscapesCellTexts) {
  struct Case {
    std::string reference;
    std::string written;
  };
  // Spreadsheet readers decode _xHHHH_ as a character, so a text that looks like it gets its first
  // underscore written as _x005F_. Four hex digits in either case and the closing underscore are
  // needed; _x00G1_, _x004_ and _x0041 stay as they are. In _x0041_x0042_ the middle underscore
  // belongs to the first match, so the second half is not escaped. Tab and line breaks are written
  // raw.
  const std::vector<Case> cases = {
      {"_x0041_", "_x005F_x0041_"},
      {"a_xBEEF_b_xbeef_", "a_x005F_xBEEF_b_x005F_xbeef_"},
      {"_x0041_x0042_", "_x005F_x0041_x0042_"},
      {"_x00G1_", "_x00G1_"},
      {"_x004_", "_x004_"},
      {"_x0041", "_x0041"},
      {"<&'>\"", "&lt;&amp;&apos;&gt;&quot;"},
      {"a\tb\r\nc", "a\tb\r\nc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    GoldenRun run = bare_run();
    // The inputs are put back so that the entry is in the same row as in the golden workbook.
    run.manifest.input_digests = golden_run().manifest.input_digests;
    run.entries = {golden_run().entries[0]};
    run.entries[0].reference = c.reference;
    // Header, metadata, two inputs: the entry is row 5, its reference in column T.
    EXPECT_NE(sheet_of(run).find(cell("T5", c.written)), std::string::npos);
  }
}

// Calls the check directly, without building a workbook, to pin down its limits and the order of
// its two tests.
TEST(XlsxExport, CellTextCheck) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<ExportError> expected;
  };
  const ExportError too_long = ExportError::limit_reached(ExportLimit::XlsxCell);
  const ExportError bad_char = ExportError::invalid_xml_character();
  // 20000 characters in 40000 bytes: a check that counted bytes would refuse this text.
  std::string two_byte;
  for (int i = 0; i < 20000; ++i) two_byte += "\xc3\xa9";
  // 32767 characters that take two UTF-16 units each. They are accepted, so the limit counts code
  // points and not units.
  std::string max_of_four_byte;
  for (int i = 0; i < 32767; ++i) max_of_four_byte += "\xf0\x9f\x98\x80";
  // The character cases sit on both sides of the ranges XML 1.0 allows: U+D7FF passes and U+D800
  // does not, U+FFFD passes and U+FFFE does not. Malformed UTF-8 gives the same error as a
  // forbidden character, whether it is overlong, cut short or a continuation byte on its own. A
  // text that is both too long and full of U+0001 reports the length.
  const std::vector<Case> cases = {
      {"32767 characters", std::string(32767, 'a'), std::nullopt},
      {"32768 characters", std::string(32768, 'a'), too_long},
      {"20000 two-byte characters", two_byte, std::nullopt},
      {"32767 four-byte characters", max_of_four_byte, std::nullopt},
      {"length is checked before characters", std::string(32768, '\x01'), too_long},
      {"U+0001", "a\x01", bad_char},
      {"tab, line feed, carriage return", "\t\n\r", std::nullopt},
      {"U+007F and U+D7FF", "\x7f\xed\x9f\xbf", std::nullopt},
      {"surrogate U+D800", "\xed\xa0\x80", bad_char},
      {"U+E000 and U+FFFD", "\xee\x80\x80\xef\xbf\xbd", std::nullopt},
      {"U+FFFE", "\xef\xbf\xbe", bad_char},
      {"U+FFFF", "\xef\xbf\xbf", bad_char},
      {"U+10000 and U+10FFFF", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", std::nullopt},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", bad_char},
      {"overlong slash", "\xc0\xaf", bad_char},
      {"overlong three bytes", "\xe0\x80\xaf", bad_char},
      {"lone continuation", "\x80", bad_char},
      {"truncated sequence", "a\xc3", bad_char},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExportStatus status = xlsx_cell_text_check(c.text);
    if (!c.expected) {
      EXPECT_TRUE(status.has_value());
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error(), *c.expected);
    }
  }
}

// Two of the changes sit in the last result row, the final row of the sheet. An untouched sink
// therefore means that the cells are checked right to the end before the first byte is written.
TEST(XlsxExport, RefusedCellsLeaveTheSinkUntouched) {
  struct Case {
    std::string name;
    std::function<void(GoldenRun&)> change;
    ExportError expected;
  };
  const std::vector<Case> cases = {
      {"reference with U+0001", [](GoldenRun& r) { r.projection.rows[2].entry.reference = "x\x01"; },
       ExportError::invalid_xml_character()},
      {"last result cell too long", [](GoldenRun& r) { r.projection.rows[2].residual_cents = std::string(32768, '9'); },
       ExportError::limit_reached(ExportLimit::XlsxCell)},
      {"metadata cell", [](GoldenRun& r) { r.manifest.engine_version = "\x1b"; }, ExportError::invalid_xml_character()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GoldenRun run = golden_run();
    c.change(run);
    LimitedExportWriter sink = limited_export_writer(kExportByteLimit);
    const ExportStatus status = write_xlsx_export(run.view(), sink);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), c.expected);
    // Length is the better witness than position, because a seek back to the start would not lower
    // it.
    EXPECT_EQ(sink.length(), 0u);
  }
}

TEST(XlsxExport, WorksheetRowLimit) {
  // Header, metadata and two inputs: 1,048,572 entries fill the sheet exactly. The first entry
  // holds a character the check refuses, so a run that passed the row count stops right there.
  GoldenRun run = golden_run();
  // The results would take up rows too, so they are cleared to leave the entries alone in deciding
  // the count.
  run.projection.rows.clear();
  run.entries.clear();
  run.entries.reserve(kXlsxMaxWorksheetRows - 3);  // room for the one more, without a second copy
  run.entries.resize(kXlsxMaxWorksheetRows - 4);
  run.entries[0].reference = "\x02";
  MemorySink sink;
  const ExportStatus at_limit = write_xlsx_export(run.view(), sink);
  ASSERT_FALSE(at_limit.has_value());
  // Getting the character error instead of the row error is the proof that the full sheet passed
  // the count, without writing a million rows.
  EXPECT_EQ(at_limit.error(), ExportError::invalid_xml_character());

  // One entry more makes 1,048,577 rows. The first entry still holds its bad character, so the row
  // error also shows that the count is tested before the cells.
  run.entries.emplace_back();
  const ExportStatus over = write_xlsx_export(run.view(), sink);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), ExportError::limit_reached(ExportLimit::XlsxWorksheetRows));
  // The same sink served both calls, so this covers the first refusal as well.
  EXPECT_TRUE(sink.bytes().empty());
}

// A sink that refuses to seek: the archive cannot complete its first local header.
class NoSeekSink final : public ExportSink {
 public:
  // Reports the whole buffer as written and drops it, so that the seek is the only thing that can
  // fail.
  IoResult<std::uint64_t> write(std::string_view bytes) override { return bytes.size(); }
  IoStatus flush() override { return {}; }
  IoResult<std::uint64_t> seek(SeekFrom target) override {
    // Asking for the current position is allowed, and the answer is 0 however much was written.
    if (target.origin == SeekFrom::Origin::Current && target.delta == 0) return 0;
    return std::unexpected(IoError{IoErrorKind::InvalidInput, "not seekable"});
  }
};

TEST(XlsxExport, ArchiveFailuresAreIoOfKindOther) {
  const GoldenRun run = golden_run();
  // Small enough that the archive cannot fit, so the refusal comes while it is being written.
  LimitedExportWriter small = limited_export_writer(200);
  const ExportStatus bounded = write_xlsx_export(run.view(), small);
  ASSERT_FALSE(bounded.has_value());
  EXPECT_EQ(bounded.error(),
            ExportError::io_error(IoError{IoErrorKind::Other, std::string(kExportByteLimitExceeded)}));
  EXPECT_TRUE(small.exceeded());

  NoSeekSink no_seek;
  const ExportStatus unseekable = write_xlsx_export(run.view(), no_seek);
  ASSERT_FALSE(unseekable.has_value());
  // The sink failed with InvalidInput, but the export reports Other: the archive step replaces the
  // kind and keeps the text.
  EXPECT_EQ(unseekable.error(), ExportError::io_error(IoError{IoErrorKind::Other, "not seekable"}));
}

TEST(XlsxExport, ArchiveStartsWhereTheSinkStands) {
  // Bytes already in the sink stay in front; the archive's own offsets count from its start.
  const GoldenRun run = golden_run();
  MemorySink sink;
  ASSERT_TRUE(sink.write("prefix").has_value());
  ASSERT_TRUE(write_xlsx_export(run.view(), sink).has_value());
  ASSERT_TRUE(sink.bytes().starts_with("prefix"));
  // Byte equality with an export into an empty sink covers the offsets too: if they counted the
  // six prefix bytes, the directory would differ.
  EXPECT_EQ(sink.bytes().substr(6), xlsx_of(run));
}

TEST(XlsxExport, ChecksumMatchesZlibOnEveryLengthAndSplit) {
  // Long enough that the longest piece, 4096 bytes from offset 7, is not shortened by substr.
  std::string data(4096 + 77, '\0');
  std::uint32_t state = 12345;
  for (char& c : data) {
    // A fixed seed makes the data the same on each run. Unsigned arithmetic wraps by definition,
    // and the top byte is taken because the low bits of such a generator repeat after short
    // periods.
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  auto zlib_crc = [](std::string_view text) {
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()),
                                            static_cast<uInt>(text.size())));
  };
  // Short and long lengths, unaligned starts, and streams fed in two uneven pieces.
  for (const std::size_t length : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 79u, 80u, 127u, 128u, 129u, 1000u, 4096u}) {
    for (const std::size_t start : {0u, 1u, 7u}) {
      const std::string_view text = std::string_view(data).substr(start, length);
      SCOPED_TRACE(std::to_string(length) + " from " + std::to_string(start));
      EXPECT_EQ(export_detail::crc32_update(0, text), zlib_crc(text));
      // For a length of 64 the pieces are 21 and 43 bytes. Lengths 0 and 1 give an empty first
      // piece, which must leave the starting value as it is.
      const std::size_t cut = length / 3;
      // The result of the first piece is the starting value of the second, the way a stream is fed
      // chunk by chunk; the split must not affect the checksum.
      EXPECT_EQ(export_detail::crc32_update(export_detail::crc32_update(0, text.substr(0, cut)), text.substr(cut)),
                zlib_crc(text));
    }
  }
}

}  // namespace
}  // namespace ledgrove::engine
