#include "import/csv_reader.hpp"

#include "ledgrove/contracts/utf8.hpp"

namespace ledgrove::engine {
namespace {

constexpr std::uint8_t kQuote = '"';
constexpr std::uint8_t kCr = '\r';
constexpr std::uint8_t kLf = '\n';
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

[[nodiscard]] std::uint8_t byte_at(std::string_view text, std::size_t i) noexcept {
  return static_cast<std::uint8_t>(text[i]);
}

}  // namespace

std::string_view to_text(CsvErrorKind kind) noexcept {
  switch (kind) {
    case CsvErrorKind::UnusableDelimiter: return "UNUSABLE_DELIMITER";
    case CsvErrorKind::UnclosedQuote: return "UNCLOSED_QUOTE";
    case CsvErrorKind::QuoteInBareField: return "QUOTE_IN_BARE_FIELD";
    case CsvErrorKind::TextAfterClosingQuote: return "TEXT_AFTER_CLOSING_QUOTE";
    case CsvErrorKind::UnequalFieldCount: return "UNEQUAL_FIELD_COUNT";
    case CsvErrorKind::InvalidUtf8Field: return "INVALID_UTF8_FIELD";
  }
  return "UNKNOWN_CSV_ERROR";
}

std::string_view drop_byte_order_mark(std::string_view text) noexcept {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

std::expected<CsvReader, CsvError> CsvReader::create(std::string_view text, std::uint8_t delimiter) {
  // With any of these as the delimiter a byte could both end a field and quote or end a record.
  if (delimiter == kQuote || delimiter == kCr || delimiter == kLf)
    return std::unexpected(CsvError{CsvErrorKind::UnusableDelimiter, 0, 0, 0});
  return CsvReader(text, delimiter);
}

CsvReader::CsvReader(std::string_view text, std::uint8_t delimiter) noexcept
    : text_(text), delimiter_(delimiter) {
  stops_bare_[delimiter_] = true;
  stops_bare_[kQuote] = true;
  stops_bare_[kCr] = true;
  stops_bare_[kLf] = true;
}

std::expected<bool, CsvError> CsvReader::next_record(CsvRecord& record) {
  // Once the structure is broken, nothing after the fault can be trusted to line up.
  if (failure_) return std::unexpected(*failure_);
  auto read = read_record(record);
  if (!read) failure_ = read.error();
  return read;
}

CsvError CsvReader::error_here(CsvErrorKind kind, std::size_t offset) const noexcept {
  return CsvError{kind, records_, line_, offset};
}

void CsvReader::count_line_ends(std::size_t begin, std::size_t end) noexcept {
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint8_t c = byte_at(text_, i);
    // A CR LF pair is one line end: count it at its LF.
    if (c == kLf || (c == kCr && (i + 1 >= text_.size() || byte_at(text_, i + 1) != kLf))) ++line_;
  }
}

std::expected<bool, CsvError> CsvReader::read_record(CsvRecord& record) {
  const std::size_t n = text_.size();

  // Empty lines carry no record; skip them, still counting them as lines.
  while (pos_ < n) {
    const std::uint8_t c = byte_at(text_, pos_);
    if (c == kLf) {
      ++pos_;
    } else if (c == kCr) {
      ++pos_;
      if (pos_ < n && byte_at(text_, pos_) == kLf) ++pos_;
    } else {
      break;
    }
    ++line_;
  }
  if (pos_ == n) return false;

  ++records_;
  const std::size_t record_begin = pos_;
  const std::uint64_t record_line = line_;
  record.fields.clear();
  scratch_.clear();
  scratch_fields_.clear();

  for (;;) {
    if (pos_ < n && byte_at(text_, pos_) == kQuote) {
      if (auto error = read_quoted(record)) return std::unexpected(*error);
      if (pos_ < n) {
        const std::uint8_t after = byte_at(text_, pos_);
        if (after != delimiter_ && after != kCr && after != kLf)
          return std::unexpected(error_here(CsvErrorKind::TextAfterClosingQuote, pos_));
      }
    } else {
      const std::size_t begin = pos_;
      while (pos_ < n && !stops_bare_[byte_at(text_, pos_)]) ++pos_;
      if (pos_ < n && byte_at(text_, pos_) == kQuote)
        return std::unexpected(error_here(CsvErrorKind::QuoteInBareField, pos_));
      record.fields.push_back(text_.substr(begin, pos_ - begin));
    }

    if (pos_ == n) break;
    const std::uint8_t c = byte_at(text_, pos_++);
    if (c == delimiter_) continue;
    // Only a line end is left: the loop above stops a field at nothing else.
    if (c == kCr && pos_ < n && byte_at(text_, pos_) == kLf) ++pos_;
    ++line_;
    break;
  }

  // The scratch buffer has stopped growing, so views into it are now stable.
  const std::string_view scratch = scratch_;
  for (const ScratchField& field : scratch_fields_)
    record.fields[field.index] = scratch.substr(field.begin, field.size);

  if (!field_count_) {
    field_count_ = record.fields.size();
  } else if (record.fields.size() != *field_count_) {
    return std::unexpected(
        CsvError{CsvErrorKind::UnequalFieldCount, records_, record_line, record_begin});
  }

  // An ASCII delimiter never splits a multi-byte character of valid UTF-8 text; a byte of
  // 0x80 or above can, so only then do the fields need looking at.
  if (delimiter_ >= 0x80) {
    for (std::string_view field : record.fields) {
      if (!contracts::is_valid_utf8(field))
        return std::unexpected(
            CsvError{CsvErrorKind::InvalidUtf8Field, records_, record_line, record_begin});
    }
  }

  record.record_number = records_;
  record.line_number = record_line;
  return true;
}

std::optional<CsvError> CsvReader::read_quoted(CsvRecord& record) {
  const std::size_t n = text_.size();
  const std::size_t opening = pos_;
  const std::uint64_t opening_line = line_;
  ++pos_;
  std::size_t segment = pos_;
  std::optional<std::size_t> unescaped_begin;  // set once the field needed a copy

  for (;;) {
    const std::size_t quote = text_.find(static_cast<char>(kQuote), pos_);
    if (quote == std::string_view::npos)
      return CsvError{CsvErrorKind::UnclosedQuote, records_, opening_line, opening};
    count_line_ends(pos_, quote);

    if (quote + 1 < n && byte_at(text_, quote + 1) == kQuote) {
      // '""': keep the text so far with one quote, and go on after the pair.
      if (!unescaped_begin) unescaped_begin = scratch_.size();
      scratch_.append(text_.substr(segment, quote + 1 - segment));
      pos_ = quote + 2;
      segment = pos_;
      continue;
    }

    pos_ = quote + 1;
    if (unescaped_begin) {
      scratch_.append(text_.substr(segment, quote - segment));
      scratch_fields_.push_back(
          ScratchField{record.fields.size(), *unescaped_begin, scratch_.size() - *unescaped_begin});
      record.fields.emplace_back();  // filled in once the record is complete
    } else {
      record.fields.push_back(text_.substr(segment, quote - segment));
    }
    return std::nullopt;
  }
}

}  // namespace ledgrove::engine
