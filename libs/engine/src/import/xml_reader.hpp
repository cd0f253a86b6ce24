#pragma once
// Pull reader for XML held as UTF-8 bytes, for statement files and workbook parts, which are
// hostile input. It reports one event at a time and never builds a tree.
//
// Events (every view stays valid until the next call of next() or feed() on the same reader):
//
//   kind                   name                         text                      attributes
//   StartTag               qualified name as written    -                         raw attribute area
//   EmptyElement           qualified name as written    -                         raw attribute area
//   EndTag                 qualified name as written    -                         -
//   Text                   -                            raw character data        -
//   CData                  -                            section content, raw      -
//   Reference              text between "&" and ";"     -                         -
//   Comment                -                            content                   -
//   Declaration            -                            after "<?xml", trimmed    -
//   ProcessingInstruction  target                       data after the target     -
//   Doctype                -                            -                         -
//   EndOfInput / NeedInput -                            -                         -
//
// - Nothing is resolved or trimmed: text keeps every byte (line ends included), an attribute
//   area keeps its references (resolve them with unescape_xml_value), and every "&...;" in
//   character data is a Reference event of its own, so Text never contains "&" or "<". The
//   reader only checks a reference's shape: "&", then bytes other than white space, quotes,
//   "<", ">" and "&", then ";". Whether the name stands for anything is for the caller to
//   decide with append_xml_reference, so "&nbsp;" or "&#+65;" arrive as events.
// - A text run or CDATA section may be split into several consecutive events of its kind when
//   the input is fed in chunks; the concatenation is what it holds. Read as a whole, a run
//   comes as one event (up to the next "<" or "&") and a section as one event.
// - Well-formedness: strict UTF-8 and only the characters XML 1.0 allows, valid names, one
//   root element, end tags that repeat their start tag's name exactly, nothing but XML white
//   space as text outside the root, no "]]>" in text, the declaration only at the very start
//   (after an optional byte order mark, which is skipped). References and CDATA outside the
//   root are reported rather than refused, since callers refuse them with codes of their own.
//   Comments are not checked for "--". A document type declaration is never read: the reader
//   reports Doctype as soon as it sees "<!DOCTYPE" and then fails with DoctypeForbidden.
// - Attributes: with XmlAttributeCheck::Eager every tag's attributes are checked for syntax
//   and for a name written twice before the tag is reported. With OnLookup the reader only
//   finds where the tag ends (quotes respected) and leaves each attribute to be checked when
//   it is looked up (find_xml_attribute stops at the first match, so a repeat after the match
//   goes unnoticed); with namespaces on, the syntax of every attribute and the uniqueness of
//   namespace declarations are still checked at once, because the declarations must be read.
// - Namespaces (resolve_namespaces): element names are resolved against the "xmlns" and
//   "xmlns:p" declarations in scope; an undeclared prefix is reported, not refused. Attribute
//   names are never resolved. With required_namespace set, the namespace rule of workbook
//   parts applies: an element is in the main form when its name resolves to exactly that
//   namespace, in the bare form when it has no prefix and no default namespace is in scope;
//   anything else, or a form other than the root's, fails with UnsupportedNamespace.
// - Limits: a start tag while max_depth elements are open fails with DepthLimit (empty
//   elements do not count). The checks of one tag run in this order: syntax, element after the
//   root, attributes, namespace rule, depth; a caller that must rank its own checks of an
//   element before the depth limit sets max_depth one above its own limit and counts itself.
//   Every tag, reference, comment, declaration and instruction must fit in max_markup_bytes
//   (MarkupTooLong), which bounds what a chunked reader holds back; text and CDATA are
//   streamed and need no such bound. Memory is the open element names, the namespace
//   declarations in scope and, when fed in chunks, one unfinished markup item.
// - Errors latch: after one, every next() answers it again. After EndOfInput, every next()
//   answers EndOfInput again. No input makes the reader crash, recurse or loop.
//
// The reader does not poll for cancellation; callers poll before each call of next().

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ledgrove::engine {

// The SpreadsheetML main namespace of the transitional workbook format (57 bytes).
inline constexpr std::string_view kSpreadsheetMainNamespace =
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
inline constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

inline constexpr std::size_t kDefaultXmlMaxDepth = 64;
// Far above any tag a workbook or statement writer produces; bounds the bytes held back.
inline constexpr std::size_t kDefaultXmlMaxMarkupBytes = 1048576;

enum class XmlErrorKind : std::uint8_t {
  // The input ends inside a tag, reference, comment, instruction or CDATA section.
  Truncated = 0,
  // The input ends before any element.
  NoRoot = 1,
  // The input ends with elements still open.
  UnclosedElement = 2,
  InvalidUtf8 = 3,
  // A character XML 1.0 does not allow (most C0 controls, U+FFFE, U+FFFF).
  InvalidCharacter = 4,
  // "<!" that opens neither a comment, a CDATA section nor a document type declaration.
  MalformedMarkup = 5,
  // A bad name or stray bytes in a start, end or empty-element tag, or "<" inside a tag.
  MalformedTag = 6,
  MalformedAttribute = 7,
  DuplicateAttribute = 8,
  MismatchedEndTag = 9,
  // An end tag with no element open.
  UnexpectedEndTag = 10,
  // An element after the root element has closed.
  SecondRoot = 11,
  // Text other than XML white space outside the root element.
  TextOutsideRoot = 12,
  // "&" that does not begin a reference.
  MalformedReference = 13,
  // "]]>" in character data.
  CDataEndInText = 14,
  MalformedDeclaration = 15,
  // "<?xml" anywhere but at the very start, or an instruction target "xml" in another case.
  MisplacedDeclaration = 16,
  MalformedProcessingInstruction = 17,
  DoctypeForbidden = 18,
  DepthLimit = 19,
  UnsupportedNamespace = 20,
  // A namespace declaration XML forbids (an empty prefix binding, a rebound "xml" or
  // "xmlns", a value that cannot be unescaped), or an element prefixed "xmlns".
  MalformedNamespace = 21,
  MarkupTooLong = 22,
  // An attribute value whose references cannot be resolved, or that holds "<".
  UndecodableValue = 23,
  // feed() on a reader that was given its whole input, or after finish().
  InputAfterEnd = 24,
};

// "TRUNCATED", "NO_ROOT", ...
[[nodiscard]] std::string_view to_text(XmlErrorKind kind) noexcept;

struct XmlError {
  XmlErrorKind kind = XmlErrorKind::Truncated;
  // Byte offset in the document of the fault or of the item that holds it.
  std::uint64_t offset = 0;
  friend bool operator==(const XmlError&, const XmlError&) = default;
};

template <class T>
using XmlResult = std::expected<T, XmlError>;
using XmlStatus = std::expected<void, XmlError>;

enum class XmlEventKind : std::uint8_t {
  StartTag = 0,
  EndTag = 1,
  EmptyElement = 2,
  Text = 3,
  CData = 4,
  Reference = 5,
  Comment = 6,
  Declaration = 7,
  ProcessingInstruction = 8,
  Doctype = 9,
  EndOfInput = 10,
  // Only from a reader fed in chunks: feed() more, or finish().
  NeedInput = 11,
};

// Where a text stops being XML character data in UTF-8: the first byte that is not part of an
// XML character (InvalidUtf8, InvalidCharacter) or, with `refuse_cdata_end`, the start of a
// "]]>" (CDataEndInText). The reader checks every text, name and tag body with it.
struct XmlTextFault {
  std::size_t at = 0;
  XmlErrorKind kind = XmlErrorKind::InvalidUtf8;
  friend bool operator==(const XmlTextFault&, const XmlTextFault&) = default;
};
[[nodiscard]] std::optional<XmlTextFault> find_xml_text_fault(std::string_view text, bool refuse_cdata_end) noexcept;

// "START_TAG", "END_TAG", ...
[[nodiscard]] std::string_view to_text(XmlEventKind kind) noexcept;

enum class XmlNamespaceState : std::uint8_t {
  // Namespaces are off, or the event is not a tag.
  NotResolved = 0,
  // No prefix and no default namespace in scope.
  None = 1,
  Bound = 2,
  // A prefix that no declaration in scope binds.
  UnboundPrefix = 3,
};

struct XmlEvent {
  XmlEventKind kind = XmlEventKind::EndOfInput;
  std::string_view name;
  std::string_view text;
  // From just after the name to the "/" or ">" that ends the tag; empty or begins with white
  // space. Walk it with XmlAttributeCursor or find_xml_attribute.
  std::string_view attributes;
  XmlNamespaceState namespace_state = XmlNamespaceState::NotResolved;
  // The namespace name when namespace_state is Bound.
  std::string_view namespace_uri;
  // Byte offset in the document of the event's first byte.
  std::uint64_t offset = 0;

  // The text after the first ":" of the name, or the whole name.
  [[nodiscard]] std::string_view local_name() const noexcept;
};

// The text after the first ":" of a qualified name, or the whole name.
[[nodiscard]] std::string_view xml_local_name(std::string_view qualified_name) noexcept;

enum class XmlAttributeCheck : std::uint8_t { Eager = 0, OnLookup = 1 };

struct XmlReaderOptions {
  std::size_t max_depth = kDefaultXmlMaxDepth;
  std::size_t max_markup_bytes = kDefaultXmlMaxMarkupBytes;
  XmlAttributeCheck attribute_check = XmlAttributeCheck::Eager;
  bool resolve_namespaces = false;
  // Non-empty: the namespace rule above applies with this namespace name (implies
  // resolve_namespaces).
  std::string required_namespace;
  // A reader fed in chunks holds back each text run and CDATA section until its end has come
  // and then reports it as one event, so that it gives exactly the events (NeedInput aside) and
  // the error of a reader over the whole document, however the input is split. What it holds
  // is then one text run or section, as long as the document makes it.
  bool whole_text = false;
};

// Workbook parts read structurally (content types, relationships, the workbook): no
// namespaces, attributes checked when looked up.
[[nodiscard]] XmlReaderOptions xml_structural_profile(std::size_t max_depth);
// Workbook parts whose text is kept (shared strings, worksheets): the namespace rule with the
// SpreadsheetML main namespace, attributes checked when looked up.
[[nodiscard]] XmlReaderOptions xml_text_profile(std::size_t max_depth);

class XmlReader {
 public:
  // A reader to be fed in chunks with feed(), then finish().
  explicit XmlReader(XmlReaderOptions options = {});
  // A reader over a whole document, which it borrows: `document` must outlive the reader.
  explicit XmlReader(std::string_view document, XmlReaderOptions options = {});

  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;
  XmlReader(XmlReader&&) = default;
  XmlReader& operator=(XmlReader&&) = default;
  ~XmlReader() = default;

  // Appends bytes; the reader copies what it has not consumed yet. InputAfterEnd on a reader
  // made over a whole document or after finish().
  [[nodiscard]] XmlStatus feed(std::string_view chunk);
  // feed() of what `append(buffer)` adds at the end of the reader's own buffer, for a producer
  // that can write its chunk there instead of into a buffer of its own that feed() copies. False,
  // without calling `append`, where feed() answers InputAfterEnd.
  template <typename Append>
  [[nodiscard]] bool feed_in_place(Append&& append) {
    if (borrowed_ || finished_) return false;
    drop_consumed();
    std::forward<Append>(append)(buffer_);
    in_ = buffer_;
    return true;
  }
  // No more input will come.
  void finish() noexcept;

  [[nodiscard]] XmlResult<XmlEvent> next();
  // A worksheet's plain cell in one call: where the input goes on with exactly
  //   "<c" (" " name "=" '"' value '"')* ">" "<v>" text "</v></c>"
  // (names of lower-case ASCII letters other than "xmlns"; value and text printable ASCII
  // without "<", "&", '"' or "]"; a text of one byte at least), fills `events` with the five
  // events next() would give for it (start c, start v, text, end v, end c) and answers true,
  // leaving the reader where five calls of next() would. Anything else, or a cell next() would
  // refuse at any of the five (form, depth, markup length), answers false and reads nothing.
  // Only for a reader over a whole document, or one fed in chunks with whole_text, with
  // namespaces on and attributes checked on lookup (the worksheet profile); any other reader
  // answers false. A fed reader also answers false for a cell its input does not yet hold
  // whole, which next() then reads as usual.
  [[nodiscard]] bool read_plain_cell(std::array<XmlEvent, 5>& events);
  // A shared string table's plain string the same way, for the same readers: where the input
  // goes on with exactly
  //   "<si><t" (" " name "=" '"' value '"')* ">" text "</t></si>"
  // (names as above, or two runs of lower-case letters joined by ":", none declaring a
  // namespace; value and text as above), the five events (start si, start t, text, end t, end
  // si) and true; anything else false, reading nothing.
  [[nodiscard]] bool read_plain_shared_string(std::array<XmlEvent, 5>& events);
  // The same readings for a reader that takes what it needs of the five events: where
  // read_plain_cell would answer true, the cell's attribute area and value text (those of its
  // first and third events), true and the reader where read_plain_cell leaves it; where
  // read_plain_shared_string would, the string's text. False otherwise, reading nothing.
  [[nodiscard]] bool read_plain_cell_parts(std::string_view& attributes, std::string_view& text);
  [[nodiscard]] bool read_plain_shared_string_text(std::string_view& text);

  // Elements open now (after an end tag: without it).
  [[nodiscard]] std::size_t depth() const noexcept { return open_starts_.size(); }
  // Byte offset in the document of the first byte not consumed yet.
  [[nodiscard]] std::uint64_t offset() const noexcept { return base_ + pos_; }

 private:
  void drop_consumed();
  enum class Phase : std::uint8_t { Prolog, InRoot, Epilog };
  enum class Form : std::uint8_t { Undecided, Main, Bare };
  enum class Step : std::uint8_t { Event, Again, NeedInput };
  struct Binding {
    std::string prefix;  // empty: the default namespace
    std::string uri;     // empty for the default: undeclared
    std::size_t level = 0;
  };
  struct Resolved {
    XmlNamespaceState state = XmlNamespaceState::NotResolved;
    std::string_view uri;
  };

  [[nodiscard]] XmlResult<Step> step(XmlEvent& ev);
  [[nodiscard]] XmlResult<Step> scan_text(XmlEvent& ev);
  [[nodiscard]] XmlResult<Step> scan_cdata(XmlEvent& ev);
  [[nodiscard]] XmlResult<Step> scan_reference(XmlEvent& ev);
  [[nodiscard]] XmlResult<Step> scan_markup(XmlEvent& ev);
  [[nodiscard]] XmlResult<Step> scan_bang(XmlEvent& ev);
  [[nodiscard]] XmlResult<Step> scan_start_tag(XmlEvent& ev);
  [[nodiscard]] XmlResult<Step> scan_end_tag(XmlEvent& ev);
  [[nodiscard]] XmlResult<Step> scan_instruction(XmlEvent& ev);
  [[nodiscard]] XmlResult<Step> scan_comment(XmlEvent& ev);
  [[nodiscard]] XmlResult<Step> end_of_input(XmlEvent& ev);
  [[nodiscard]] XmlResult<Step> unfinished_markup() const;
  [[nodiscard]] XmlStatus read_attributes(std::string_view attributes, std::size_t level);
  [[nodiscard]] XmlResult<Resolved> resolve_element(std::string_view name) const;
  [[nodiscard]] XmlStatus check_form(const Resolved& resolved);
  [[nodiscard]] XmlError error_at(XmlErrorKind kind, std::size_t pos) const noexcept;
  [[nodiscard]] std::size_t markup_window_end() const noexcept;
  [[nodiscard]] std::size_t held_scan_from() const noexcept;
  enum class PlainAttributes : std::uint8_t { None, Unprefixed, Prefixed };
  [[nodiscard]] static std::optional<std::size_t> plain_attributes_end(std::string_view in, std::size_t at,
                                                                       PlainAttributes kind) noexcept;
  // Where a plain pair lies, once read_plain_pair's checks have passed and the reader stands
  // after it.
  struct PlainPair {
    std::size_t start = 0;        // the outer start tag's "<"
    std::size_t outer_close = 0;  // its ">"
    std::size_t inner_start = 0;
    std::size_t inner_close = 0;
    std::size_t text_start = 0;
    std::size_t text_end = 0;
    std::size_t outer_end = 0;  // the outer end tag's "<"
    Resolved resolved;
  };
  [[nodiscard]] std::optional<PlainPair> take_plain_pair(std::string_view outer, PlainAttributes outer_attributes,
                                                         std::string_view inner, PlainAttributes inner_attributes);
  [[nodiscard]] bool read_plain_pair(std::array<XmlEvent, 5>& events, std::string_view outer,
                                     PlainAttributes outer_attributes, std::string_view inner,
                                     PlainAttributes inner_attributes);
  void release_closed_scopes();

  XmlReaderOptions options_;
  bool namespaces_ = false;
  bool borrowed_ = false;
  bool finished_ = false;
  bool ended_ = false;
  bool start_checked_ = false;
  bool in_cdata_ = false;
  bool cdata_reported_ = false;
  std::optional<XmlError> error_;
  std::string buffer_;
  std::string_view in_;
  std::size_t pos_ = 0;
  std::uint64_t base_ = 0;
  std::uint64_t declaration_offset_ = 0;
  std::uint64_t cdata_offset_ = 0;
  // With whole_text: where the search for the end of the held text run or section goes on, so
  // that a long one is searched once, not once per chunk.
  std::uint64_t held_scan_ = 0;
  Phase phase_ = Phase::Prolog;
  Form form_ = Form::Undecided;
  std::string open_names_;
  std::vector<std::size_t> open_starts_;
  std::vector<Binding> bindings_;
};

struct XmlAttribute {
  std::string_view name;
  // Between the quotes, references unresolved.
  std::string_view raw_value;
};

// Walks a raw attribute area in written order: white space, name, "=", a quoted value, and
// so on. Errors are MalformedAttribute and, when duplicates are checked, DuplicateAttribute
// for a name already met earlier in the walk.
class XmlAttributeCursor {
 public:
  explicit XmlAttributeCursor(std::string_view raw_attributes, bool check_duplicates = true);

  // The next attribute, or nothing at the end.
  [[nodiscard]] std::expected<std::optional<XmlAttribute>, XmlErrorKind> next();

 private:
  [[nodiscard]] bool seen_before(std::string_view name);

  // Elements rarely carry more than a few attributes: the first names are kept in place and
  // searched in order, and only a longer list pays for a set.
  static constexpr std::size_t kLinearDuplicateScan = 16;

  std::string_view raw_;
  std::size_t pos_ = 0;
  bool check_duplicates_ = true;
  std::array<std::string_view, kLinearDuplicateScan> first_names_;
  std::size_t first_count_ = 0;
  std::unordered_set<std::string_view> seen_set_;
};

// Whether a raw attribute area is all of the plain form: ' name="value"' pairs, each name of
// lower-case ASCII letters other than "xmlns", each value printable ASCII without "<", "&", '"'
// or "]". XmlAttributeCursor walks such an area to its end without a fault and meets no
// namespace declaration, so a reader that checks attributes on lookup need not walk it.
[[nodiscard]] bool is_plain_attribute_area(std::string_view raw_attributes) noexcept;

// The raw value of the first attribute named exactly `name` (prefix included), or nothing.
// The walk stops at the match: a malformed or repeated attribute before it is an error, one
// after it is not looked at.
[[nodiscard]] std::expected<std::optional<std::string_view>, XmlErrorKind> find_xml_attribute(
    std::string_view raw_attributes, std::string_view name);

// Appends `raw` (an attribute value) to `out` with the five predefined entities and the
// character references resolved by the rules of append_xml_reference. UndecodableValue for
// any other reference, an "&" without ";", a "<", or bytes that are not XML characters in
// UTF-8; `out` is then unchanged.
[[nodiscard]] std::expected<void, XmlErrorKind> unescape_xml_value(std::string_view raw, std::string& out);

// --- Text appenders -------------------------------------------------------------------------
//
// They add decoded text to a value under the cell-text limit and look at the import's cancel
// flag and clock. The numbers are those of the import's failure kinds, so a caller can carry
// one onward by its number.
enum class XmlAppendFailure : std::uint8_t {
  Cancelled = 0,
  DeadlineExceeded = 1,
  CellTextLimit = 6,
  // A text run holding a reference that cannot be resolved or bytes that are not XML text.
  UndecodableText = 11,
  // A reference to anything but the five predefined entities or an XML character.
  ForbiddenReference = 12,
};

using XmlStep = std::expected<void, XmlAppendFailure>;

// What a poll of the import found.
enum class XmlStop : std::uint8_t { Cancelled = 0, DeadlineExceeded = 1 };

// The part of the import budget the appenders need; the import fills it from its context:
// the cell-text limit, and a poll that answers Cancelled when the cancel flag is set, else
// DeadlineExceeded when the clock has reached the deadline, else nothing. An empty poll never
// stops.
struct XmlTextBudget {
  std::uint64_t max_cell_text_bytes = 32768;
  std::function<std::optional<XmlStop>()> poll;
};

// Decodes one raw text run (the predefined entities and character references it may hold are
// resolved: UndecodableText when one cannot be, or when the run is not XML text in UTF-8);
// then CellTextLimit when the buffer's length plus the decoded length exceeds the limit;
// then the poll; then appends. On any failure `buffer` is unchanged.
[[nodiscard]] XmlStep append_xml_text(std::string& buffer, std::string_view raw, const XmlTextBudget& budget);

// append_xml_text for a run of printable ASCII without "&" (the text of a cell read_plain_cell
// gave), which decodes to itself: the same answers without the decoding pass.
[[nodiscard]] XmlStep append_plain_xml_text(std::string& buffer, std::string_view raw, const XmlTextBudget& budget);

// Resolves one reference by its name, the text between "&" and ";": "lt", "gt", "amp",
// "apos", "quot"; "#x" and hexadecimal digits of either case; "#" and decimal digits
// (so "#X41" fails). No sign, no other character, a value within 32 bits, and a character
// XML 1.0 allows (tab, line feed, carriage return, U+0020-U+D7FF, U+E000-U+FFFD,
// U+10000-U+10FFFF); anything else is ForbiddenReference. Then the limit, the poll and the
// append as append_xml_text, with the character's UTF-8 bytes.
[[nodiscard]] XmlStep append_xml_reference(std::string& buffer, std::string_view name, const XmlTextBudget& budget);

// The code point a reference name stands for by the rules above, or nothing.
[[nodiscard]] std::optional<char32_t> resolve_xml_reference(std::string_view name) noexcept;

}  // namespace ledgrove::engine
