/*
 * Builds the inputs the session tests run on: a desktop state with registered files, mapping
 * requests, generated CSV, OFX and XLSX content, and an encrypted store. The generators are pure
 * functions of the row count and padding, so a test gets the same bytes on each run. Requests and
 * generators depend on each other through literal values such as column headers, the sheet name
 * and the bank account; a change on one side needs the same change on the other. Failed setup
 * throws, which ends the test before its own checks run.
 */
#include "support/session_fixtures.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "ledgrove/vault/workspace.hpp"
#include "ledgrove/vault/testing/behind_store.hpp"

namespace ledgrove::desktop::session::testing {
namespace {

// Binary mode keeps line ends and ZIP bytes exactly as generated on every platform, and trunc
// drops the old content when a file is replaced by a shorter one. The check after the write also
// catches a failed open.
void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write fixture file");
}

// Pads 0 to 9 with a zero and leaves larger numbers whole: 5 gives "05", 28 gives "28".
std::string two_digits(std::size_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Days 5 to 28 of March 2024, then round again.
std::size_t day_of(std::size_t i) { return 5 + i % 24; }

// Starts at one real and adds one cent per row, with a decimal comma: row 0 gives "1,00", row 5
// "1,05", row 100 "2,00".
std::string brl_amount(std::size_t i) {
  const std::size_t cents = 100 + i;
  return std::to_string(cents / 100) + "," + two_digits(cents % 100);
}

// --- a stored-only ZIP writer, enough for a workbook ---------------------------------------------

void put16(std::string& out, std::uint16_t v) {
  // ZIP fields are little-endian. Writing byte by byte keeps the output independent of the
  // machine's own byte order.
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

// Writes each member uncompressed behind its local header and collects the matching central
// directory entry on the side; the directory and the end record follow once all members are out.
// Sizes and offsets are 32-bit and the member count 16-bit, which is ample for test workbooks.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out;
  std::string directory;
  for (const auto& [name, content] : members) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    // Taken before the header is appended, because the directory entry must point at the start of
    // the member's local header.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto size = static_cast<std::uint32_t>(content.size());
    // Local file header. Its order is fixed by the ZIP format: version, flags, method, time, date,
    // checksum, compressed size, plain size, name length, extra length. Method 0 means stored, so
    // both sizes are equal.
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    // The DOS date for 1 January 1980, the earliest one the format can express. A fixed date keeps
    // the archive bytes reproducible; a zero would have month and day 0.
    put16(out, 0x21);
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<std::uint16_t>(name.size()));
    put16(out, 0);
    out += name;
    out += content;
    // Directory entry: it repeats the local header's values, with one more version field in front.
    // The checksum, sizes and name must agree with the local header, or a reader may reject the
    // archive.
    put32(directory, 0x02014b50);
    put16(directory, 20);
    put16(directory, 20);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0x21);
    put32(directory, crc);
    put32(directory, size);
    put32(directory, size);
    put16(directory, static_cast<std::uint16_t>(name.size()));
    // Extra length, comment length, disk number and internal attributes, followed by the 32-bit
    // external attributes; all are unused here.
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0);
    put32(directory, offset);
    directory += name;
  }
  // Read before the directory is appended, since the end record must say where the directory
  // begins.
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count is written twice: entries on this disk and entries in total, the same for a
  // single-disk archive.
  put16(out, static_cast<std::uint16_t>(members.size()));
  put16(out, static_cast<std::uint16_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// An inline string keeps the text in the cell itself, so the workbook needs no shared strings
// part. The text is not escaped and must hold no markup characters such as an ampersand.
std::string inline_cell(const std::string& ref, std::string_view text) {
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + std::string(text) + "</t></is></c>";
}

// Builds the statement body that both OFX flavours share in content. In the XML form each element
// is closed, while the SGML form leaves value elements such as TRNAMT open. The account
// 001/0001/123 must match the one in ofx_request.
std::string ofx_body(std::size_t rows, bool xml, std::size_t padding) {
  std::string list;
  for (std::size_t i = 0; i < rows; ++i) {
    const std::string date = "202403" + two_digits(day_of(i));
    // Row 0 gives 10.00 with id F1, row 1 gives 11.00 with id F2. The id keeps rising when the
    // dates wrap after 24 rows, so transactions stay distinct.
    const std::string amount = std::to_string(10 + i) + ".00";
    const std::string fitid = "F" + std::to_string(i + 1);
    // The padding is repeated in each transaction, so the file grows by rows times padding: 100
    // rows with 1000 bytes add 100,000.
    const std::string memo = "Deposito" + std::string(padding, 'x');
    if (xml) {
      list += "<STMTTRN><TRNTYPE>CREDIT</TRNTYPE><DTPOSTED>" + date + "</DTPOSTED><TRNAMT>" + amount +
              "</TRNAMT><FITID>" + fitid + "</FITID><MEMO>" + memo + "</MEMO></STMTTRN>\n";
    } else {
      list += "<STMTTRN>\n<TRNTYPE>CREDIT\n<DTPOSTED>" + date + "\n<TRNAMT>" + amount + "\n<FITID>" + fitid +
              "\n<MEMO>" + memo + "\n</STMTTRN>\n";
    }
  }
  if (xml) {
    return "<OFX>\n<SIGNONMSGSRSV1><SONRS><STATUS><CODE>0</CODE><SEVERITY>INFO</SEVERITY></STATUS>"
           "<DTSERVER>20240331120000</DTSERVER><LANGUAGE>POR</LANGUAGE></SONRS></SIGNONMSGSRSV1>\n"
           "<BANKMSGSRSV1><STMTTRNRS><TRNUID>1</TRNUID><STMTRS><CURDEF>BRL</CURDEF>\n"
           "<BANKACCTFROM><BANKID>001</BANKID><BRANCHID>0001</BRANCHID><ACCTID>123</ACCTID>"
           "<ACCTTYPE>CHECKING</ACCTTYPE></BANKACCTFROM>\n"
           "<BANKTRANLIST><DTSTART>20240301</DTSTART><DTEND>20240331</DTEND>\n" +
           list +
           "</BANKTRANLIST>\n<LEDGERBAL><BALAMT>0.00</BALAMT><DTASOF>20240331</DTASOF></LEDGERBAL>\n"
           "</STMTRS></STMTTRNRS></BANKMSGSRSV1>\n</OFX>\n";
  }
  return "<OFX>\n<SIGNONMSGSRSV1><SONRS>\n<STATUS><CODE>0<SEVERITY>INFO</STATUS>\n<DTSERVER>20240331120000\n"
         "<LANGUAGE>POR\n</SONRS></SIGNONMSGSRSV1>\n<BANKMSGSRSV1><STMTTRNRS>\n<TRNUID>1\n"
         "<STATUS><CODE>0<SEVERITY>INFO</STATUS>\n<STMTRS>\n<CURDEF>BRL\n"
         "<BANKACCTFROM><BANKID>001<BRANCHID>0001<ACCTID>123<ACCTTYPE>CHECKING</BANKACCTFROM>\n"
         "<BANKTRANLIST><DTSTART>20240301<DTEND>20240331\n" +
         list + "</BANKTRANLIST>\n<LEDGERBAL><BALAMT>0.00<DTASOF>20240331</LEDGERBAL>\n</STMTRS>\n"
         "</STMTTRNRS></BANKMSGSRSV1>\n</OFX>\n";
}

}  // namespace

