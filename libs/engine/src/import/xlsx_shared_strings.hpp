#pragma once
// The workbook's shared string table, "xl/sharedStrings.xml".
//
// Grammar, by local name, all elements in one namespace form (the SpreadsheetML main namespace
// or none, as the root decides):
//
//   sst  := si*
//   si   := (empty) | t | r+
//   r    := rPr* t            (one text per run, run properties only before it)
//   rPr  := anything          (run formatting, ignored)
//
// A rich string's runs are joined into one text; phonetic runs ("rPh") and phonetic properties
// ("phoneticPr") are refused wherever they stand, since their text would silently vanish.

#include <string>
#include <string_view>
#include <vector>

#include "import/frame.hpp"
#include "import/xlsx_error.hpp"
#include "import/xlsx_xml.hpp"

namespace ledgrove::engine {

// Entry k is the text a cell index k refers to. The texts lie one after another in one buffer,
// with where each ends beside them: a table of many short strings is two blocks, not a heap
// string each. A text viewed stays where it is while the table is not added to (moving the
// table keeps it unless the whole buffer is shorter than a string's own room).
class SharedStringTable {
 public:
  [[nodiscard]] std::size_t size() const noexcept { return ends_.size(); }
  [[nodiscard]] bool empty() const noexcept { return ends_.empty(); }
  [[nodiscard]] std::string_view operator[](std::size_t k) const noexcept {
    const std::size_t begin = k == 0 ? 0 : ends_[k - 1];
    return std::string_view(text_).substr(begin, ends_[k] - begin);
  }
  // Room for `count` strings of `text_bytes` together, so that neither block moves as it fills.
  void reserve(std::size_t count, std::size_t text_bytes);
  void push_back(std::string_view text) {
    text_.append(text);
    ends_.push_back(text_.size());
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

// The same strings as a heap string each, the way the table was first held: the reference the
// block table is held to.
using SharedStringList = std::vector<std::string>;

// INVALID_SHARED_STRINGS for malformed XML or a grammar violation, UNSUPPORTED_XLSX_NAMESPACE,
// UNSUPPORTED_XLSX_TEXT_LAYOUT, SHARED_STRING_LIMIT, CELL_TEXT_LIMIT (one string's whole text),
// XML_ENTITY_FORBIDDEN, INVALID_XLSX_XML, XML_DOCTYPE_FORBIDDEN, XML_DEPTH_LIMIT, CANCELLED and
// DEADLINE_EXCEEDED. Every completed string is counted in `progress`.
// Room to reserve for the strings of a table part: its string end tags, at most `max_strings`.
[[nodiscard]] std::size_t shared_string_capacity(std::string_view bytes, std::uint64_t max_strings) noexcept;

[[nodiscard]] XlsxResult<SharedStringTable> read_shared_strings(std::string_view bytes, ImportBudget& progress);
// The same table, read as `feed` unpacks the part (`declared_bytes` long, as its member says):
// the same answer, except that a failure of the feed is answered as it comes.
[[nodiscard]] XlsxResult<SharedStringTable> read_shared_strings(const XmlFeed& feed, std::uint64_t declared_bytes,
                                                                ImportBudget& progress);
// The same answers, each string a heap string of its own.
[[nodiscard]] XlsxResult<SharedStringList> read_shared_string_list(std::string_view bytes, ImportBudget& progress);
[[nodiscard]] XlsxResult<SharedStringList> read_shared_string_list(const XmlFeed& feed, std::uint64_t declared_bytes,
                                                                   ImportBudget& progress);

}  // namespace ledgrove::engine
