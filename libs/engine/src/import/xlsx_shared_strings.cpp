#include "import/xlsx_shared_strings.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>

#include "import/xlsx_xml.hpp"
#include "import/xml_reader.hpp"

namespace ledgrove::engine {
namespace {

constexpr ImportCode kTextLayout = ImportCode::UnsupportedXlsxTextLayout;
// "<si><t>" and "</t></si>" around a short text, for the room a streamed table reserves.
constexpr std::uint64_t kTypicalSharedStringBytes = 24;

// What an open element is to the grammar.
enum class Node : std::uint8_t { Sst, Si, Run, RunProperties, Phonetic, Text, Ignored };
enum class Form : std::uint8_t { None, Plain, Runs };

void reserve_table(SharedStringList& table, std::size_t count, std::size_t) { reserve_in_huge_pages(table, count); }
void reserve_table(SharedStringTable& table, std::size_t count, std::size_t text_bytes) {
  table.reserve(count, text_bytes);
}

// Reads into either form of the table; both get the same strings in the same steps.
template <class Table>
class SharedStringsReader {
 public:
  // Room for the strings the table will hold, so that it is not moved on each growth.
  void reserve(std::size_t count, std::size_t text_bytes) { reserve_table(table_, count, text_bytes); }

  SharedStringsReader(std::string_view bytes, ImportBudget& progress)
      : SharedStringsReader(XmlReader(bytes, xml_text_profile(xml_depth_limit_above(*progress.context))), nullptr,
                            progress) {}
  SharedStringsReader(XmlReader reader, const XmlFeed* feed, ImportBudget& progress)
      : reader_(std::move(reader)),
        feed_(feed),
        progress_(progress),
        context_(*progress.context),
        budget_(xlsx_text_budget(progress)),
        depth_limit_(xml_depth_limit(*progress.context)) {}

  XlsxResult<Table> read() {
    std::array<XmlEvent, 5> plain;
    for (;;) {
      LEDGROVE_TRY(xlsx_step(budget_poll(progress_)));
      // Most strings are a plain "<si><t>...</t></si>": the reader hands over their five events
      // at once, and each is handled, after its poll, as if read on its own.
      if constexpr (std::is_same_v<Table, SharedStringTable>) {
        std::string_view text;
        if (stack_.size() == 1 && !in_si_ && reader_.read_plain_shared_string_text(text)) {
          LEDGROVE_TRY(read_plain_string(text));
          continue;
        }
      }
      if (stack_.size() == 1 && !in_si_ && reader_.read_plain_shared_string(plain)) {
        for (std::size_t k = 0; k < plain.size(); ++k) {
          if (k > 0) LEDGROVE_TRY(xlsx_step(budget_poll(progress_)));
          LEDGROVE_TRY_ASSIGN(auto done, handle(plain[k], true));
          if (done) return std::move(table_);
        }
        continue;
      }
      XlsxStatus fed;
      auto event = next_fed_event(reader_, feed_, fed);
      if (!fed) return std::unexpected(fed.error());
      if (!event) return std::unexpected(xml_read_error(event.error(), xlsx_code::kInvalidSharedStrings));
      LEDGROVE_TRY_ASSIGN(auto done, handle(*event, false));
      if (done) return std::move(table_);
    }
  }

  // The five events of a plain string (start si, start t, its text, end t, end si) at the top
  // of the table, with what handle() would do for each after its own poll: the two depth
  // checks, the text limit, the string's count; nothing else there can fail.
  XlsxStatus read_plain_string(std::string_view text) {
    if (stack_.size() >= depth_limit_) return std::unexpected(XlsxError::limit(ImportLimitKind::XmlDepthLimit));
    LEDGROVE_TRY(xlsx_step(budget_poll(progress_)));
    if (stack_.size() + 1 >= depth_limit_) return std::unexpected(XlsxError::limit(ImportLimitKind::XmlDepthLimit));
    LEDGROVE_TRY(xlsx_step(budget_poll(progress_)));
    buffer_.clear();
    LEDGROVE_TRY(xlsx_append_step(append_plain_xml_text(buffer_, text, budget_)));
    LEDGROVE_TRY(xlsx_step(budget_poll(progress_)));
    LEDGROVE_TRY(xlsx_step(budget_poll(progress_)));
    LEDGROVE_TRY(xlsx_step(budget_shared_string(progress_)));
    table_.push_back(buffer_);
    buffer_.clear();
    return {};
  }

