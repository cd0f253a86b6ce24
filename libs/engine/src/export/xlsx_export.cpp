#include "export/xlsx_export.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

#include "export/table.hpp"
#include "ledgrove/contracts/utf8.hpp"
#include "table_walk.hpp"
#include "xlsx_parts.hpp"
#include "zip_writer.hpp"

namespace ledgrove::engine {
namespace {

using export_detail::Cells;
using export_detail::ZipWriter;

// The worksheet goes to the compressor in pieces of about this size.
constexpr std::size_t kSheetChunkBytes = 1 << 17;

// Column letters of the 29 columns: A to Z, then AA, AB, AC.
constexpr std::array<std::string_view, kExportColumnCount> kColumnLetters = {
    "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O",
    "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", "AA", "AB", "AC"};

constexpr std::string_view kCellOpen = "<c r=\"";
constexpr std::string_view kCellTextOpen = "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">";
constexpr std::string_view kCellClose = "</t></is></c>";

// Bytes that the ASCII fast path of the character check must look at: controls other than tab,
// line feed and carriage return are refused, bytes from 0x80 start a multi-byte character.
constexpr std::array<bool, 256> kCheckBytes = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 0x20; ++b) table[b] = b != 0x09 && b != 0x0A && b != 0x0D;
  for (int b = 0x80; b < 0x100; ++b) table[b] = true;
  return table;
}();

// Bytes that escaping may change.
constexpr std::array<bool, 256> kEscapeBytes = [] {
  std::array<bool, 256> table{};
  for (const char c : std::string_view("&<>\"'_")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the multi-byte character at `text[i]` (a byte of 0x80 or more), or 0 when the
// bytes are not UTF-8 or the character is not an XML Char (U+FFFE and U+FFFF are not).
std::size_t xml_char_length(std::string_view text, std::size_t i) {
  char32_t cp = 0;
  const std::size_t length = contracts::decode_utf8(text, i, cp);
  if (length == 0 || cp == 0xFFFE || cp == 0xFFFF) return 0;
  return length;
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += is_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
  return count;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// "_x" + four hexadecimal digits + "_" at `i`: text a reader would decode as an escaped character.
bool is_escape_lookalike(std::string_view text, std::size_t i) {
  return text.size() - i >= 7 && text[i + 1] == 'x' && is_hex_digit(text[i + 2]) && is_hex_digit(text[i + 3]) &&
         is_hex_digit(text[i + 4]) && is_hex_digit(text[i + 5]) && text[i + 6] == '_';
}

void append_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!kEscapeBytes[static_cast<unsigned char>(c)]) continue;
    std::string_view replacement;
    switch (c) {
      case '&': replacement = "&amp;"; break;
      case '<': replacement = "&lt;"; break;
      case '>': replacement = "&gt;"; break;
      case '"': replacement = "&quot;"; break;
      case '\'': replacement = "&apos;"; break;
      default:  // '_'
        if (!is_escape_lookalike(text, i)) continue;
        out.append(text.substr(run, i - run));
        out.append("_x005F_");
        out.append(text.substr(i + 1, 6));
        i += 6;
        run = i + 1;
        continue;
    }
    out.append(text.substr(run, i - run));
    out.append(replacement);
    run = i + 1;
  }
  out.append(text.substr(run));
}

void append_row(std::string& out, std::uint64_t row_number, const Cells& cells) {
  char digits[20];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, row_number);
  (void)ec;  // the buffer holds every 64-bit value
  const std::string_view number(digits, static_cast<std::size_t>(end - digits));
  out.append("<row r=\"");
  out.append(number);
  out.append("\">");
  for (std::size_t column = 0; column < cells.size(); ++column) {
    out.append(kCellOpen);
    out.append(kColumnLetters[column]);
    out.append(number);
    out.append(kCellTextOpen);
    append_escaped(out, cells[column]);
    out.append(kCellClose);
  }
  out.append("</row>");
}

ExportError archive_failure(IoError error) {
  return ExportError::io_error(IoError{IoErrorKind::Other, std::move(error.text)});
}

IoStatus write_member(ZipWriter& zip, std::string_view name, std::string_view content) {
  LEDGROVE_TRY(zip.start_member(name));
  LEDGROVE_TRY(zip.write(content));
  return zip.finish_member();
}

IoStatus write_package(const ExportDocument& document, ExportSink& sink) {
  ZipWriter zip(sink);
  LEDGROVE_TRY(zip.open());
  for (const export_detail::XlsxPart& part : export_detail::kXlsxFixedParts) {
    LEDGROVE_TRY(write_member(zip, part.name, part.content));
  }
  LEDGROVE_TRY(zip.start_member(export_detail::kXlsxSheetName));
  std::string xml;
  xml.reserve(kSheetChunkBytes + (1 << 16));
  xml.append(export_detail::kXlsxSheetPrefix);
  std::uint64_t row_number = 0;
  ExportRow row;
  auto streamed = export_detail::walk_export_table(document, row, [&](const Cells& cells) -> ExportStatus {
    append_row(xml, ++row_number, cells);
    if (xml.size() >= kSheetChunkBytes) {
      if (auto written = zip.write(xml); !written) return std::unexpected(ExportError::io_error(written.error()));
      xml.clear();
    }
    return {};
  });
  if (!streamed) return std::unexpected(std::move(streamed).error().io);
  xml.append(export_detail::kXlsxSheetSuffix);
  LEDGROVE_TRY(zip.write(xml));
  LEDGROVE_TRY(zip.finish_member());
  return zip.finish();
}

}  // namespace

ExportStatus xlsx_cell_text_check(std::string_view text) {
  // Bytes bound characters from above, so only long texts need counting.
  if (text.size() > kXlsxMaxCellCharacters && character_count(text) > kXlsxMaxCellCharacters) {
    return std::unexpected(ExportError::limit_reached(ExportLimit::XlsxCell));
  }
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!kCheckBytes[b]) {
      ++i;
      continue;
    }
    const std::size_t length = b < 0x80 ? 0 : xml_char_length(text, i);
    if (length == 0) return std::unexpected(ExportError::invalid_xml_character());
    i += length;
  }
  return {};
}

ExportStatus write_xlsx_export(const ExportDocument& document, ExportSink& sink) {
  if (export_table_row_count(document) > kXlsxMaxWorksheetRows) {
    return std::unexpected(ExportError::limit_reached(ExportLimit::XlsxWorksheetRows));
  }
  // Every cell is checked first, rebuilding the rows instead of holding them: a refused export
  // must leave the sink untouched, and memory must not grow with the run.
  {
    ExportRow row;
    LEDGROVE_TRY(export_detail::walk_export_table(document, row, [](const Cells& cells) -> ExportStatus {
      for (const std::string_view cell : cells) LEDGROVE_TRY(xlsx_cell_text_check(cell));
      return {};
    }));
  }
  if (auto written = write_package(document, sink); !written) {
    return std::unexpected(archive_failure(std::move(written).error()));
  }
  return {};
}

}  // namespace ledgrove::engine
