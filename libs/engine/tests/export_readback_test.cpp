// An exported workbook must open in real readers: the project's own package and XML readers,
// and a reader from outside the project (Python's zipfile and XML parser).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "export_fixtures.hpp"
#include "import/zip_reader.hpp"
#include "export/xlsx_export.hpp"
#include "import/xml_reader.hpp"
#include "support/import_fixtures.hpp"

namespace ledgrove::engine {
namespace {

// Both tests read the same golden run, each from its own export. A failed export is recorded here,
// and the bytes written so far are still returned.
std::string exported_workbook() {
  const export_fixtures::GoldenRun run = export_fixtures::golden_run();
  MemorySink sink;
  EXPECT_TRUE(write_xlsx_export(run.view(), sink).has_value());
  return sink.bytes();
}

TEST(XlsxExportReadBack, OwnReadersOpenEveryMember) {
  const std::string workbook = exported_workbook();
  testing::TestContext t;
  // One budget is shared by the reads of all members.
  ImportBudget progress(t.context);
  auto archive = ZipArchive::open(workbook, t.context.max_zip_members);
  ASSERT_TRUE(archive.has_value());
  // Without this flag the test would also pass on an archive that has no worksheet, as the name
  // checks in the loop would simply not run.
  bool saw_sheet = false;
  for (std::size_t i = 0; i < archive->members().size(); ++i) {
    const std::string& name = archive->members()[i].name;
    SCOPED_TRACE(name);
    auto stream = archive->open_member(i, progress);
    ASSERT_TRUE(stream.has_value());
    std::string content;
    while (true) {
      auto chunk = stream->next();
      ASSERT_TRUE(chunk.has_value());  // sizes and CRC-32 agree with the directory
      // An empty chunk marks the end of the member. A failure comes as an error instead and has
      // stopped the test above.
      if (chunk->empty()) break;
      content.append(*chunk);
    }
    if (name == "xl/worksheets/sheet1.xml") {
      saw_sheet = true;
      EXPECT_NE(content.find("<sheetData>"), std::string::npos);
    }
    if (name == "xl/workbook.xml") {
      EXPECT_NE(content.find("name=\"Resultado\""), std::string::npos);
    }
    // Parsing starts once the member is complete, and pulls events up to the end of input so that
    // a fault late in the text is found too.
    XmlReader reader(content);
    while (true) {
      auto event = reader.next();
      ASSERT_TRUE(event.has_value()) << "member is not well-formed XML";
      if (event->kind == XmlEventKind::EndOfInput) break;
    }
  }
  EXPECT_TRUE(saw_sheet);
}

TEST(XlsxExportReadBack, PythonZipfileAndXmlParserOpenIt) {
  if (std::system("python3 -c 'import zipfile, xml.dom.minidom' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 is not installed";
  }
  // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char folder[] = "/tmp/ledgrove-readback-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/resultado.xlsx";
  {
    // The enclosing block closes the stream, which flushes the workbook to disk before Python
    // opens it.
    std::ofstream out(path, std::ios::binary);
    const std::string workbook = exported_workbook();
    out.write(workbook.data(), static_cast<std::streamsize>(workbook.size()));
  }
  // testzip answers None when the members' checksums hold. A failed assert or an exception ends
  // Python with a non-zero status, which is what the test looks at.
  const std::string script =
      "import sys, zipfile, xml.dom.minidom\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "names = z.namelist()\n"
      "assert '[Content_Types].xml' in names and 'xl/workbook.xml' in names\n"
      "for n in names:\n"
      "    xml.dom.minidom.parseString(z.read(n))\n"
      "book = xml.dom.minidom.parseString(z.read('xl/workbook.xml'))\n"
      "assert [s.getAttribute('name') for s in book.getElementsByTagName('sheet')] == ['Resultado']\n";
  const std::string script_path = std::string(folder) + "/check.py";
  // The temporary stream is destroyed at the end of this statement, so the script is complete on
  // disk before the next one runs it.
  std::ofstream(script_path) << script;
  const int status = std::system(("python3 " + script_path + " " + path).c_str());
  // Clean up before checking the status. The files go first because rmdir only removes an empty
  // folder.
  std::remove(script_path.c_str());
  std::remove(path.c_str());
  rmdir(folder);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace ledgrove::engine
