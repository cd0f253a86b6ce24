// Workbook import speed against the floor every workbook import pays: zlib inflating the same
// members. Target: a whole import of a 100,000-row sheet with shared strings (container checks,
// inflation, XML reading, shared strings, rows, entries with their SHA-256 identifiers) within 3x
// the time zlib alone takes to inflate the package's members.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "import/xlsx_shared_strings.hpp"
#include "import/zip_reader.hpp"
#include "ledgrove/engine/import/import.hpp"

namespace ledgrove::engine {
namespace {

constexpr std::size_t kRows = 100000;  // the header included: the import's row limit
constexpr std::size_t kReferences = 90000;
constexpr std::size_t kDescriptions = 1000;
constexpr std::size_t kChunk = 8192;

struct Member {
  std::string name;
  std::string content;
  std::string deflated;
  std::uint32_t crc = 0;
};

std::string deflate_raw(const std::string& bytes) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// The plain ZIP layout every office suite writes: local headers, data, central directory, end.
std::string write_zip(const std::vector<Member>& members) {
  std::string out;
  std::string directory;
  for (const Member& m : members) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    auto header = [&](std::string& to, bool central) {
      put32(to, central ? 0x02014b50 : 0x04034b50);
      if (central) put16(to, 20);
      put16(to, 20);
      put16(to, 0);  // flags
      put16(to, 8);  // deflate
      put32(to, 0);  // time and date
      put32(to, m.crc);
      put32(to, static_cast<std::uint32_t>(m.deflated.size()));
      put32(to, static_cast<std::uint32_t>(m.content.size()));
      put16(to, static_cast<std::uint32_t>(m.name.size()));
      put16(to, 0);
      if (central) {
        put16(to, 0);
        put16(to, 0);
        put16(to, 0);
        put32(to, 0);
        put32(to, offset);
      }
      to += m.name;
    };
    header(out, false);
    out += m.deflated;
    header(directory, true);
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(members.size()));
  put16(out, static_cast<std::uint32_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

// A card-portal export: serial dates, amounts, and document numbers and descriptions as shared
// strings, one worksheet of kRows rows.
const std::vector<Member>& workbook_members() {
  static const std::vector<Member> members = [] {
    const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    std::string sst = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><sst xmlns=\"" + main + "\">";
    auto add_string = [&sst](const std::string& text) { sst += "<si><t xml:space=\"preserve\">" + text + "</t></si>"; };
    for (const char* header : {"data", "valor", "documento", "historico"}) add_string(header);
    for (std::size_t i = 0; i < kReferences; ++i) add_string("NF-" + std::to_string(100000 + i));
    for (std::size_t i = 0; i < kDescriptions; ++i) add_string("VENDA CARTAO CREDITO LOJA " + std::to_string(i));
    sst += "</sst>";

    std::string sheet = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><worksheet xmlns=\"" + main +
                        "\"><dimension ref=\"A1:D" + std::to_string(kRows) + "\"/><sheetData>";
    sheet +=
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c>"
        "<c r=\"C1\" t=\"s\"><v>2</v></c><c r=\"D1\" t=\"s\"><v>3</v></c></row>";
    for (std::size_t i = 1; i < kRows; ++i) {
      const std::string r = std::to_string(i + 1);
      sheet += "<row r=\"" + r + "\" spans=\"1:4\"><c r=\"A" + r + "\" s=\"1\"><v>" + std::to_string(45352 + i % 28) +
               "</v></c><c r=\"B" + r + "\" s=\"2\"><v>" + std::to_string(i % 5000) + "." +
               std::to_string(10 + i % 90) + "</v></c><c r=\"C" + r + "\" t=\"s\"><v>" +
               std::to_string(4 + i % kReferences) + "</v></c><c r=\"D" + r + "\" t=\"s\"><v>" +
               std::to_string(4 + kReferences + i % kDescriptions) + "</v></c></row>";
    }
    sheet += "</sheetData></worksheet>";

    std::vector<Member> parts = {
        {"[Content_Types].xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
         "content-types\"><Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package."
         "relationships+xml\"/><Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>",
         {},
         0},
        {"_rels/.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/"
         "2006/relationships\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
         "2006/relationships/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>",
         {},
         0},
        {"xl/workbook.xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"" + main +
             "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
             "<sheet name=\"Vendas\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>",
         {},
         0},
        {"xl/_rels/workbook.xml.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/"
         "2006/relationships\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
         "2006/relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
         "Target=\"sharedStrings.xml\"/></Relationships>",
         {},
         0},
        {"xl/sharedStrings.xml", sst, {}, 0},
        {"xl/worksheets/sheet1.xml", sheet, {}, 0},
    };
    for (Member& m : parts) {
      m.deflated = deflate_raw(m.content);
      m.crc = static_cast<std::uint32_t>(
          ::crc32(0L, reinterpret_cast<const Bytef*>(m.content.data()), static_cast<uInt>(m.content.size())));
    }
    return parts;
  }();
  return members;
}

const std::string& workbook_input() {
  static const std::string input = write_zip(workbook_members());
  return input;
}

std::size_t expanded_bytes() {
  std::size_t total = 0;
  for (const Member& m : workbook_members()) total += m.content.size();
  return total;
}

// zlib alone: every member inflated in chunks of the size the reader uses, output discarded.
void BM_InflateWorkbookMembers(benchmark::State& state) {
  const std::vector<Member>& members = workbook_members();
  std::vector<unsigned char> buffer(kChunk);
  for (auto _ : state) {
    std::size_t produced = 0;
    for (const Member& m : members) {
      z_stream z{};
      inflateInit2(&z, -15);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m.deflated.data()));
      z.avail_in = static_cast<uInt>(m.deflated.size());
      int status = Z_OK;
      while (status == Z_OK) {
        z.next_out = buffer.data();
        z.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&z, Z_NO_FLUSH);
        produced += buffer.size() - z.avail_out;
      }
      inflateEnd(&z);
    }
    benchmark::DoNotOptimize(produced);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expanded_bytes()));
}
BENCHMARK(BM_InflateWorkbookMembers)->Unit(benchmark::kMillisecond);