  // The event handled; true once the table is complete. `plain`: the event is one of a string
  // read_plain_shared_string gave, whose text is printable ASCII without references.
  XlsxResult<bool> handle(const XmlEvent& event, bool plain) {
    switch (event.kind) {
      case XmlEventKind::StartTag:
      case XmlEventKind::EmptyElement:
        LEDGROVE_TRY(open(event.local_name(), event.kind == XmlEventKind::EmptyElement));
        break;
      case XmlEventKind::EndTag:
        LEDGROVE_TRY(close());
        break;
      case XmlEventKind::Text:
        if (phonetic_open_ > 0) break;
        if (in_text_) {
          LEDGROVE_TRY(xlsx_append_step(plain ? append_plain_xml_text(buffer_, event.text, budget_)
                                              : append_xml_text(buffer_, event.text, budget_)));
        } else if (!is_unicode_white_space(event.text)) {
          return invalid();
        }
        break;
      case XmlEventKind::CData:
        if (phonetic_open_ > 0) break;
        if (!in_text_) return invalid();
        LEDGROVE_TRY(append_raw_text(buffer_, event.text, context_));
        break;
      case XmlEventKind::Reference:
        if (phonetic_open_ > 0) {
          if (!resolve_xml_reference(event.name)) {
            return std::unexpected(XlsxError::invalid(xlsx_code::kEntityForbidden));
          }
          break;
        }
        if (!in_text_) return invalid();
        LEDGROVE_TRY(xlsx_append_step(append_xml_reference(buffer_, event.name, budget_)));
        break;
      case XmlEventKind::Doctype:
        return std::unexpected(XlsxError::invalid(xlsx_code::kDoctypeForbidden));
      case XmlEventKind::EndOfInput:
        if (!root_seen_ || !root_closed_ || !stack_.empty() || in_si_ || in_run_ || in_text_) return invalid();
        return true;
      default:
        break;  // comments, instructions, the declaration
    }
    return false;
  }

 private:
  static std::unexpected<XlsxError> invalid() {
    return std::unexpected(XlsxError::invalid(xlsx_code::kInvalidSharedStrings));
  }

  XlsxStatus open(std::string_view name, bool empty) {
    if (in_text_) return invalid();
    Node node = Node::Ignored;
    if (stack_.empty()) {
      if (root_seen_ || name != "sst") return invalid();
      root_seen_ = true;
      root_closed_ = empty;
      node = Node::Sst;
    } else {
      const Node parent = stack_.back();
      if (phonetic_open_ > 0) {
        node = Node::Ignored;  // the reading guide's own text, never the cell's
      } else if (name == "rPh" || name == "phoneticPr") {
        // Phonetic runs and their properties sit beside the text of a string and only help an
        // input method read it aloud; anywhere else they would be a layout we do not know.
        if (parent != Node::Si || properties_open_ > 0 || in_run_) return std::unexpected(XlsxError::refused(kTextLayout));
        node = Node::Phonetic;
        if (!empty) ++phonetic_open_;
      } else if (properties_open_ > 0) {
        node = Node::Ignored;  // run formatting, whatever it holds
      } else if (name == "si" && parent == Node::Sst && !in_si_) {
        node = Node::Si;
        buffer_.clear();
        form_ = Form::None;
        in_si_ = true;
        if (empty) LEDGROVE_TRY(complete_string());
      } else if (name == "t" && parent == Node::Si && form_ == Form::None) {
        node = Node::Text;
        form_ = Form::Plain;
        in_text_ = !empty;
      } else if (name == "r" && parent == Node::Si && form_ != Form::Plain && !empty) {
        node = Node::Run;
        form_ = Form::Runs;
        in_run_ = true;
        run_has_text_ = false;
      } else if (name == "rPr" && parent == Node::Run && !run_has_text_) {
        node = Node::RunProperties;
        if (!empty) ++properties_open_;
      } else if (name == "t" && parent == Node::Run && !run_has_text_) {
        node = Node::Text;
        run_has_text_ = true;
        in_text_ = !empty;
      } else {
        return invalid();
      }
    }
    if (empty) return {};
    if (stack_.size() >= depth_limit_) return std::unexpected(XlsxError::limit(ImportLimitKind::XmlDepthLimit));
    stack_.push_back(node);
    return {};
  }

