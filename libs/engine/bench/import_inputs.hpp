#pragma once
// The files the import benchmarks read, with the mapping and source each is imported under: a
// bank export CSV, a bank statement in OFX SGML and a card-portal workbook, each at the size of
// the import's limits. Shared by the in-process benchmarks and the whole-process program, so that
// both measure the same bytes.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/engine/import/import.hpp"

namespace ledgrove::engine::bench {

inline constexpr std::size_t kCsvInputBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kOfxTransactions = 99000;
inline constexpr std::size_t kXlsxRows = 100000;  // the header included: the import's row limit
inline constexpr std::size_t kXlsxReferences = 90000;
inline constexpr std::size_t kXlsxDescriptions = 1000;

inline ImportSourceContext bench_source(contracts::SourceRole role) {
  ImportSourceContext source;
  source.source_id = "src-1";
  source.file_id = "file-1";
  source.root = "12ABC345";
  source.establishment = "12ABC34501DE35";
  source.account_id = "acct-1";
  source.role = role;
  return source;
}

// Rows of a bank export, padded with a description so that 16 MiB hold at most the row limit.
inline std::string make_csv_input() {
  std::string text = "data;valor;documento;historico\n";
  const std::string padding(120, 'x');
  for (std::size_t i = 0; text.size() < kCsvInputBytes - 256 && i < 99999; ++i) {
    const std::size_t day = i % 28 + 1;
    text += (day < 10 ? "0" : "") + std::to_string(day) + "/03/2024;";
    text += std::to_string(i % 100000) + "," + std::to_string(10 + i % 90) + ";NF-" + std::to_string(i) + ";";
    text += "PAGAMENTO FORNECEDOR " + padding + "\n";
  }
  return text;
}

inline SourceMapping csv_mapping() {
  return set_mapping_text(new_csv_mapping("utf-8", U';', "data", "valor", "documento"), "historico", "csv");
}

// A bank statement of the entry limit's size, one transaction after another, each written as
// Brazilian banks write them (the posting time with its zone, check and reference numbers, a
// memo): 16.7 MB in all, near the input limit. The memo's text is given in the file's own
// encoding (the header says windows-1252, which ASCII also is).
inline std::string make_ofx_input(std::string_view memo = "PIX RECEBIDO CLIENTE ") {
  std::string text =
      "OFXHEADER:100\nDATA:OFXSGML\nVERSION:102\nSECURITY:NONE\nENCODING:USASCII\nCHARSET:1252\n"
      "COMPRESSION:NONE\nOLDFILEUID:NONE\nNEWFILEUID:NONE\n\n"
      "<OFX>\n<SIGNONMSGSRSV1><SONRS>\n<STATUS><CODE>0<SEVERITY>INFO</STATUS>\n<DTSERVER>20240331120000\n"
      "<LANGUAGE>POR\n</SONRS></SIGNONMSGSRSV1>\n<BANKMSGSRSV1><STMTTRNRS>\n<TRNUID>1\n"
      "<STATUS><CODE>0<SEVERITY>INFO</STATUS>\n<STMTRS>\n<CURDEF>BRL\n"
      "<BANKACCTFROM><BANKID>001<BRANCHID>0001<ACCTID>123<ACCTTYPE>CHECKING</BANKACCTFROM>\n"
      "<BANKTRANLIST><DTSTART>20240301<DTEND>20240331\n";
  for (std::size_t i = 0; i < kOfxTransactions; ++i) {
    const std::size_t day = i % 28 + 1;
    const bool credit = i % 3 != 0;
    text += "<STMTTRN>\n<TRNTYPE>";
    text += credit ? "CREDIT" : "DEBIT";
    text += "\n<DTPOSTED>202403" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "120000[-3:BRT]\n<TRNAMT>";
    text += (credit ? "" : "-") + std::to_string(i % 5000) + "." + std::to_string(10 + i % 90);
    const std::string number = std::to_string(100000000 + i);
    text += "\n<FITID>F" + std::to_string(i) + "\n<CHECKNUM>" + number + "\n<REFNUM>" + number +
            "\n<MEMO>" + std::string(memo) + std::to_string(i % 977) + "\n</STMTTRN>\n";
  }
  text += "</BANKTRANLIST>\n<LEDGERBAL><BALAMT>0.00<DTASOF>20240331</LEDGERBAL>\n</STMTRS>\n"
          "</STMTTRNRS></BANKMSGSRSV1>\n</OFX>\n";
  return text;
}

inline SourceMapping ofx_mapping() { return new_ofx_mapping(); }

// The same statement as a bank writes it in windows-1252, every memo with an accented letter,
// read under a windows-1252 mapping.
inline constexpr std::string_view kWindows1252Memo = "DEP\xD3SITO PIX CLIENTE ";
inline SourceMapping ofx_windows_1252_mapping() {
  SourceMapping mapping = new_ofx_mapping();
  mapping.encoding = "windows-1252";
  refresh_layout_fingerprint(mapping, "ofx");
  return mapping;
}

struct ZipMember {
  std::string name;
  std::string content;
  std::string deflated;
  std::uint32_t crc = 0;
};

inline std::string deflate_raw(const std::string& bytes) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// The plain ZIP layout every office suite writes: local headers, data, central directory, end.
inline std::string write_zip(const std::vector<ZipMember>& members) {
  std::string out;
  std::string directory;
  for (const ZipMember& m : members) {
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
// strings, one worksheet of kXlsxRows rows.
inline std::vector<ZipMember> make_workbook_members() {
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  std::string sst = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><sst xmlns=\"" + main + "\">";
  auto add_string = [&sst](const std::string& text) { sst += "<si><t xml:space=\"preserve\">" + text + "</t></si>"; };
  for (const char* header : {"data", "valor", "documento", "historico"}) add_string(header);
  for (std::size_t i = 0; i < kXlsxReferences; ++i) add_string("NF-" + std::to_string(100000 + i));
  for (std::size_t i = 0; i < kXlsxDescriptions; ++i) add_string("VENDA CARTAO CREDITO LOJA " + std::to_string(i));
  sst += "</sst>";

  std::string sheet = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><worksheet xmlns=\"" + main +
                      "\"><dimension ref=\"A1:D" + std::to_string(kXlsxRows) + "\"/><sheetData>";
  sheet +=
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c>"
      "<c r=\"C1\" t=\"s\"><v>2</v></c><c r=\"D1\" t=\"s\"><v>3</v></c></row>";
  for (std::size_t i = 1; i < kXlsxRows; ++i) {
    const std::string r = std::to_string(i + 1);
    sheet += "<row r=\"" + r + "\" spans=\"1:4\"><c r=\"A" + r + "\" s=\"1\"><v>" + std::to_string(45352 + i % 28) +
             "</v></c><c r=\"B" + r + "\" s=\"2\"><v>" + std::to_string(i % 5000) + "." +
             std::to_string(10 + i % 90) + "</v></c><c r=\"C" + r + "\" t=\"s\"><v>" +
             std::to_string(4 + i % kXlsxReferences) + "</v></c><c r=\"D" + r + "\" t=\"s\"><v>" +
             std::to_string(4 + kXlsxReferences + i % kXlsxDescriptions) + "</v></c></row>";
  }
  sheet += "</sheetData></worksheet>";

  std::vector<ZipMember> parts = {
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
  for (ZipMember& m : parts) {
    m.deflated = deflate_raw(m.content);
    m.crc = static_cast<std::uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(m.content.data()), static_cast<uInt>(m.content.size())));
  }
  return parts;
}

inline SourceMapping xlsx_mapping() {
  SourceMapping mapping = new_xlsx_mapping("Vendas", "data", "valor", "documento");
  mapping.date_format = DateFormat::Excel1900;
  return set_mapping_text(mapping, "historico", "xlsx");
}

// The format text, mapping and source role a file of the named kind ("csv", "ofx-sgml",
// "ofx-sgml-1252", "xlsx") is imported with.
struct BenchImport {
  std::string_view format;
  SourceMapping mapping;
  ImportSourceContext source;
};

inline BenchImport bench_import(std::string_view format) {
  if (format == "csv") return {"csv", csv_mapping(), bench_source(contracts::SourceRole::Bank)};
  if (format == "ofx-sgml" || format == "ofx-sgml-1252") {
    ImportSourceContext source = bench_source(contracts::SourceRole::Bank);
    source.bank_account = ConfirmedBankAccount{"BRL", "001", "0001", "123"};
    return {"ofx-sgml", format == "ofx-sgml" ? ofx_mapping() : ofx_windows_1252_mapping(), std::move(source)};
  }
  return {"xlsx", xlsx_mapping(), bench_source(contracts::SourceRole::Sales)};
}

}  // namespace ledgrove::engine::bench
