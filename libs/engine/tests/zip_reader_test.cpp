/*
 * Exercises the reader that turns the bytes of an .xlsx archive into a package of retained parts
 * or a coded error. Archives are built in memory from member specs, then bent either through spec
 * fields before writing or by patching written bytes at recorded offsets. The scan tests run a
 * whole archive and look at the parts, the byte count or the error; the fixture tests stream a
 * single member chunk by chunk; a further pair holds next() and append_next() to equal results. An
 * ImportBudget made from a test context carries the running byte count through a read, so counts
 * are comparable only from a fresh or reset budget.
 */
#include "import/zip_reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>

#include "support/import_fixtures.hpp"
#include "support/zip_writer.hpp"

namespace ledgrove::engine {
namespace {

using testing::TestContext;
using testing::ZipEntrySpec;
using testing::ZipImage;
using testing::ZipSpec;

// 64 MiB. The bomb test sets no limit of its own, so this has to equal the one a new TestContext
// carries; if that default moves, this must move with it.
constexpr std::uint64_t kDefaultExpandedLimit = 67108864;

// Leaves the remaining fields at their ZipEntrySpec defaults, so a test overwrites just the header
// field it wants to falsify.
ZipEntrySpec stored(std::string name, std::string content) {
  ZipEntrySpec e;
  e.name = std::move(name);
  e.content = std::move(content);
  return e;
}

// The spec keeps the plain text in `content`, which is what tests compare against and take sizes
// and CRCs from.
ZipEntrySpec deflated(std::string name, std::string content) {
  ZipEntrySpec e = stored(std::move(name), std::move(content));
  e.deflate = true;
  return e;
}

// Text that deflate cannot shrink to nothing, so a member spans several chunks.
std::string varied_text(std::size_t length) {
  // A fixed seed makes the text a function of the length alone: two calls with the same length
  // agree, and a shorter text is the beginning of a longer one.
  std::string text;
  std::uint32_t x = 12345;
  while (text.size() < length) {
    x = x * 1103515245u + 12345u;
    // The letter comes from the upper half of x because the low bits of such a generator repeat
    // after a short cycle.
    text.push_back(static_cast<char>('a' + (x >> 16) % 26));
  }
  return text;
}

// The members of a small workbook, the way an office suite writes them.
std::vector<ZipEntrySpec> workbook_members() {
  // Order and count matter to the tests below. Index 4 is the sheet whose content they compare or
  // replace, patches address members 2 and 3 by index, and the rows with a wrong entry count use 7
  // and 9 because there are 8 members.
  return {
      deflated("[Content_Types].xml", "<Types/>"),
      deflated("_rels/.rels", "not even xml"),
      deflated("xl/workbook.xml", "<workbook/>"),
      deflated("xl/_rels/workbook.xml.rels", "<Relationships/>"),
      deflated("xl/worksheets/sheet1.xml", "<worksheet>" + varied_text(20000) + "</worksheet>"),
      stored("xl/sharedStrings.xml", "<sst/>"),
      deflated("xl/styles.xml", "<styleSheet/>"),
      stored("docProps/core.xml", ""),
  };
}

// The budget ends with this call, so a test that checks expanded_bytes has to build its own and
// call read_xlsx_package directly.
XlsxResult<XlsxPackage> scan(std::string_view input, const ImportContext& context) {
  ImportBudget progress(context);
  return read_xlsx_package(input, progress);
}

// Both halves are compared because a severity alone does not tell failures apart: four of the
// eight constants below are Unreadable.
struct Expected {
  std::string_view code;
  ImportSeverity severity;
};
constexpr Expected kContainer{"INVALID_XLSX_CONTAINER", ImportSeverity::Unreadable};
constexpr Expected kPart{"INVALID_XLSX_PART", ImportSeverity::Unreadable};
constexpr Expected kEncrypted{"ENCRYPTED_XLSX_UNSUPPORTED", ImportSeverity::Unsupported};
constexpr Expected kActive{"ACTIVE_XLSX_CONTENT", ImportSeverity::Unsupported};
constexpr Expected kMemberLimit{"ZIP_MEMBER_LIMIT", ImportSeverity::Adjustable};
constexpr Expected kExpanded{"EXPANDED_LIMIT", ImportSeverity::Adjustable};
// Cancellation and the deadline are reported as Unreadable, unlike the member and byte limits
// above, which are Adjustable.
constexpr Expected kCancelled{"CANCELLED", ImportSeverity::Unreadable};
constexpr Expected kDeadline{"DEADLINE_EXCEEDED", ImportSeverity::Unreadable};

// A failed ASSERT leaves just this helper, not the calling test. It is fatal here because error()
// may not be read from a result that holds a value.
void expect_failure(const XlsxResult<XlsxPackage>& result, Expected expected) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(xlsx_error_code(result.error()), expected.code);
  EXPECT_EQ(xlsx_error_severity(result.error()), expected.severity);
}

// The workbook with one more member appended.
std::string workbook_with(ZipEntrySpec extra) {
  // The extra member becomes the ninth, after eight good ones, so the scan has to get through the
  // whole workbook before it meets the member under test.
  std::vector<ZipEntrySpec> members = workbook_members();
  members.push_back(std::move(extra));
  return testing::write_zip(std::move(members));
}

// The written workbook after `patch` changed its bytes.
std::string patched(const std::function<void(ZipImage&)>& patch) {
  // Patching happens after writing, so nothing recomputes sizes or offsets. A patch that inserts
  // or removes bytes has to mend the affected fields itself, and the offsets recorded in the image
  // still describe the layout before the change.
  ZipSpec layout;
  layout.members = workbook_members();
  ZipImage image = testing::write_zip_image(layout);
  patch(image);
  return image.bytes;
}

TEST(ZipReaderTest, ReadsEveryMemberAndKeepsTheWorkbookParts) {
  // `change` receives the layout's own member list as well as the layout, so edits through either
  // reference reach the archive.
  struct Row {
    const char* name;
    std::function<void(std::vector<ZipEntrySpec>&, ZipSpec&)> change;
  };
  const std::vector<Row> rows = {
      {"as written", [](auto&, auto&) {}},
      {"every member stored",
       [](auto& members, auto&) {
         for (auto& m : members) m.deflate = false;
       }},
      {"every member with a data descriptor",
       [](auto& members, auto&) {
         for (auto& m : members) m.data_descriptor = true;
       }},
      {"a comment holding an end record signature",
       [](auto&, auto& layout) { layout.comment = std::string("PK\x05\x06", 4) + std::string(30, '\0'); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ZipSpec layout;
    layout.members = workbook_members();
    row.change(layout.members, layout);
    TestContext t;
    ImportBudget progress(t.context);
    // The archive string is a temporary that is gone after this statement, while the package is
    // inspected further down. The package therefore has to own its names and part bytes instead of
    // pointing into the input.
    auto package = read_xlsx_package(testing::write_zip(layout), progress);
    ASSERT_TRUE(package.has_value()) << xlsx_error_code(package.error());

    // The comparator has to be std::less<> too, since sets with different comparators are
    // different types and would not compare with member_names.
    std::set<std::string, std::less<>> names;
    std::uint64_t total = 0;
    for (const auto& m : layout.members) {
      names.insert(m.name);
      total += m.content.size();
    }
    EXPECT_EQ(package->member_names, names);
    EXPECT_EQ(progress.expanded_bytes, total);  // discarded members count too

    std::vector<std::string> kept;
    for (const auto& [name, bytes] : package->retained_parts) kept.push_back(name);
    // This is the iteration order of retained_parts, sorted by byte value, not archive order: '['
    // sorts before 'x', and the shared strings come before the sheet although they were written
    // after it. The package relationships, the styles and the document properties are scanned but
    // not kept.
    EXPECT_EQ(kept, (std::vector<std::string>{"[Content_Types].xml", "xl/_rels/workbook.xml.rels",
                                              "xl/sharedStrings.xml", "xl/workbook.xml", "xl/worksheets/sheet1.xml"}));
    EXPECT_EQ(package->retained_parts.at("xl/worksheets/sheet1.xml"), layout.members[4].content);
    EXPECT_EQ(package->retained_parts.at("xl/sharedStrings.xml"), "<sst/>");
  }
}

// The four name functions are asked separately, so a row can show a name that is valid yet active,
// or invalid yet still has an extension. Repeated names are no matter of these functions; the scan
// test covers them.
TEST(ZipReaderTest, NameRules) {
  struct Row {
    std::string name;
    bool valid;
    bool active;
    bool retained;
    std::string_view extension;
  };
  // Letter case counts in the folders and fixed names of retained parts but not in the extension:
  // "xl/worksheets/sheet1.XML" is kept, "xl/Worksheets/sheet1.xml" is not. Active names match in
  // any case. A .bin part is active unless it lies directly in xl/printerSettings, and even there
  // vbaProject.bin stays active. Pieces of one or two dots are invalid, while "..." is an ordinary
  // name.
  const std::vector<Row> rows = {
      {"[Content_Types].xml", true, false, true, "xml"},
      {"xl/workbook.xml", true, false, true, "xml"},
      {"XL/workbook.xml", true, false, false, "xml"},
      {"xl/sharedStrings.xml", true, false, true, "xml"},
      {"xl/sharedstrings.xml", true, false, false, "xml"},
      {"_rels/.rels", true, false, false, ""},
      {"xl/_rels/workbook.xml.RELS", true, false, true, "RELS"},
      {"xl/worksheets/sheet1.XML", true, false, true, "XML"},
      {"xl/worksheets/deeper/sheet2.xml", true, false, true, "xml"},
      {"xl/Worksheets/sheet1.xml", true, false, false, "xml"},
      {"xl/worksheets/sheet1.xml.bak", true, false, false, "bak"},
      {"xl/styles.xml", true, false, false, "xml"},
      {"xl/media/image1", true, false, false, ""},
      {"xl/vbaProject.bin", true, true, false, "bin"},
      {"xl/VBAPROJECTSIGNATURE.xml", true, true, false, "xml"},
      {"xl/externalLinks/externalLink1.xml", true, true, false, "xml"},
      {"xl/ActiveX/activeX1.xml", true, true, false, "xml"},
      {"XL/EMBEDDINGS/package.docx", true, true, false, "docx"},
      {"xl/printerSettings/printerSettings1.Bin", true, false, false, "Bin"},
      {"xl/printerSettings/deeper/printerSettings1.bin", true, true, false, "bin"},
      {"xl/printerSettings/vbaProject.bin", true, true, false, "bin"},
      {"xl/printerSettingsX/printerSettings1.bin", true, true, false, "bin"},
      {"xl/embeddings", true, false, false, ""},
      {"", false, false, false, ""},
      {"/xl/workbook.xml", false, false, false, "xml"},
      {"xl\\workbook.xml", false, false, false, "xml"},
      {"xl/work%20book.xml", false, false, false, "xml"},
      {"c:workbook.xml", false, false, false, "xml"},
      {"xl//workbook.xml", false, false, false, "xml"},
      {"./xl/workbook.xml", false, false, false, "xml"},
      {"xl/../workbook.xml", false, false, false, "xml"},
      {"..", false, false, false, ""},
      {"xl/.", false, false, false, ""},
      {"xl/", false, false, false, ""},
      {"xl/.../a", true, false, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(check_member_name(row.name).has_value(), row.valid);
    EXPECT_EQ(is_active_part_name(row.name), row.active);
    EXPECT_EQ(is_retained_member(row.name), row.retained);
    // The extension is returned in its original letter case, and a dot that starts the last piece
    // does not begin one: "_rels/.rels" gives an empty extension, "xl/_rels/workbook.xml.RELS"
    // gives "RELS".
    EXPECT_EQ(member_name_extension(row.name), row.extension);
  }
}

// Rows that break two rules at once pin the order of checks within one member: encryption, then
// the compression method, then the name, then active content, then the data with its CRC. An
// encrypted member with method 12 is thus ENCRYPTED, a bad name with method 12 is a container
// error, and a bad name with a bad CRC is a part error. Moving a check changes the code that users
// get.
TEST(ZipReaderTest, EachFailureOfTheMemberScanHasItsCode) {
  struct Row {
    const char* name;
    std::string input;
    Expected expected;
  };
  const std::string sheet = "<worksheet>" + varied_text(3000) + "</worksheet>";
  // `change` runs last, so it can replace the name, the method or the deflate flag as well as the
  // declared values.
  const auto with_sheet = [&](const std::function<void(ZipEntrySpec&)>& change) {
    ZipEntrySpec member = deflated("xl/worksheets/sheet2.xml", sheet);
    change(member);
    return workbook_with(std::move(member));
  };
  // For lies about the archive as a whole, told through the spec so that the writer lays them out;
  // patched() serves the cases that need a byte changed afterwards.
  const auto layout_with = [](const std::function<void(ZipSpec&)>& change) {
    ZipSpec layout;
    layout.members = workbook_members();
    change(layout);
    return testing::write_zip(layout);
  };
  ZipEntrySpec bad_crc = deflated("docProps/app.xml", "<Properties/>");
  // Flipping a bit of the true checksum guarantees a mismatch, which a made-up constant would not.
  bad_crc.crc = testing::crc32_of(bad_crc.content) ^ 1u;
  ZipEntrySpec bad_name = stored("xl/../app.xml", "x");

  const std::vector<Row> rows = {
      // The container.
      {"empty input", "", kContainer},
      {"not a ZIP file", "just some text that is long enough to hold a record", kContainer},
      {"split over two disks", layout_with([](ZipSpec& s) { s.disk_number = 1; }), kContainer},
      {"ZIP64 locator", layout_with([](ZipSpec& s) { s.zip64_locator = true; }), kContainer},
      {"entry count one short", layout_with([](ZipSpec& s) { s.entry_count = 7; }), kContainer},
      {"entry count one over", layout_with([](ZipSpec& s) { s.entry_count = 9; }), kContainer},
      {"entry count over the member limit, directory of 8", layout_with([](ZipSpec& s) { s.entry_count = 300; }),
       kContainer},
      {"directory offset past the file",
       patched([](ZipImage& i) { testing::put_u32(i.bytes, i.end_offset + 16, 0x00FFFFFF); }), kContainer},
      {"directory size one short", patched([](ZipImage& i) {
         // Offset 12 in the end record is the directory size and offset 16 the directory start.
         // The size is written one less than the real distance between the two positions.
         testing::put_u32(i.bytes, i.end_offset + 12,
                          static_cast<std::uint32_t>(i.end_offset - i.directory_offset - 1));
       }),
       kContainer},
      {"last directory entry cut short, directory size to match", patched([](ZipImage& i) {
         // Cuts the last 10 bytes of the directory, which moves the end record 10 bytes forward.
         // The size field is rewritten to the shorter length so that size and position still agree
         // and the row depends on the incomplete entry itself.
         i.bytes.erase(i.end_offset - 10, 10);
         const std::size_t end = i.end_offset - 10;
         testing::put_u32(i.bytes, end + 12, static_cast<std::uint32_t>(end - i.directory_offset));
       }),
       kContainer},
      {"comment length beyond the file", patched([](ZipImage& i) { testing::put_u16(i.bytes, i.end_offset + 20, 5); }),
       kContainer},
      {"directory entry signature broken",
       patched([](ZipImage& i) { testing::put_u32(i.bytes, i.central_offsets[3], 0x02014b51); }), kContainer},
      {"directory entry on another disk",
       patched([](ZipImage& i) { testing::put_u16(i.bytes, i.central_offsets[3] + 34, 1); }), kContainer},
      {"local header offset inside the directory", patched([](ZipImage& i) {
         // Offset 42 of a directory entry holds the position of the member's local header. The
         // directory's own start is the smallest value that no longer lies in the member area.
         testing::put_u32(i.bytes, i.central_offsets[3] + 42, static_cast<std::uint32_t>(i.directory_offset));
       }),
       kContainer},
      {"ZIP64 size marker", with_sheet([](ZipEntrySpec& m) { m.uncompressed_size = 0xFFFFFFFF; }), kContainer},
      {"local header signature broken",
       patched([](ZipImage& i) { testing::put_u32(i.bytes, i.local_offsets[2], 0x04034b55); }), kContainer},
      {"local header method differs",
       patched([](ZipImage& i) { testing::put_u16(i.bytes, i.local_offsets[2] + 8, 0); }), kContainer},
      {"local header size differs", patched([](ZipImage& i) { testing::put_u32(i.bytes, i.local_offsets[2] + 18, 1); }),
       kContainer},
      {"local header name differs", with_sheet([](ZipEntrySpec& m) { m.local_name = "xl/worksheets/sheet3.xml"; }),
       kContainer},
      {"compression method bzip2", with_sheet([](ZipEntrySpec& m) { m.method = 12; }), kContainer},
      {"stored sizes disagree", with_sheet([](ZipEntrySpec& m) {
         // A stored member is not compressed, so its two sizes must be equal; here they differ by
         // one.
         m.deflate = false;
         m.compressed_size = static_cast<std::uint32_t>(m.content.size() - 1);
       }),
       kContainer},
      {"data past the directory start", with_sheet([](ZipEntrySpec& m) { m.compressed_size = 0x00100000; }),
       kContainer},
      {"deflate data corrupt", with_sheet([](ZipEntrySpec& m) { m.raw_data = std::string(64, '\xFF'); }), kContainer},
      {"deflate data truncated", with_sheet([](ZipEntrySpec& m) {
         // Half of a valid stream decodes without complaint until the input runs out, so the
         // reader has to notice that the final block never ended.
         m.raw_data = testing::deflate_raw(m.content);
         m.raw_data->resize(m.raw_data->size() / 2);
       }),
       kContainer},
      {"empty deflate data", with_sheet([](ZipEntrySpec& m) { m.raw_data = ""; }), kContainer},
      {"bytes after the deflate stream",
       with_sheet([](ZipEntrySpec& m) { m.raw_data = testing::deflate_raw(m.content) + "zz"; }), kContainer},
      {"CRC mismatch", with_sheet([](ZipEntrySpec& m) { m.crc = testing::crc32_of(m.content) ^ 0x80000000u; }),
       kContainer},
      {"declared size one over", with_sheet([](ZipEntrySpec& m) { m.uncompressed_size = m.content.size() + 1; }),
       kContainer},
      {"declared size one under", with_sheet([](ZipEntrySpec& m) { m.uncompressed_size = m.content.size() - 1; }),
       kContainer},
      {"data descriptor contradicts the directory",
       [] {
         // Built by hand because the descriptor must be requested before writing, and patched()
         // always writes the plain workbook.
         ZipSpec layout;
         layout.members = workbook_members();
         layout.members[2].data_descriptor = true;
         ZipImage image = testing::write_zip_image(layout);
         // The descriptor's CRC field is the 4 bytes after its signature, 16 bytes before the next member.
         testing::put_u32(image.bytes, image.local_offsets[3] - 12, 0);
         return image.bytes;
       }(),
       kContainer},
      {"data descriptor missing", patched([](ZipImage& i) {
         // Value 8 is the flag bit that announces a data descriptor. It is set in both the local
         // header and the directory entry so the two still agree; what follows the data is then
         // the next member's local header instead of a descriptor.
         testing::put_u16(i.bytes, i.local_offsets[2] + 6, 8);
         testing::put_u16(i.bytes, i.central_offsets[2] + 8, 8);
       }),
       kContainer},
      // Encryption, seen before anything else about the member.
      {"traditional encryption", with_sheet([](ZipEntrySpec& m) { m.flags = 1; }), kEncrypted},
      {"AES encryption", with_sheet([](ZipEntrySpec& m) {
         // Either sign is enough by itself: the neighbouring rows set the flag alone and method 99
         // alone and get the same code.
         m.flags = 1;
         m.method = 99;
       }),
       kEncrypted},
      {"AES method without the flag", with_sheet([](ZipEntrySpec& m) { m.method = 99; }), kEncrypted},
      {"strong encryption", with_sheet([](ZipEntrySpec& m) { m.flags = 0x40; }), kEncrypted},
      {"encrypted with a climbing name", with_sheet([](ZipEntrySpec& m) {
         // The name would be refused as a part error if encryption were not looked at first.
         m.flags = 1;
         m.name = "../../evil.xml";
       }),
       kEncrypted},
      {"encrypted with an unknown method", with_sheet([](ZipEntrySpec& m) {
         m.flags = 1;
         m.method = 12;
       }),
       kEncrypted},
      {"encrypted vba project", with_sheet([](ZipEntrySpec& m) {
         m.flags = 1;
         m.name = "xl/vbaProject.bin";
       }),
       kEncrypted},
      // Names.
      {"empty name", workbook_with(stored("", "x")), kPart},
      {"absolute name", workbook_with(stored("/xl/worksheets/sheet2.xml", "x")), kPart},
      {"backslash", workbook_with(stored("xl\\worksheets\\sheet2.xml", "x")), kPart},
      {"percent", workbook_with(stored("xl/sheet%2E.xml", "x")), kPart},
      {"colon", workbook_with(stored("C:/sheet.xml", "x")), kPart},
      {"climbing piece", workbook_with(stored("xl/../../etc/passwd", "x")), kPart},
      {"dot piece", workbook_with(stored("xl/./sheet.xml", "x")), kPart},
      {"double slash", workbook_with(stored("xl//sheet.xml", "x")), kPart},
      {"directory entry", workbook_with(stored("xl/media/", "")), kPart},
      {"same name twice", workbook_with(deflated("xl/workbook.xml", "<workbook/>")), kPart},
      {"same name in other letter case", workbook_with(stored("XL/Workbook.XML", "<workbook/>")), kPart},
      {"bad name with an unknown method", with_sheet([](ZipEntrySpec& m) {
         // Method 12 wins over the bad name. Compare the next row, where the name wins over the
         // CRC because the data is not read until the name has passed.
         m.method = 12;
         m.name = "a/../b";
       }),
       kContainer},
      {"bad name with a bad CRC", with_sheet([](ZipEntrySpec& m) {
         m.crc = 1;
         m.name = "a/../b";
       }),
       kPart},
      {"active part under a bad name", workbook_with(stored("xl/../vbaProject.bin", "x")), kPart},
      // Active content.
      {"vba project", workbook_with(stored("xl/vbaProject.bin", "x")), kActive},
      {"vba signature", workbook_with(stored("xl/vbaProjectSignature.xml", "x")), kActive},
      {"external link", workbook_with(stored("xl/externalLinks/externalLink1.xml", "x")), kActive},
      {"activeX control", workbook_with(stored("xl/activeX/activeX1.xml", "x")), kActive},
      {"embedded object", workbook_with(stored("xl/Embeddings/oleObject1.xml", "x")), kActive},
      {"a binary part beside the printer settings", workbook_with(stored("xl/printerSettings1.bin", "x")), kActive},
      {"any bin part", workbook_with(stored("docProps/thumbnail.BIN", "x")), kActive},
      {"active part with a bad CRC", with_sheet([](ZipEntrySpec& m) {
         // The wrong CRC must not show through: an active part is refused by its name before its
         // data is checked.
         m.crc = 1;
         m.name = "xl/vbaProject.bin";
       }),
       kActive},
      // Members are judged one at a time in directory order.
      {"bad CRC before a bad name", testing::write_zip({bad_crc, bad_name}), kContainer},
      {"bad name before a bad CRC", testing::write_zip({bad_name, bad_crc}), kPart},
      {"active part before an encrypted one",
       testing::write_zip({stored("xl/vbaProject.bin", "x"),
                           [] {
                             // Within a single member encryption outranks active content, but this
                             // member comes second, so the active part before it has already ended
                             // the scan.
                             auto m = stored("a.xml", "x");
                             m.flags = 1;
                             return m;
                           }()}),
       kActive},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own context, so nothing counted in one row can influence the next.
    TestContext t;
    expect_failure(scan(row.input, t.context), row.expected);
  }
}

// Works with the limit a new TestContext carries: 256 members pass and 257 are refused. The limit
// applies to entries that are present; the scan test above claims 300 entries with a directory of
// 8 and gets a container error instead.
TEST(ZipReaderTest, MemberLimitIsCheckedBeforeAnyMemberIsRead) {
  const auto archive_of = [](std::size_t count) {
    std::vector<ZipEntrySpec> members;
    // The running number keeps the names distinct; a repeated name would fail as a part error.
    for (std::size_t i = 0; i < count; ++i) members.push_back(stored("m/" + std::to_string(i) + ".xml", "x"));
    return members;
  };
  TestContext t;
  auto read = scan(testing::write_zip(archive_of(256)), t.context);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->member_names.size(), 256u);

  // The first member is corrupt: a scan that touched it would report the container instead.
  std::vector<ZipEntrySpec> members = archive_of(257);
  members[0].crc = 7;
  // A second budget on the same context, because the successful read above went through another
  // one and the count must start at zero here.
  ImportBudget progress(t.context);
  auto refused = read_xlsx_package(testing::write_zip(std::move(members)), progress);
  expect_failure(refused, kMemberLimit);
  EXPECT_EQ(progress.expanded_bytes, 0u);
}

// The sheet is retained and docProps/big.xml is thrown away, yet both draw on the same limit:
// 12000 + 8000 = 20000 passes, and one more byte in either member is refused.
TEST(ZipReaderTest, ExpandedBytesAreCountedOverEveryMember) {
  constexpr std::uint64_t kLimit = 20000;
  struct Row {
    const char* name;
    std::size_t retained_bytes;
    std::size_t discarded_bytes;
    bool accepted;
  };
  // In the last row the extra byte sits in the sheet, but 12001 is still below 20000, so the sum
  // passes the limit during the second member.
  const std::vector<Row> rows = {
      {"exactly at the limit", 12000, 8000, true},
      {"one byte over in a discarded member", 12000, 8001, false},
      {"one byte over in a retained member", 12001, 8000, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestContext t;
    t.context.max_expanded_bytes = kLimit;
    ImportBudget progress(t.context);
    auto result =
        read_xlsx_package(testing::write_zip({deflated("xl/worksheets/sheet1.xml", varied_text(row.retained_bytes)),
                                              stored("docProps/big.xml", varied_text(row.discarded_bytes))}),
                          progress);
    if (row.accepted) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(progress.expanded_bytes, kLimit);
    } else {
      expect_failure(result, kExpanded);
      // A chunk that would cross the limit is refused before it is added, so the count never shows
      // more than was allowed.
      EXPECT_LE(progress.expanded_bytes, kLimit);
    }
  }
}

// The sums are exact: 67108864 - 1000 zeros plus 1000 letters reach the limit and pass, while 1001
// letters make 67108865 and fail. The first row holds 134217728 zeros, twice the limit.
TEST(ZipReaderTest, BombStopsWithinOneChunkOfTheDefaultLimit) {
  struct Row {
    const char* name;
    std::uint64_t first;  // zeros in the bomb member
    std::string second;   // a small member after it
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"bomb of twice the limit", 2 * kDefaultExpandedLimit, "", false},
      {"members adding up to exactly the limit", kDefaultExpandedLimit - 1000, std::string(1000, 'x'), true},
      {"one byte past the limit in the last member", kDefaultExpandedLimit - 1000, std::string(1001, 'x'), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The run is delivered already compressed together with its CRC, so the test needs no string
    // of 128 MiB.
    const testing::DeflatedRun run = testing::deflate_run('\0', row.first);
    ZipEntrySpec bomb = stored("xl/media/image1.png", "");
    bomb.deflate = true;
    // The spec's content is empty, so data, CRC and expanded size all have to be supplied by hand;
    // otherwise the headers would not describe the run.
    bomb.raw_data = run.data;
    bomb.crc = run.crc;
    bomb.uncompressed_size = static_cast<std::uint32_t>(row.first);
    TestContext t;
    ImportBudget progress(t.context);
    auto result = read_xlsx_package(testing::write_zip({bomb, stored("docProps/app.xml", row.second)}), progress);
    if (row.accepted) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(progress.expanded_bytes, kDefaultExpandedLimit);
    } else {
      expect_failure(result, kExpanded);
      EXPECT_LE(progress.expanded_bytes, kDefaultExpandedLimit);
      // Together with the line above this puts the count less than one chunk below the limit. The
      // reader has to expand right up to the limit and may not refuse early on the strength of the
      // declared size.
      EXPECT_GT(progress.expanded_bytes + kZipChunkBytes, kDefaultExpandedLimit);
    }
  }
}

// A clock that moves one second every time it is read.
std::atomic<std::int64_t> ticks{0};
// fetch_add returns the value before the increment, so the first reading after a reset is 0
// seconds, the second 1, and so on.
MonotonicInstant ticking_now() noexcept { return MonotonicInstant(std::chrono::seconds(ticks.fetch_add(1))); }

TEST(ZipReaderTest, StopRequestsAreSeenBeforeEachMemberAndEachChunk) {
  // One byte in the first member gives it a single chunk, and 81920 bytes in the second give it
  // several, which leaves room to stop in the middle.
  const std::string input = testing::write_zip(
      {stored("docProps/app.xml", "x"), deflated("xl/worksheets/sheet1.xml", varied_text(10 * 8192))});
  {
    SCOPED_TRACE("cancelled before the scan");
    TestContext t;
    t.cancel();
    ImportBudget progress(t.context);
    expect_failure(read_xlsx_package(input, progress), kCancelled);
    EXPECT_EQ(progress.expanded_bytes, 0u);
  }
  {
    SCOPED_TRACE("deadline reached inside the second member");
    TestContext t;
    // The counter is global and has to be reset before the scan, or the readings would not start
    // at zero.
    ticks = 0;
    t.context.clock = &ticking_now;
    // Reads: before member 1, its one chunk, before member 2, then one per chunk of member 2.
    t.context.deadline = MonotonicInstant(std::chrono::seconds(6));
    ImportBudget progress(t.context);
    expect_failure(read_xlsx_package(input, progress), kDeadline);
    // Readings 0 and 1 go to member 1, reading 2 comes before member 2, and 3, 4 and 5 let three
    // chunks through. Reading 6 equals the deadline, which already counts as reached, so the
    // fourth chunk is not added: 1 byte plus three chunks. An additional clock read anywhere in
    // the scan shifts this total.
    EXPECT_EQ(progress.expanded_bytes, 1 + 3 * kZipChunkBytes);
  }
}

// Holds the archive bytes, the opened archive and the budget as members, so they outlive the
// stream that open() returns and stay valid while a test pulls chunks from it.
class ZipMemberStreamTest : public ::testing::Test {
 protected:
  // The one member of a package holding `member`, opened for streaming.
  ZipMemberStream open(const ZipEntrySpec& member) {
    // A further call replaces the input and the archive, so a stream from an earlier call must be
    // finished with by then.
    input_ = testing::write_zip({member});
    auto archive = ZipArchive::open(input_, 256);
    // ASSERT_TRUE cannot be used in a function that returns a value. The member handed in
    // therefore has to be one that opens, with its defect surfacing later, from next().
    EXPECT_TRUE(archive.has_value());
    archive_.emplace(std::move(*archive));
    auto stream = archive_->open_member(0, progress_);
    EXPECT_TRUE(stream.has_value());
    return std::move(*stream);
  }

  // Must be declared before progress_, whose initializer reads this context; members are
  // initialized in order of declaration.
  TestContext t_;
  // One budget serves the whole test, so the bytes of successive streams add up unless the count
  // is set back.
  ImportBudget progress_{t_.context};
  std::string input_;
  std::optional<ZipArchive> archive_;
};

TEST_F(ZipMemberStreamTest, ChunksAreAtMostOneBufferAndRebuildTheMember) {
  const std::string content = varied_text(5 * kZipChunkBytes + 17);
  for (bool deflate : {false, true}) {
    SCOPED_TRACE(deflate ? "deflated" : "stored");
    // Both rounds share the fixture's budget; without the reset the deflated round would also
    // include the bytes of the stored one.
    progress_.expanded_bytes = 0;
    ZipMemberStream stream = open(deflate ? deflated("a.xml", content) : stored("a.xml", content));
    std::string rebuilt;
    std::size_t chunks = 0;
    while (true) {
      auto chunk = stream.next();
      ASSERT_TRUE(chunk.has_value());
      // An empty chunk is the end mark, not an error, and the CRC and size have been accepted once
      // it arrives.
      if (chunk->empty()) break;
      EXPECT_LE(chunk->size(), kZipChunkBytes);
      rebuilt.append(*chunk);
      ++chunks;
    }
    EXPECT_EQ(rebuilt, content);
    // Five full buffers leave 17 bytes over, so at least six chunks are needed. No upper bound is
    // set, because chunks may be smaller than the buffer.
    EXPECT_GE(chunks, 6u);
    EXPECT_EQ(progress_.expanded_bytes, content.size());
    EXPECT_EQ(stream.next(), std::string_view{});  // the end stays the end
  }
}

TEST_F(ZipMemberStreamTest, CrcMismatchIsCaughtAtTheMembersEnd) {
  const std::string content = varied_text(3 * kZipChunkBytes);
  ZipEntrySpec member = deflated("a.xml", content);
  member.crc = testing::crc32_of(content) + 1;
  ZipMemberStream stream = open(member);
  std::string delivered;
  // Declared outside the loop because the failure that ends it is examined afterwards.
  XlsxResult<std::string_view> chunk;
  while ((chunk = stream.next()) && !chunk->empty()) delivered.append(*chunk);
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(xlsx_error_code(chunk.error()), "INVALID_XLSX_CONTAINER");
  EXPECT_EQ(delivered, content);  // every byte came out before the check could fail
  // The failure sticks: asking again must not turn it into a clean end.
  EXPECT_FALSE(stream.next().has_value());
}

TEST_F(ZipMemberStreamTest, MemberRunningPastItsDeclaredSizeStopsAtTheFirstChunkBeyond) {
  // 16777216 zeros against a declared size of 1000, so the very first chunk already exceeds the
  // claim.
  const testing::DeflatedRun run = testing::deflate_run('\0', 1 << 24);
  ZipEntrySpec liar = stored("a.xml", "");
  liar.deflate = true;
  liar.raw_data = run.data;
  liar.uncompressed_size = 1000;
  ZipMemberStream stream = open(liar);
  auto chunk = stream.next();
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(xlsx_error_code(chunk.error()), "INVALID_XLSX_CONTAINER");
  // The chunk is counted although it is refused: the budget is charged before the declared size is
  // compared. This differs from the expanded limit, where the refused chunk stays out of the
  // count.
  EXPECT_EQ(progress_.expanded_bytes, kZipChunkBytes);
}

TEST_F(ZipMemberStreamTest, CancelDuringAMemberStopsAtTheNextChunk) {
  ZipMemberStream stream = open(deflated("a.xml", varied_text(4 * kZipChunkBytes)));
  ASSERT_TRUE(stream.next().has_value());
  // The first chunk is already out, so the request has to be noticed between chunks of an open
  // member, not just when a member is opened.
  t_.cancel();
  auto chunk = stream.next();
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error(), XlsxError::limit(ImportLimitKind::Cancelled));
  // The second chunk is refused before it is expanded into the count, which stays at the first
  // chunk.
  EXPECT_EQ(progress_.expanded_bytes, kZipChunkBytes);
}

// What one way of reading a member gives: every chunk's length, then the end or the failure.
struct MemberRead {
  // The zero length that marks the end is not recorded here.
  std::vector<std::size_t> chunks;
  std::string bytes;
  // Empty when the member was read to its end; otherwise the error from opening it or from the
  // step that failed.
  std::optional<XlsxError> failure;
  std::uint64_t expanded = 0;
};

// Reads every chunk with next(), copying each one, and with append_next() into a string with
// `room` bytes reserved: the same chunks, bytes, codes and counts whatever the room.
void expect_same_reads(const ZipEntrySpec& member, std::uint64_t expanded_limit, std::size_t room) {
  const std::string input = testing::write_zip({member});
  auto archive = ZipArchive::open(input, 256);
  ASSERT_TRUE(archive.has_value());
  // Both ways read the same opened archive, but each call makes its own context, budget and
  // stream, so one run cannot use up the other's allowance.
  auto read = [&](bool in_place) {
    TestContext t;
    t.context.max_expanded_bytes = expanded_limit;
    ImportBudget progress(t.context);
    MemberRead out;
    auto stream = archive->open_member(0, progress);
    // A refusal at opening is a result to compare like any other, so it is recorded and not
    // asserted against.
    if (!stream) {
      out.failure = stream.error();
      return out;
    }
    // Capacity decides how much space append_next() finds behind the text already there, which is
    // the thing being varied. reserve() may grant more than was asked for.
    out.bytes.reserve(in_place ? room : 0);
    // The bound keeps a reader that never reports its end from hanging the test.
    for (int guard = 0; guard < 100000; ++guard) {
      std::size_t length = 0;
      if (in_place) {
        // Adds the chunk to the end of the string and returns its length, with 0 as the end mark,
        // matching the empty view from next().
        auto step = stream->append_next(out.bytes);
        if (!step) {
          out.failure = step.error();
          break;
        }
        length = *step;
      } else {
        auto chunk = stream->next();
        if (!chunk) {
          out.failure = chunk.error();
          break;
        }
        out.bytes.append(*chunk);
        length = chunk->size();
      }
      if (length == 0) break;
      out.chunks.push_back(length);
    }
    // Taken after failures too, so both ways must have charged the same amount when they stopped.
    out.expanded = progress.expanded_bytes;
    return out;
  };
  const MemberRead copied = read(false);
  const MemberRead in_place = read(true);
  EXPECT_EQ(in_place.chunks, copied.chunks);
  EXPECT_EQ(in_place.failure, copied.failure);
  EXPECT_EQ(in_place.expanded, copied.expanded);
  if (!copied.failure) {
    EXPECT_EQ(in_place.bytes, copied.bytes);
    // Guards against both ways agreeing on the same wrong bytes.
    EXPECT_EQ(copied.bytes, member.content);
  } else {
    // A failed chunk may be left in the string; every chunk before it is exact.
    EXPECT_EQ(std::string_view(in_place.bytes).substr(0, copied.bytes.size()), copied.bytes);
  }
}

TEST(ZipReaderTest, AppendingChunksInPlaceMatchesCopyingThem) {
  struct Variant {
    const char* name;
    std::function<void(ZipEntrySpec&)> change;
  };
  // The changes are independent of the member's size, so their effect varies: a declared size of
  // 1000 is too small for 70000 bytes but too large for the one-byte member.
  const std::vector<Variant> variants = {
      {"as written", [](ZipEntrySpec&) {}},
      {"wrong CRC", [](ZipEntrySpec& m) { m.crc = testing::crc32_of(m.content) + 1; }},
      {"declared one short",
       [](ZipEntrySpec& m) { m.uncompressed_size = static_cast<std::uint32_t>(m.content.size()) - 1; }},
      {"declared one long",
       [](ZipEntrySpec& m) { m.uncompressed_size = static_cast<std::uint32_t>(m.content.size()) + 1; }},
      {"declared far short", [](ZipEntrySpec& m) { m.uncompressed_size = 1000; }},
  };
  // The sizes lie on and around a chunk edge, where an end check that is off by one would show.
  // With 2 storage forms, 5 variants, 3 limits and 5 rooms the 6 sizes make 900 comparisons.
  for (std::size_t size : {std::size_t{1}, kZipChunkBytes - 1, kZipChunkBytes, kZipChunkBytes + 1,
                           5 * kZipChunkBytes + 17, std::size_t{70000}}) {
    for (bool deflate : {false, true}) {
      for (const Variant& variant : variants) {
        ZipEntrySpec member = deflate ? deflated("a.xml", varied_text(size)) : stored("a.xml", varied_text(size));
        variant.change(member);
        // size - 1 falls one byte short of the member, and for the one-byte member it is 0. Two
        // chunks put the limit exactly on a chunk edge.
        for (std::uint64_t limit : {kDefaultExpandedLimit, std::uint64_t{size - 1}, std::uint64_t{2 * kZipChunkBytes}}) {
          // Covers a string with nothing reserved, one byte too little, an exact fit, some spare
          // space, and a whole chunk of space left behind the last byte.
          for (std::size_t room : {std::size_t{0}, size - 1, size, size + 100, size + kZipChunkBytes}) {
            SCOPED_TRACE(::testing::Message() << size << (deflate ? " deflated " : " stored ") << variant.name
                                            << " limit " << limit << " room " << room);
            expect_same_reads(member, limit, room);
          }
        }
      }
    }
  }
}

TEST(ZipReaderTest, AppendingChunksInPlaceMatchesCopyingThemOnDamagedData) {
  // Seeded damage of the deflated data: flipped bytes and cut ends, in members of every size.
  std::uint32_t x = 2024;
  // Returns a value from 0 to bound - 1, so bound must not be 0. With the fixed seed the same 300
  // rounds run every time, and a failing round number can be repeated.
  auto draw = [&x](std::uint32_t bound) {
    x = x * 1103515245u + 12345u;
    return (x >> 8) % bound;
  };
  for (int round = 0; round < 300; ++round) {
    // The 1 added here rules out an empty member, which would give draw() a bound of 0 below.
    const std::size_t size = 1 + draw(6 * kZipChunkBytes);
    std::string content = varied_text(size);
    // Runs of one letter, so that some chunks come from few input bytes.
    for (std::size_t at = draw(static_cast<std::uint32_t>(size)); at < size && at % 7 != 0; at += 3) content[at] = 'q';
    ZipEntrySpec member = deflated("a.xml", content);
    std::string raw = testing::deflate_raw(content);
    if (draw(2) == 0) {
      // The mask is between 1 and 255, never 0, so the chosen byte really changes.
      raw[draw(static_cast<std::uint32_t>(raw.size()))] ^= static_cast<char>(1 + draw(255));
    } else {
      // The new length is below the old one and may be 0, so at least one byte is cut off.
      raw.resize(draw(static_cast<std::uint32_t>(raw.size())));
    }
    member.raw_data = raw;
    SCOPED_TRACE(round);
    // Damage need not lead to an error; the comparison covers both outcomes. Half the rounds
    // reserve exactly the member's size and the rest a smaller amount.
    expect_same_reads(member, kDefaultExpandedLimit, draw(2) == 0 ? size : draw(static_cast<std::uint32_t>(size)));
  }
}

// The end record closes the archive, so every cut damages or removes it. Lengths run from 0 to one
// below the full size, since the full archive is valid.
TEST(ZipReaderTest, EveryTruncationOfAGoodPackageIsABrokenContainer) {
  const std::string good = testing::write_zip(workbook_members());
  for (std::size_t length = 0; length < good.size(); ++length) {
    SCOPED_TRACE(length);
    TestContext t;
    expect_failure(scan(std::string_view(good).substr(0, length), t.context), kContainer);
  }
}

TEST(ZipReaderTest, CorruptingAnyByteGivesAnAnswerOfTheScan) {
  std::vector<ZipEntrySpec> members = workbook_members();
  members[4].content = "<worksheet/>";  // keep the package small
  const std::string good = testing::write_zip(std::move(members));
  // The byte limit, cancellation and deadline codes are left out on purpose: the package is tiny
  // and nothing stops the scan, so any of them would be a wrong answer.
  const std::set<std::string_view> codes = {kContainer.code, kPart.code, kEncrypted.code, kActive.code,
                                            kMemberLimit.code};
  for (std::size_t at = 0; at < good.size(); ++at) {
    // The masks flip the lowest bit, the highest bit and all eight, which gives three different
    // wrong values for each position.
    for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
      // A new copy each time, so a single byte differs from the good package.
      std::string bad = good;
      bad[at] = static_cast<char>(bad[at] ^ mask);
      TestContext t;
      auto result = scan(bad, t.context);
      // Success is allowed, because not every byte of a ZIP file affects what the scan checks; a
      // timestamp is one example.
      if (!result) {
        SCOPED_TRACE(at);
        EXPECT_TRUE(codes.contains(xlsx_error_code(result.error()))) << xlsx_error_code(result.error());
      }
    }
  }
}

