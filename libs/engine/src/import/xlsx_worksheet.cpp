#include "import/xlsx_worksheet.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <unordered_set>
#include <vector>

#include "import/xlsx_xml.hpp"
#include "import/xml_reader.hpp"

namespace ledgrove::engine {
namespace {

constexpr ImportCode kInvalidCell = ImportCode::InvalidXlsxCell;
constexpr ImportCode kInvalidRow = ImportCode::InvalidXlsxRow;
constexpr ImportCode kDuplicateCell = ImportCode::DuplicateXlsxCell;
constexpr ImportCode kTextLayout = ImportCode::UnsupportedXlsxTextLayout;
constexpr ImportCode kSharedStringIndex = ImportCode::InvalidSharedStringIndex;

// What an open element is to the reader.
enum class Node : std::uint8_t {
  Worksheet,
  SheetData,
  Row,
  Cell,
  Formula,
  Value,
  InlineString,
  Run,
  Text,
  RunProperties,
  Other,
};
enum class TextTarget : std::uint8_t { None, Value, InlineText };
enum class InlineMode : std::uint8_t { Fresh, Plain, Runs };

std::unexpected<XlsxError> invalid(ImportCode code) { return std::unexpected(XlsxError::invalid(code)); }

bool all_digits(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

template <class T>
std::optional<T> parse_digits(std::string_view digits) noexcept {
  if (!all_digits(digits)) return std::nullopt;
  T value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

CellType cell_type_of(std::string_view type) noexcept {
  if (type == "n") return CellType::Number;
  if (type == "s") return CellType::SharedString;
  if (type == "inlineStr") return CellType::InlineString;
  if (type == "str") return CellType::FormulaText;
  if (type == "d") return CellType::Date;
  return CellType::Unsupported;  // booleans, errors and anything else
}

class WorksheetReader {
 public:
  using Step = std::expected<void, ImportOutcome>;

  // `feed` nullptr: `reader` holds the whole worksheet of `worksheet_bytes`.
  WorksheetReader(XmlReader reader, const XmlFeed* feed, std::uint64_t worksheet_bytes,
                  const SharedStringTable& shared_strings, const SourceMapping& mapping,
                  const ImportSourceContext& source, ImportBudget& progress, std::string_view input_sha256,
                  PlainCellHandling handling)
      : reader_(std::move(reader)),
        feed_(feed),
        handling_(handling),
        shared_strings_(shared_strings),
        source_(source),
        progress_(progress),
        context_(*progress.context),
        budget_(xlsx_text_budget(progress)),
        depth_limit_(xml_depth_limit(*progress.context)),
        rows_(input_sha256, mapping, source, progress) {
    rows_.reserve_for(static_cast<std::size_t>(worksheet_bytes));
  }

  ImportOutcome read() {
    std::array<XmlEvent, 5> cell;
    for (;;) {
      if (auto polled = xlsx_step(budget_poll(progress_)); !polled) return failed(polled.error());
      // Most cells of a sheet are plain "<c ...><v>...</v></c>": the reader hands over their
      // five events at once, and each is handled, after its poll, as if read on its own.
      if (row_open_ && !cell_open_) {
        std::string_view attributes;
        std::string_view value;
        // Where the parts are not there, neither is the cell.
        const bool at_once = handling_ == PlainCellHandling::AtOnce && target_ == TextTarget::None &&
                             !stack_.empty() && stack_.back() == Node::Row;
        if (at_once && reader_.read_plain_cell_parts(attributes, value)) {
          if (auto step = read_plain_cell(attributes, value); !step) return std::move(step.error());
          continue;
        }
        if (!at_once && reader_.read_plain_cell(cell)) {
          if (auto step = handle_plain_cell(cell); !step) return std::move(step.error());
          continue;
        }
      }
      XlsxStatus fed;
      auto event = next_fed_event(reader_, feed_, fed);
      if (!fed) return failed(fed.error());
      if (!event) return failed(xml_read_error(event.error(), xlsx_code::kInvalidXml));
      if (event->kind == XmlEventKind::EndOfInput) return finish();
      if (auto step = handle(*event); !step) return std::move(step.error());
    }
  }

 private:
  ImportOutcome failed(const XlsxError& error) const { return xlsx_failure_outcome(error, source_); }
  std::unexpected<ImportOutcome> stop(const XlsxError& error) const { return std::unexpected(failed(error)); }
  std::unexpected<ImportOutcome> stop(XlsxStatus status) const { return stop(status.error()); }

  // Each of the five events after its own poll, as if read one by one.
  Step handle_plain_cell(const std::array<XmlEvent, 5>& cell) {
    for (std::size_t k = 0; k < cell.size(); ++k) {
      if (k > 0) {
        if (auto polled = xlsx_step(budget_poll(progress_)); !polled) return std::unexpected(failed(polled.error()));
      }
      if (auto step = handle(cell[k], true); !step) return step;
    }
    return {};
  }

  // The five events of a plain cell (start c, start v, its value, end v, end c) directly in an
  // open row, from the start tag's attributes and the value, with what handle() would do for
  // each after its own poll: the cell's count and start, the two depth checks, the refusal of a
  // value in an inline string cell, the text limit and the cell's place in the row.
  Step read_plain_cell(std::string_view attributes, std::string_view value) {
    const auto poll = [this]() -> Step {
      if (auto polled = xlsx_step(budget_poll(progress_)); !polled) return std::unexpected(failed(polled.error()));
      return {};
    };
    const auto depth_limit = [this] { return stop(XlsxError::limit(ImportLimitKind::XmlDepthLimit)); };
    if (auto step = xlsx_step(budget_cell(progress_)); !step) return stop(step);
    if (auto step = read_cell_start_into(cell_, attributes, row_.number, true); !step) return stop(step);
    cell_open_ = true;
    formula_.clear();
    if (stack_.size() >= depth_limit_) return depth_limit();
    LEDGROVE_TRY(poll());
    if (cell_.type == CellType::InlineString) return stop(XlsxError::invalid(xlsx_code::kInvalidXml));
    cell_.has_value = true;
    if (stack_.size() + 1 >= depth_limit_) return depth_limit();
    LEDGROVE_TRY(poll());
    if (auto step = xlsx_append_step(append_plain_xml_text(cell_.text, value, budget_)); !step) {
      return stop(step);
    }
    LEDGROVE_TRY(poll());
    LEDGROVE_TRY(poll());
    cell_open_ = false;
    if (auto step = store_cell(); !step) return stop(step);
    return {};
  }

  // `plain`: the event is one of a cell read_plain_cell gave, whose attribute values and text
  // are printable ASCII without references.
  Step handle(const XmlEvent& event, bool plain = false) {
    switch (event.kind) {
      case XmlEventKind::StartTag:
      case XmlEventKind::EmptyElement:
        if (auto step = open(event, plain); !step) return stop(step);
        return {};
      case XmlEventKind::EndTag:
        return close();
      case XmlEventKind::Text:
        if (auto step = text(event.text, plain); !step) return stop(step);
        return {};
      case XmlEventKind::CData:
        if (auto step = cdata(event.text); !step) return stop(step);
        return {};
      case XmlEventKind::Reference:
        if (auto step = reference(event.name); !step) return stop(step);
        return {};
      case XmlEventKind::Doctype:
        return stop(XlsxError::invalid(xlsx_code::kDoctypeForbidden));
      default:
        return {};  // comments, instructions, the declaration
    }
  }

  [[nodiscard]] bool in_formula() const noexcept { return !stack_.empty() && stack_.back() == Node::Formula; }
  // Content outside values is refused where it could be mistaken for data.
  [[nodiscard]] bool content_forbidden() const noexcept { return root_closed_ || sheet_data_open_; }

  XlsxStatus text(std::string_view raw, bool plain) {
    if (target_ != TextTarget::None) {
      return xlsx_append_step(plain ? append_plain_xml_text(cell_.text, raw, budget_)
                                    : append_xml_text(cell_.text, raw, budget_));
    }
    if (in_formula()) return xlsx_append_step(append_xml_text(formula_, raw, budget_));
    if (!is_unicode_white_space(raw) && content_forbidden()) return invalid(xlsx_code::kInvalidXml);
    return {};
  }

  XlsxStatus cdata(std::string_view raw) {
    if (target_ != TextTarget::None) return append_raw_text(cell_.text, raw, context_);
    if (in_formula()) return append_raw_text(formula_, raw, context_);
    if (content_forbidden()) return invalid(xlsx_code::kInvalidXml);
    return {};
  }

  XlsxStatus reference(std::string_view name) {
    if (target_ != TextTarget::None) return xlsx_append_step(append_xml_reference(cell_.text, name, budget_));
    if (in_formula()) return xlsx_append_step(append_xml_reference(formula_, name, budget_));
    if (!resolve_xml_reference(name)) return invalid(xlsx_code::kEntityForbidden);
    if (content_forbidden()) return invalid(xlsx_code::kInvalidXml);
    return {};
  }

  // The "t" rule: one plain text directly under "is", or exactly one text in each run.
  bool check_text_element(Node parent) {
    if (!cell_open_ || cell_.type != CellType::InlineString || !cell_.has_inline_string) return false;
    if (parent == Node::InlineString && inline_mode_ == InlineMode::Fresh) {
      inline_mode_ = InlineMode::Plain;
      return true;
    }
    if (parent == Node::Run && in_run_ && inline_mode_ == InlineMode::Runs && !run_has_text_) {
      run_has_text_ = true;
      return true;
    }
    return false;
  }

  XlsxStatus open(const XmlEvent& event, bool plain) {
    const bool empty = event.kind == XmlEventKind::EmptyElement;
    const std::string_view name = event.local_name();
    if (target_ != TextTarget::None) return invalid(xlsx_code::kInvalidXml);
    if (stack_.empty() && (root_seen_ || name != "worksheet")) return invalid(xlsx_code::kInvalidXml);
    const Node parent = stack_.empty() ? Node::Other : stack_.back();

    Node node = Node::Other;
    if (stack_.empty()) {
      node = Node::Worksheet;
      root_seen_ = true;
      root_closed_ = empty;
    } else if (name == "sheetData") {
      if (parent != Node::Worksheet || sheet_data_seen_) return invalid(xlsx_code::kInvalidXml);
      node = Node::SheetData;
      sheet_data_seen_ = true;
      sheet_data_open_ = !empty;
    } else if (name == "row") {
      if (parent != Node::SheetData || row_open_ || cell_open_) return invalid(xlsx_code::kInvalidXml);
      LEDGROVE_TRY(xlsx_step(budget_row(progress_)));
      LEDGROVE_TRY_ASSIGN(auto number, read_row_number(event.attributes, last_row_));
      last_row_ = number;
      node = Node::Row;
      if (!empty) {
        row_open_ = true;
        row_.number = number;
        row_.cells.clear();
        row_ordered_ = true;
      }
    } else if (name == "c") {
      if (!row_open_ || parent != Node::Row || cell_open_) return invalid(xlsx_code::kInvalidXml);
      LEDGROVE_TRY(xlsx_step(budget_cell(progress_)));
      LEDGROVE_TRY(read_cell_start_into(cell_, event.attributes, row_.number, plain));
      node = Node::Cell;
      if (empty) {
        LEDGROVE_TRY(store_cell());
      } else {
        cell_open_ = true;
        formula_.clear();
      }
    } else if (name == "f") {
      if (!cell_open_ || parent != Node::Cell || cell_.has_formula) return invalid(xlsx_code::kInvalidXml);
      cell_.has_formula = true;
      node = Node::Formula;
    } else if (name == "v") {
      if (!cell_open_ || parent != Node::Cell || cell_.type == CellType::InlineString || cell_.has_value ||
          cell_.has_inline_string) {
        return invalid(xlsx_code::kInvalidXml);
      }
      cell_.has_value = true;
      node = Node::Value;
      if (!empty) target_ = TextTarget::Value;
    } else if (name == "is") {
      if (!cell_open_ || parent != Node::Cell || cell_.type != CellType::InlineString || cell_.has_inline_string ||
          cell_.has_value) {
        return invalid(xlsx_code::kInvalidXml);
      }
      cell_.has_inline_string = true;
      inline_mode_ = InlineMode::Fresh;
      node = Node::InlineString;
    } else if (name == "r" && !empty) {
      if (!cell_open_ || parent != Node::InlineString || cell_.type != CellType::InlineString ||
          inline_mode_ == InlineMode::Plain) {
        return invalid(xlsx_code::kInvalidXml);
      }
      inline_mode_ = InlineMode::Runs;
      in_run_ = true;
      run_has_text_ = false;
      node = Node::Run;
    } else if (name == "t") {
      if (!check_text_element(parent)) return invalid(xlsx_code::kInvalidXml);
      node = Node::Text;
      if (!empty) target_ = TextTarget::InlineText;
    } else if (name == "rPr" && parent == Node::Run && in_run_ && !run_has_text_) {
      node = Node::RunProperties;
      if (!empty) ++properties_open_;
    } else if (name == "rPh" || name == "phoneticPr") {
      return std::unexpected(XlsxError::refused(kTextLayout));
    } else if (sheet_data_open_ && properties_open_ == 0) {
      return invalid(xlsx_code::kInvalidXml);
    }

    if (empty) return {};
    if (stack_.size() >= depth_limit_) return std::unexpected(XlsxError::limit(ImportLimitKind::XmlDepthLimit));
    stack_.push_back(node);
    return {};
  }

  Step close() {
    // The reader has matched the end tag to the innermost open element.
    if (stack_.empty()) return stop(XlsxError::invalid(xlsx_code::kInvalidXml));
    const Node node = stack_.back();
    stack_.pop_back();
    if (stack_.empty()) root_closed_ = true;
    switch (node) {
      case Node::Cell:
        cell_open_ = false;
        if (auto step = store_cell(); !step) return stop(step);
        break;
      case Node::Value:
      case Node::Text:
        if (target_ != (node == Node::Value ? TextTarget::Value : TextTarget::InlineText)) {
          return stop(XlsxError::invalid(xlsx_code::kInvalidXml));
        }
        target_ = TextTarget::None;
        break;
      case Node::Run:
        if (!in_run_ || !run_has_text_) return stop(XlsxError::invalid(xlsx_code::kInvalidXml));
        in_run_ = false;
        break;
      case Node::InlineString:
        if (cell_.type != CellType::InlineString || in_run_) return stop(XlsxError::invalid(xlsx_code::kInvalidXml));
        break;
      case Node::RunProperties:
        --properties_open_;
        break;
      case Node::SheetData:
        sheet_data_open_ = false;
        break;
      case Node::Row:
        row_open_ = false;
        return end_row();
      default:
        break;
    }
    return {};
  }

  // Writers put cells in column order, where a repeat cannot hide; only a row written out of
  // order pays for a set of the columns seen.
  XlsxStatus store_cell() {
    if (row_ordered_) {
      if (row_.cells.empty() || column_before(row_.cells.back().column, cell_.column)) {
        row_.cells.push_back(std::move(cell_));
        return {};
      }
      row_ordered_ = false;
      row_columns_.clear();
      for (const WorksheetCell& cell : row_.cells) row_columns_.insert(cell.column);
    }
    if (!row_columns_.insert(cell_.column).second) return invalid(kDuplicateCell);
    row_.cells.push_back(std::move(cell_));
    return {};
  }

  Step end_row() {
    bool blank = true;
    for (WorksheetCell& cell : row_.cells) {
      if (cell.type == CellType::SharedString && !cell.text.empty()) {
        const std::optional<std::uint64_t> index = parse_digits<std::uint64_t>(cell.text);
        if (!index || *index >= shared_strings_.size()) {
          return std::unexpected(failure_outcome(source_, ImportSeverity::Adjustable, kSharedStringIndex));
        }
        cell.shared = shared_strings_[static_cast<std::size_t>(*index)];
      }
      if (!cell.value().empty() || cell.has_formula) blank = false;
    }
    if (blank) return {};
    if (std::optional<ImportOutcome> outcome = rows_.convert_row(row_)) return std::unexpected(std::move(*outcome));
    return {};
  }

  ImportOutcome finish() {
    if (!root_closed_ || !stack_.empty() || row_open_ || cell_open_ || target_ != TextTarget::None) {
      return failed(XlsxError::invalid(xlsx_code::kInvalidXml));
    }
    return rows_.finish_worksheet();
  }

  XmlReader reader_;
  const XmlFeed* feed_ = nullptr;
  PlainCellHandling handling_;
  const SharedStringTable& shared_strings_;
  const ImportSourceContext& source_;
  ImportBudget& progress_;
  const ImportContext& context_;
  XmlTextBudget budget_;
  std::size_t depth_limit_;
  WorksheetRowConverter rows_;

  std::vector<Node> stack_;
  bool root_seen_ = false;
  bool root_closed_ = false;
  bool sheet_data_seen_ = false;
  bool sheet_data_open_ = false;
  std::uint32_t last_row_ = 0;
  bool row_open_ = false;
  WorksheetRow row_;
  bool row_ordered_ = true;
  std::unordered_set<std::string> row_columns_;
  bool cell_open_ = false;
  WorksheetCell cell_;
  TextTarget target_ = TextTarget::None;
  InlineMode inline_mode_ = InlineMode::Fresh;
  bool in_run_ = false;
  bool run_has_text_ = false;
  std::size_t properties_open_ = 0;
  // Receives formula text only so that the cell-text limit holds for formulas too; never read.
  std::string formula_;
};

}  // namespace

namespace {

// The cursor's walk over an attribute area read_plain_cell accepted: ' name="value"' pairs with
// names of lower-case letters and plain values, so the only fault the cursor can meet is a name
// written twice. Answers what the cursor's walk would: each attribute, or a repeat (false), or
// the end (nothing). More names than it keeps send the caller to the cursor.
class PlainAttributeWalk {
 public:
  explicit PlainAttributeWalk(std::string_view raw) : raw_(raw) {}
  static constexpr std::size_t kMaxNames = 16;

  [[nodiscard]] bool full() const noexcept { return count_ == kMaxNames; }
  [[nodiscard]] std::expected<std::optional<XmlAttribute>, bool> next() {
    if (at_ >= raw_.size()) return std::nullopt;
    const std::size_t name = at_ + 1;  // after the space
    const std::size_t equals = raw_.find('=', name);
    const std::size_t close = raw_.find('"', equals + 2);
    XmlAttribute attribute{raw_.substr(name, equals - name), raw_.substr(equals + 2, close - equals - 2)};
    at_ = close + 1;
    for (std::size_t k = 0; k < count_; ++k) {
      if (names_[k] == attribute.name) return std::unexpected(false);
    }
    names_[count_++] = attribute.name;
    return attribute;
  }

 private:
  std::string_view raw_;
  std::size_t at_ = 0;
  std::array<std::string_view, kMaxNames> names_;
  std::size_t count_ = 0;
};

}  // namespace

XlsxResult<WorksheetCell> read_cell_start(std::string_view raw_attributes, std::uint32_t row_number, bool plain) {
  // Both lookups in one walk, with the answers two lookups from the start would give: each
  // fails on a malformed or repeated attribute met before its match, and the walk stops once
  // both have matched.
  std::optional<std::string_view> raw_reference;
  std::optional<std::string_view> raw_type;
  bool walk_failed = false;
  // Answers false when a plain walk runs out of room and the general reading must answer.
  const auto walk_both = [&](auto& walk) {
    while (!raw_reference || !raw_type) {
      if constexpr (requires { walk.full(); }) {
        if (walk.full()) return false;
      }
      auto attribute = walk.next();
      if (!attribute) {
        walk_failed = true;
        break;
      }
      if (!*attribute) break;
      if (!raw_reference && (*attribute)->name == "r") {
        raw_reference = (*attribute)->raw_value;
      } else if (!raw_type && (*attribute)->name == "t") {
        raw_type = (*attribute)->raw_value;
      }
    }
    return true;
  };
  if (plain) {
    PlainAttributeWalk walk(raw_attributes);
    if (!walk_both(walk)) return read_cell_start(raw_attributes, row_number, false);
  } else {
    XmlAttributeCursor cursor(raw_attributes, true);
    (void)walk_both(cursor);
  }

  if (!raw_reference && walk_failed) return invalid(xlsx_code::kInvalidXml);
  if (!raw_reference) return invalid(kInvalidCell);
  // A plain value holds no reference and nothing but XML characters: it unescapes to itself.
  std::string reference;
  if (!plain) {
    LEDGROVE_TRY_ASSIGN(auto unescaped, unescape_attribute_value(*raw_reference));
    reference = std::move(unescaped);
  }
  const std::string_view text = plain ? *raw_reference : std::string_view(reference);
  if (text.empty()) return invalid(kInvalidCell);
  std::size_t letters = 0;
  while (letters < text.size() &&
         ((text[letters] >= 'A' && text[letters] <= 'Z') || (text[letters] >= 'a' && text[letters] <= 'z'))) {
    ++letters;
  }
  if (letters == 0) return invalid(kInvalidCell);
  const std::optional<std::uint32_t> number = parse_digits<std::uint32_t>(text.substr(letters));
  if (!number || *number == 0 || *number != row_number) return invalid(kInvalidCell);

  WorksheetCell cell;
  cell.column.assign(text.substr(0, letters));
  for (char& c : cell.column) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (!raw_type && walk_failed) return invalid(xlsx_code::kInvalidXml);
  std::optional<std::string> type;
  if (raw_type && plain) {
    cell.type = cell_type_of(*raw_type);
    return cell;
  }
  if (raw_type) {
    LEDGROVE_TRY_ASSIGN(auto unescaped, unescape_attribute_value(*raw_type));
    type = std::move(unescaped);
  }
  cell.type = type ? cell_type_of(*type) : CellType::Number;
  return cell;
}

namespace {

// The number after a reference's letters as parse_digits<std::uint32_t> reads it: digits only,
// at least one, leading zeros allowed, within 32 bits.
std::optional<std::uint32_t> reference_number(std::string_view digits) noexcept {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

XlsxStatus read_cell_start_into(WorksheetCell& cell, std::string_view raw_attributes, std::uint32_t row_number,
                                bool plain) {
  if (!plain) {
    LEDGROVE_TRY_ASSIGN(auto read, read_cell_start(raw_attributes, row_number, false));
    cell = std::move(read);
    return {};
  }
  // The plain walk of read_cell_start, a byte at a time in place: the same lookups of "r" and
  // "t", stopped by a repeated name as there, and the same fallback for more names than it keeps.
  std::string_view raw_reference;
  std::string_view raw_type;
  bool has_reference = false;
  bool has_type = false;
  bool walk_failed = false;
  // Where each name seen so far starts and how long it is, filled as the walk goes (left
  // uninitialised: clearing them would cost more than the walk of a typical cell).
  std::size_t name_at[PlainAttributeWalk::kMaxNames];
  std::size_t name_length[PlainAttributeWalk::kMaxNames];
  constexpr std::size_t kMaxNames = PlainAttributeWalk::kMaxNames;
  std::size_t count = 0;
  const std::size_t size = raw_attributes.size();
  for (std::size_t at = 0; (!has_reference || !has_type) && at < size;) {
    if (count == kMaxNames) return read_cell_start_into(cell, raw_attributes, row_number, false);
    const std::size_t name = at + 1;  // after the space
    std::size_t equals = name;
    while (equals < size && raw_attributes[equals] != '=') ++equals;
    std::size_t close = equals + 2;
    while (close < size && raw_attributes[close] != '"') ++close;
    if (close >= size) return read_cell_start_into(cell, raw_attributes, row_number, false);
    const std::string_view attribute = raw_attributes.substr(name, equals - name);
    bool repeated = false;
    for (std::size_t k = 0; k < count && !repeated; ++k) {
      repeated = raw_attributes.substr(name_at[k], name_length[k]) == attribute;
    }
    if (repeated) {
      walk_failed = true;
      break;
    }
    name_at[count] = name;
    name_length[count] = attribute.size();
    ++count;
    const std::string_view value = raw_attributes.substr(equals + 2, close - equals - 2);
    if (!has_reference && attribute == "r") {
      raw_reference = value;
      has_reference = true;
    } else if (!has_type && attribute == "t") {
      raw_type = value;
      has_type = true;
    }
    at = close + 1;
  }

  if (!has_reference && walk_failed) return invalid(xlsx_code::kInvalidXml);
  if (!has_reference || raw_reference.empty()) return invalid(kInvalidCell);
  std::size_t letters = 0;
  while (letters < raw_reference.size() && ((raw_reference[letters] >= 'A' && raw_reference[letters] <= 'Z') ||
                                            (raw_reference[letters] >= 'a' && raw_reference[letters] <= 'z'))) {
    ++letters;
  }
  if (letters == 0) return invalid(kInvalidCell);
  const std::optional<std::uint32_t> number = reference_number(raw_reference.substr(letters));
  if (!number || *number == 0 || *number != row_number) return invalid(kInvalidCell);
  if (!has_type && walk_failed) return invalid(xlsx_code::kInvalidXml);

  cell.column.assign(raw_reference.substr(0, letters));
  for (char& c : cell.column) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  cell.text.clear();
  cell.shared.reset();
  cell.type = has_type ? cell_type_of(raw_type) : CellType::Number;
  cell.has_formula = false;
  cell.has_value = false;
  cell.has_inline_string = false;
  return {};
}

XlsxResult<std::uint32_t> read_row_number(std::string_view raw_attributes, std::uint32_t last_row_number) {
  // Writers put the number first: ' r="' and a value of digits and "+" is what the lookup below
  // finds there (the first attribute, its value unescaping to itself) without its walk.
  constexpr std::string_view kLeading = " r=\"";
  if (raw_attributes.starts_with(kLeading)) {
    const std::size_t close = raw_attributes.find('"', kLeading.size());
    const std::string_view value = close == std::string_view::npos
                                       ? std::string_view()
                                       : raw_attributes.substr(kLeading.size(), close - kLeading.size());
    if (!value.empty() && value.find_first_not_of("+0123456789") == std::string_view::npos) {
      const std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
      const std::optional<std::uint32_t> number = parse_digits<std::uint32_t>(digits);
      if (!number || *number <= last_row_number) return invalid(kInvalidRow);
      return *number;
    }
  }
  LEDGROVE_TRY_ASSIGN(auto reference, read_xml_attribute(raw_attributes, "r"));
  if (!reference) {
    if (last_row_number == std::numeric_limits<std::uint32_t>::max()) return invalid(kInvalidRow);
    return last_row_number + 1;
  }
  std::string_view digits = *reference;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  const std::optional<std::uint32_t> number = parse_digits<std::uint32_t>(digits);
  if (!number || *number <= last_row_number) return invalid(kInvalidRow);
  return *number;
}

ImportOutcome read_worksheet(std::string_view worksheet, const SharedStringTable& shared_strings,
                             const SourceMapping& mapping, const ImportSourceContext& source, ImportBudget& progress,
                             std::string_view input_sha256, PlainCellHandling handling) {
  WorksheetReader reader(XmlReader(worksheet, xml_text_profile(xml_depth_limit_above(*progress.context))), nullptr,
                         worksheet.size(), shared_strings, mapping, source, progress, input_sha256, handling);
  return reader.read();
}

ImportOutcome read_worksheet(const XmlFeed& feed, std::uint64_t declared_bytes, const SharedStringTable& shared_strings,
                             const SourceMapping& mapping, const ImportSourceContext& source, ImportBudget& progress,
                             std::string_view input_sha256, PlainCellHandling handling) {
  WorksheetReader reader(streamed_text_reader(*progress.context), &feed, declared_bytes, shared_strings, mapping,
                         source, progress, input_sha256, handling);
  return reader.read();
}

}  // namespace ledgrove::engine