// With signed_in false the state is left without a session. Failures throw because the ASSERT
// macros need a function returning void, which a constructor is not.
World::World(bool signed_in) {
  if (signed_in) {
    const auto signed_on = fixtures::sign_in(state(), fixtures::session_of("user-1", std::string(kRoot)), fixtures::kTokenA);
    if (!signed_on) throw std::runtime_error("sign-in fixture failed");
  }
}

// The file is written before it is registered, so the path exists when register_inputs receives
// it. One path goes in, so the first result is its handle.
std::string World::add_file(std::string_view name, std::string_view bytes) {
  const std::filesystem::path path = dir.path() / std::string(name);
  write_bytes(path, bytes);
  const std::array<std::filesystem::path, 1> paths{path};
  auto registered = state().register_inputs(paths);
  if (!registered) throw std::runtime_error("register fixture failed");
  return registered->front().handle;
}

// Changes the bytes without registering again, so the state is not told and the caller goes on
// using the old handle.
void World::rewrite(std::string_view name, std::string_view bytes) { write_bytes(dir.path() / std::string(name), bytes); }

wire::SourceMappingRequest csv_request(std::string handle, std::string role, std::string source_id) {
  wire::SourceMappingRequest request;
  request.handle_id = std::move(handle);
  request.role = std::move(role);
  request.source_id = std::move(source_id);
  request.establishment = std::string(kEstablishment);
  request.account_id = "acct-1";
  request.date_column = "data";
  request.money_column = "valor";
  request.reference_column = "documento";
  // Must be the separator that erp_csv writes, just as the three column names must be its headers.
  request.separator = ";";
  return request;
}