// The stages on their own, to see where an import spends its time: the member scan (inflation,
// CRC and the retained parts), then the shared strings part.
void BM_XlsxPackageScan(benchmark::State& state) {
  const std::string& input = workbook_input();
  for (auto _ : state) {
    ImportContext context = default_import_context();
    context.deadline = MonotonicInstant::max();
    ImportBudget progress(context);
    auto package = read_xlsx_package(input, progress);
    if (!package) {
      state.SkipWithError("scan failed");
      return;
    }
    benchmark::DoNotOptimize(package);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expanded_bytes()));
}
BENCHMARK(BM_XlsxPackageScan)->Unit(benchmark::kMillisecond);

void BM_XlsxSharedStrings(benchmark::State& state) {
  const std::string& part = workbook_members()[4].content;
  for (auto _ : state) {
    ImportContext context = default_import_context();
    context.deadline = MonotonicInstant::max();
    ImportBudget progress(context);
    auto table = read_shared_strings(part, progress);
    if (!table) {
      state.SkipWithError("shared strings failed");
      return;
    }
    benchmark::DoNotOptimize(table);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * part.size()));
}
BENCHMARK(BM_XlsxSharedStrings)->Unit(benchmark::kMillisecond);

void BM_ImportXlsx(benchmark::State& state) {
  const std::string& input = workbook_input();
  SourceMapping mapping = new_xlsx_mapping("Vendas", "data", "valor", "documento");
  mapping.date_format = DateFormat::Excel1900;
  mapping = set_mapping_text(mapping, "historico", "xlsx");
  ImportSourceContext source;
  source.source_id = "src-1";
  source.file_id = "file-1";
  source.root = "12ABC345";
  source.establishment = "12ABC34501DE35";
  source.account_id = "acct-1";
  source.role = contracts::SourceRole::Sales;
  std::size_t entries = 0;
  for (auto _ : state) {
    ImportContext context = default_import_context();
    context.deadline = MonotonicInstant::max();
    auto result = import_file(input, "xlsx", mapping, source, context);
    if (!result || result->code) {
      state.SkipWithError(result ? to_text(*result->code).data() : "contract error");
      return;
    }
    entries = result->entries.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["input_MiB"] = static_cast<double>(input.size()) / (1 << 20);
  state.counters["expanded_MiB"] = static_cast<double>(expanded_bytes()) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expanded_bytes()));
}
BENCHMARK(BM_ImportXlsx)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ledgrove::engine