// refused() gives Unsupported and invalid() gives Unreadable, while for limit() the severity
// depends on the kind: the expanded limit is Adjustable, the deadline Unreadable.
TEST(XlsxErrorTest, FailureOutcomeOfEachForm) {
  struct Row {
    XlsxError error;
    std::string_view code;
    ImportSeverity severity;
  };
  const std::vector<Row> rows = {
      {XlsxError::refused(ImportCode::ActiveXlsxContent), "ACTIVE_XLSX_CONTENT", ImportSeverity::Unsupported},
      {XlsxError::invalid(ImportCode::InvalidXlsxPart), "INVALID_XLSX_PART", ImportSeverity::Unreadable},
      {XlsxError::limit(ImportLimitKind::ExpandedLimit), "EXPANDED_LIMIT", ImportSeverity::Adjustable},
      {XlsxError::limit(ImportLimitKind::DeadlineExceeded), "DEADLINE_EXCEEDED", ImportSeverity::Unreadable},
  };
  const ImportSourceContext source = testing::source_context(contracts::SourceRole::Bank);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    const ImportOutcome outcome = xlsx_failure_outcome(row.error, source);
    EXPECT_EQ(testing::code_text(outcome.code), std::string(row.code));
    EXPECT_EQ(outcome.severity, row.severity);
    // The role comes from the source context, not from the error, and a failure carries neither
    // entries nor diagnostics.
    EXPECT_EQ(outcome.source_roles, std::vector<contracts::SourceRole>{contracts::SourceRole::Bank});
    EXPECT_TRUE(outcome.entries.empty());
    EXPECT_TRUE(outcome.diagnostics.empty());
  }
}

}  // namespace
}  // namespace ledgrove::engine
