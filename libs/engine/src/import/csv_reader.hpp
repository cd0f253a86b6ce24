#pragma once
// Record reader for delimited text that has already been decoded to UTF-8.
//
// The grammar, applied byte by byte:
//
//   text     := { line-end } { record line-end { line-end } } [ record ]
//   record   := field { DELIM field }          (never begins with a line end)
//   field    := quoted | bare
//   quoted   := '"' { any byte but '"' | '""' } '"'     ('""' stands for one '"')
//   bare     := { any byte but DELIM, '"', CR, LF }
//   line-end := CR LF | LF | CR
//
// - The delimiter is one byte chosen by the caller; it may not be '"', CR or LF.
// - Fields are never trimmed; a quoted field keeps any CR and LF it encloses, unchanged.
// - A line end after the last record is optional, and empty lines (a line end where a record
//   would start) are skipped: they are neither records nor fields.
// - Quoting is strict: a '"' inside a bare field, anything but a delimiter or a line end after
//   a closing quote, and a quoted field still open at the end of the text are errors.
// - Every record must have as many fields as the first one.
// - A leading byte order mark is not special here; drop it with drop_byte_order_mark first.
//
// The reader does not interpret fields; it only splits them. Fields are views into the text;
// only a quoted field containing '""' is copied (once, into a buffer the reader reuses), so
// once the caller's field vector has grown to a record's width, reading allocates nothing more.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ledgrove::engine {

enum class CsvErrorKind : std::uint8_t {
  // The delimiter byte is '"', CR or LF, so no record boundary could be found reliably.
  UnusableDelimiter = 0,
  // The text ends inside a quoted field.
  UnclosedQuote = 1,
  // A '"' appears in a field that did not start with one.
  QuoteInBareField = 2,
  // A closing quote is followed by something other than a delimiter, a line end or the end.
  TextAfterClosingQuote = 3,
  // The record has a different number of fields than the first record.
  UnequalFieldCount = 4,
  // A field is not valid UTF-8. Only possible with a delimiter byte of 0x80 or above, which can
  // fall inside a multi-byte character and cut it in two.
  InvalidUtf8Field = 5,
};

// "UNUSABLE_DELIMITER", "UNCLOSED_QUOTE", ...
[[nodiscard]] std::string_view to_text(CsvErrorKind kind) noexcept;

struct CsvError {
  CsvErrorKind kind = CsvErrorKind::UnclosedQuote;
  // 1-based number of the record being read when the error was found (0 for UnusableDelimiter).
  std::uint64_t record_number = 0;
  // 1-based line where the fault lies: the opening quote for UnclosedQuote, the record's first
  // line for the field count and UTF-8 errors, else the offending byte's line.
  std::uint64_t line_number = 0;
  // Byte offset of the fault in the text (the opening quote, the offending byte, or the
  // record's first byte for the field count and UTF-8 errors).
  std::size_t offset = 0;

  friend bool operator==(const CsvError&, const CsvError&) = default;
};

// One record. The views point into the text given to the reader, or, for a quoted field that
// contained '""', into the reader's own buffer; both stay valid until the next call of
// next_record on the same reader (and the text's views as long as the text lives).
struct CsvRecord {
  std::vector<std::string_view> fields;
  // 1-based position among the records: the first record (a header row) is 1.
  std::uint64_t record_number = 0;
  // 1-based line on which the record starts; empty lines and line ends inside quoted fields
  // count, a CR LF pair counts once.
  std::uint64_t line_number = 0;
};

// The text without a leading U+FEFF (the bytes EF BB BF), if it has one.
[[nodiscard]] std::string_view drop_byte_order_mark(std::string_view text) noexcept;

class CsvReader {
 public:
  // The text must outlive the reader and every record it fills.
  [[nodiscard]] static std::expected<CsvReader, CsvError> create(std::string_view text,
                                                                 std::uint8_t delimiter);

  // Fills `record` with the next record and answers true, or answers false at the end of the
  // text (and leaves `record` alone). After an error every further call answers the same error.
  [[nodiscard]] std::expected<bool, CsvError> next_record(CsvRecord& record);

 private:
  CsvReader(std::string_view text, std::uint8_t delimiter) noexcept;

  [[nodiscard]] std::expected<bool, CsvError> read_record(CsvRecord& record);
  [[nodiscard]] std::optional<CsvError> read_quoted(CsvRecord& record);
  void count_line_ends(std::size_t begin, std::size_t end) noexcept;
  [[nodiscard]] CsvError error_here(CsvErrorKind kind, std::size_t offset) const noexcept;

  // An unescaped field waiting for its view: its text lives in scratch_ at [begin, begin+size).
  struct ScratchField {
    std::size_t index;
    std::size_t begin;
    std::size_t size;
  };

  std::string_view text_;
  std::uint8_t delimiter_;
  // Bytes that end a bare field: the delimiter, '"', CR and LF.
  std::array<bool, 256> stops_bare_{};
  std::size_t pos_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t records_ = 0;
  std::optional<std::size_t> field_count_;
  std::optional<CsvError> failure_;
  std::string scratch_;
  std::vector<ScratchField> scratch_fields_;
};

}  // namespace ledgrove::engine