wire::SourceMappingRequest ofx_request(std::string handle, std::string role, std::string source_id) {
  wire::SourceMappingRequest request;
  request.handle_id = std::move(handle);
  request.role = std::move(role);
  request.source_id = std::move(source_id);
  request.establishment = std::string(kEstablishment);
  request.account_id = "acct-2";
  // Bank, branch and account as written in BANKACCTFROM by ofx_body.
  request.bank = wire::BankIdentityRequest{"001", "0001", "123"};
  return request;
}

wire::SourceMappingRequest xlsx_request(std::string handle, std::string role, std::string source_id) {
  wire::SourceMappingRequest request;
  request.handle_id = std::move(handle);
  request.role = std::move(role);
  request.source_id = std::move(source_id);
  request.establishment = std::string(kEstablishment);
  request.account_id = "acct-3";
  // Must equal the sheet name in the workbook part of erp_xlsx.
  request.sheet = "Extrato";
  request.date_column = "data";
  request.money_column = "valor";
  request.reference_column = "documento";
  return request;
}

std::string erp_csv(std::size_t rows) {
  std::string text = "data;valor;documento\n";
  for (std::size_t i = 0; i < rows; ++i) {
    text += two_digits(day_of(i)) + "/03/2024;" + brl_amount(i) + ";NF-" + std::to_string(i + 1) + "\n";
  }
  return text;
}

std::string bank_ofx_sgml(std::size_t rows, std::size_t padding) {
  // The blank line at the end separates the plain key:value header from the body.
  return "OFXHEADER:100\nDATA:OFXSGML\nVERSION:102\nSECURITY:NONE\nENCODING:USASCII\nCHARSET:1252\n"
         "COMPRESSION:NONE\nOLDFILEUID:NONE\nNEWFILEUID:NONE\n\n" +
         ofx_body(rows, false, padding);
}

std::string bank_ofx_xml(std::size_t rows) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
         "<?OFX OFXHEADER=\"200\" VERSION=\"211\" SECURITY=\"NONE\" OLDFILEUID=\"NONE\" NEWFILEUID=\"NONE\"?>\n" +
         ofx_body(rows, true, 0);
}

std::string erp_xlsx(std::size_t rows) {
  std::string sheet_rows = "<row r=\"1\">" + inline_cell("A1", "data") + inline_cell("B1", "valor") +
                           inline_cell("C1", "documento") + "</row>";
  for (std::size_t i = 0; i < rows; ++i) {
    // The header takes row 1 and sheet rows count from 1, so item 0 lands in row 2.
    const std::string r = std::to_string(i + 2);
    // Dates are text cells, while the amount has no type attribute and is therefore a number with
    // a decimal point: row 2 holds 2024-03-05, 5.5 and NF-1.
    sheet_rows += "<row r=\"" + r + "\">" + inline_cell("A" + r, "2024-03-" + two_digits(day_of(i))) + "<c r=\"B" + r +
                  "\"><v>" + std::to_string(5 + i) + ".5</v></c>" + inline_cell("C" + r, "NF-" + std::to_string(i + 1)) +
                  "</row>";
  }
  const std::string ns(kMainNs);
  // The parts form a chain: the root relationships lead to the workbook, whose sheet entry carries
  // rId1, and the workbook's own relationships resolve rId1 to sheet1.xml. Renaming a part or an
  // id means changing each link to it.
  return stored_zip({
      {"[Content_Types].xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
       "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
       "<Override PartName=\"/xl/workbook.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/></Types>"},
      {"_rels/.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
       "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"" + ns +
                              "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
                              "<sheets><sheet name=\"Extrato\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
       "worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"" + ns +
                                       "\"><sheetData>" + sheet_rows + "</sheetData></worksheet>"},
  });
}

// Opens the store in the empty temporary folder with a fixed key counting up from 1, so tamper can
// open the same database later.
TestVault::TestVault() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  auto opened = vault::open_vault(dir_.path(), vault::KeyView(key), {});
  if (!opened) throw std::runtime_error("test vault: " + opened.error().debug_text());
  vault_ = std::make_unique<vault::Vault>(std::move(*opened));
}

// Members go in reverse order of declaration: the store is destroyed before the folder that holds
// its database.
TestVault::~TestVault() = default;

void TestVault::tamper(std::string_view sql) {
  // The key is not kept as a member, so it is rebuilt here. This loop must stay the same as the
  // one in the constructor, or the second connection cannot read the database.
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  vault::testing::exec_behind_store(dir_.path() / vault::kDatabaseFileName, key, sql);
}

}  // namespace ledgrove::desktop::session::testing