  XlsxStatus close() {
    // The reader has matched the end tag to the innermost open element.
    if (stack_.empty()) return invalid();
    const Node node = stack_.back();
    stack_.pop_back();
    switch (node) {
      case Node::Text:
        in_text_ = false;
        break;
      case Node::Run:
        if (!run_has_text_) return invalid();
        in_run_ = false;
        break;
      case Node::RunProperties:
        --properties_open_;
        break;
      case Node::Phonetic:
        --phonetic_open_;
        break;
      case Node::Si:
        if (in_run_) return invalid();
        LEDGROVE_TRY(complete_string());
        break;
      case Node::Sst:
        root_closed_ = true;
        break;
      case Node::Ignored:
        break;
    }
    return {};
  }

  XlsxStatus complete_string() {
    LEDGROVE_TRY(xlsx_step(budget_shared_string(progress_)));
    table_.push_back(buffer_);
    buffer_.clear();
    form_ = Form::None;
    in_si_ = false;
    in_run_ = false;
    return {};
  }

  XmlReader reader_;
  const XmlFeed* feed_ = nullptr;  // nullptr: the reader holds the whole part
  ImportBudget& progress_;
  const ImportContext& context_;
  XmlTextBudget budget_;
  std::size_t depth_limit_;
  std::vector<Node> stack_;
  bool root_seen_ = false;
  bool root_closed_ = false;
  bool in_si_ = false;
  bool in_run_ = false;
  bool run_has_text_ = false;
  bool in_text_ = false;
  std::size_t properties_open_ = 0;
  std::size_t phonetic_open_ = 0;
  Form form_ = Form::None;
  // The open string's text, reused from one string to the next.
  std::string buffer_;
  Table table_;
};

}  // namespace

std::size_t shared_string_capacity(std::string_view bytes, std::uint64_t max_strings) noexcept {
  // Every string ends in "si>" (its end tag, with or without a prefix) or "si/>" (empty); so
  // does every start tag "<si>", hence the halving. A guess only: it decides nothing.
  std::size_t ends = 0;
  for (std::size_t at = bytes.find("si"); at != std::string_view::npos; at = bytes.find("si", at + 2)) {
    const std::string_view after = bytes.substr(at + 2, 2);
    if (after.starts_with('>')) {
      ++ends;
    } else if (after == "/>") {
      ends += 2;
    }
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(ends / 2, max_strings));
}

namespace {

template <class Table>
XlsxResult<Table> read_table(std::string_view bytes, ImportBudget& progress) {
  SharedStringsReader<Table> reader(bytes, progress);
  // The texts are never longer than the part that holds them.
  reader.reserve(shared_string_capacity(bytes, progress.context->max_shared_strings), bytes.size());
  return reader.read();
}

template <class Table>
XlsxResult<Table> read_table(const XmlFeed& feed, std::uint64_t declared_bytes, ImportBudget& progress) {
  SharedStringsReader<Table> reader(streamed_text_reader(*progress.context), &feed, progress);
  // The strings are not there to be counted yet: room for the most the declared size could
  // hold at a typical string's length, and for texts as long as the part. Room not filled is
  // never touched.
  reader.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared_bytes / kTypicalSharedStringBytes,
                                                                  progress.context->max_shared_strings)),
                 static_cast<std::size_t>(declared_bytes));
  return reader.read();
}

}  // namespace

void SharedStringTable::reserve(std::size_t count, std::size_t text_bytes) {
  reserve_in_huge_pages(ends_, count);
  text_.reserve(text_bytes);
}

XlsxResult<SharedStringTable> read_shared_strings(std::string_view bytes, ImportBudget& progress) {
  return read_table<SharedStringTable>(bytes, progress);
}

XlsxResult<SharedStringTable> read_shared_strings(const XmlFeed& feed, std::uint64_t declared_bytes,
                                                  ImportBudget& progress) {
  return read_table<SharedStringTable>(feed, declared_bytes, progress);
}

XlsxResult<SharedStringList> read_shared_string_list(std::string_view bytes, ImportBudget& progress) {
  return read_table<SharedStringList>(bytes, progress);
}

XlsxResult<SharedStringList> read_shared_string_list(const XmlFeed& feed, std::uint64_t declared_bytes,
                                                     ImportBudget& progress) {
  return read_table<SharedStringList>(feed, declared_bytes, progress);
}

}  // namespace ledgrove::engine
