/*
 * Turns XML, held whole or fed in chunks, into a sequence of events, checking syntax, UTF-8,
 * nesting and namespaces on the way; the rest walks attributes and decodes escaped text. next()
 * repeats step() until there is an event, a need for input or an error, and step() picks a scanner
 * by the byte at pos_. in_ views the caller's document or buffer_, and base_ counts the bytes
 * already dropped, so base_ + pos_ is the offset in the whole document. The plain-pair methods
 * take two nested elements in one go, or decline and leave them for next(). Events hold views, so
 * those from fed input must be used before the next feed(). An error from next() is kept and given
 * again by each later call.
 */
#include "import/xml_reader.hpp"

#include <algorithm>
#include <cstring>
#include <array>
#include <charconv>
#include <system_error>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/utf8.hpp"

namespace ledgrove::engine {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kCommentOpen = "<!--";
constexpr std::string_view kCDataOpen = "<![CDATA[";
constexpr std::string_view kDoctypeOpen = "<!DOCTYPE";
constexpr std::size_t kEndTagOpenBytes = 2;       // "</"
constexpr std::size_t kInstructionOpenBytes = 2;  // "<?"
// Past this many names met in one attribute walk, repeats are found through a hash set
// instead of by comparing with every earlier name.
[[nodiscard]] std::uint8_t byte_at(std::string_view s, std::size_t i) noexcept {
  // Where char is signed, byte 0xC3 would compare as -61 and pass for ASCII, so the range tests
  // work on the unsigned value.
  return static_cast<std::uint8_t>(s[i]);
}

[[nodiscard]] bool is_space(std::uint8_t b) noexcept { return b == ' ' || b == '\t' || b == '\r' || b == '\n'; }

[[nodiscard]] bool is_xml_char(char32_t c) noexcept {
  // The gaps leave out U+0000, most control characters, the surrogates, U+FFFE and U+FFFF.
  // Character references go through the same test, so they cannot bring such a character in.
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

[[nodiscard]] bool is_name_start(char32_t c) noexcept {
  // A colon is a name character here, so "x:row" is one name; resolve_element splits off the
  // prefix later.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

[[nodiscard]] bool is_name_char(char32_t c) noexcept {
  if (is_name_start(c)) return true;
  if (c < 0x80) return c == '-' || c == '.' || (c >= '0' && c <= '9');
  return c == 0xB7 || (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Length of the UTF-8 sequence a lead byte announces; 0 for a byte that cannot lead one.
[[nodiscard]] std::size_t sequence_length(std::uint8_t lead) noexcept {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms, and bytes above 0xF4 would pass U+10FFFF, so
  // these lead nothing.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

struct Decoded {
  char32_t code = 0;
  std::size_t length = 0;  // 0: not valid UTF-8 here
};

// The character at `i`, by the shared strict decoder; ASCII, most of every document, is
// answered here without the call.
[[nodiscard]] Decoded decode_utf8(std::string_view s, std::size_t i) noexcept {
  const std::uint8_t lead = byte_at(s, i);
  if (lead < 0x80) return {lead, 1};
  char32_t code = 0;
  const std::size_t length = contracts::decode_utf8(s, i, code);
  return {code, length};
}

// Bytes at the end of `s` that begin a UTF-8 sequence the next chunk may complete.
[[nodiscard]] std::size_t incomplete_tail(std::string_view s) noexcept {
  // A UTF-8 sequence has at most four bytes, so an unfinished one has at most three.
  const std::size_t look = std::min<std::size_t>(3, s.size());
  for (std::size_t k = 1; k <= look; ++k) {
    const std::uint8_t b = byte_at(s, s.size() - k);
    if ((b & 0xC0) == 0x80) continue;
    // For a tail E2 82 the loop passes 82 and finds E2 at k = 2; it announces 3 bytes, more than
    // 2, so two bytes are held. For E2 82 AC the lead is at k = 3 and the character is complete,
    // so nothing is held.
    return sequence_length(b) > k ? k : 0;
  }
  // Only continuation bytes were met. They end a complete four-byte character or are invalid, and
  // more input changes neither, so they are left to the fault check.
  return 0;
}

// Expects a code that is_xml_char accepts, as those from resolve_xml_reference are. A surrogate
// would come out as three bytes that are not valid UTF-8.
[[nodiscard]] std::size_t encode_utf8(char32_t c, std::array<char, 4>& out) noexcept {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    // U+20AC gives 0xE0 | 0x2, 0x80 | 0x02 and 0x80 | 0x2C, which is E2 82 AC.
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

using Fault = XmlTextFault;

// The first byte of `s` that is not part of an XML character, or (with `refuse_cdata_end`)
// the start of a "]]>"; faults are reported in document order so that a document read in
// pieces fails at the same place as one read whole.
//
// Eight bytes a step while they are all printable ASCII (0x20 to 0x7F) and none is "]": such
// bytes are XML characters that begin nothing to refuse. `(x - n * kEveryByte) & ~x & kHighBits`
// is non-zero exactly when some byte of x is below n (n up to 0x80), and `x & kHighBits` when
// some byte is 0x80 or above; any word with either, or with a "]", is looked at byte by byte.
[[nodiscard]] bool plain_ascii_word(std::uint64_t word, bool refuse_cdata_end) noexcept {
  constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  // Tabs and line breaks are below 0x20 and so send the word to the byte loop, which accepts them.
  // Only whether any bit is set matters, so the machine's byte order plays no part.
  std::uint64_t odd = (word & kHighBits) | ((word - 0x20 * kEveryByte) & ~word & kHighBits);
  if (refuse_cdata_end) {
    // The exclusive or turns each "]" into a zero byte, and the next line looks for a byte below
    // 1.
    const std::uint64_t bracket = word ^ (static_cast<std::uint64_t>(']') * kEveryByte);
    odd |= (bracket - kEveryByte) & ~bracket & kHighBits;
  }
  return odd == 0;
}

}  // namespace

std::optional<XmlTextFault> find_xml_text_fault(std::string_view s, bool refuse_cdata_end) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    if (i + sizeof(std::uint64_t) <= s.size()) {
      std::uint64_t word = 0;
      // Copied rather than read through a cast pointer, since the position need not be aligned for
      // a 64-bit value.
      std::memcpy(&word, s.data() + i, sizeof(word));
      if (plain_ascii_word(word, refuse_cdata_end)) {
        i += sizeof(word);
        continue;
      }
    }
    const std::uint8_t b = byte_at(s, i);
    if (b < 0x80) {
      if (b < 0x20 && !is_space(b)) return Fault{i, XmlErrorKind::InvalidCharacter};
      // One or two brackets alone are ordinary text. In "a]]>b" the fault is at 1, the first
      // bracket, not at the ">".
      if (refuse_cdata_end && b == ']' && s.substr(i, 3) == "]]>") return Fault{i, XmlErrorKind::CDataEndInText};
      // The word step is tried again from the next byte, so a single line break costs at most
      // eight single steps.
      ++i;
      continue;
    }
    const Decoded d = decode_utf8(s, i);
    if (d.length == 0) return Fault{i, XmlErrorKind::InvalidUtf8};
    if (!is_xml_char(d.code)) return Fault{i, XmlErrorKind::InvalidCharacter};
    i += d.length;
  }
  return std::nullopt;
}

namespace {

[[nodiscard]] std::optional<Fault> find_fault(std::string_view s, bool refuse_cdata_end) noexcept {
  return find_xml_text_fault(s, refuse_cdata_end);
}

// Length of the XML name at the start of `s` (already known to be valid UTF-8); 0 if none.
[[nodiscard]] std::size_t name_length(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decode_utf8(s, i);
    if (d.length == 0) break;
    // "a-b=1" gives 3, because "=" is no name character, and "-a" gives 0, because a hyphen cannot
    // start a name.
    if (i == 0 ? !is_name_start(d.code) : !is_name_char(d.code)) break;
    i += d.length;
  }
  return i;
}

[[nodiscard]] std::size_t skip_space(std::string_view s, std::size_t i) noexcept {
  while (i < s.size() && is_space(byte_at(s, i))) ++i;
  return i;
}

[[nodiscard]] bool all_space(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) { return is_space(static_cast<std::uint8_t>(c)); });
}

[[nodiscard]] std::optional<std::size_t> first_non_space(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!is_space(byte_at(s, i))) return i;
  // The answer is a position rather than a yes or no, so that an error can point at the offending
  // byte itself.
  return std::nullopt;
}

[[nodiscard]] bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A byte that cannot stand inside a reference name: the reference is then malformed.
[[nodiscard]] bool ends_reference_badly(std::uint8_t b) noexcept {
  return is_space(b) || b == '<' || b == '>' || b == '&' || b == '"' || b == '\'';
}

// true when `add` more bytes on top of `base` stay within `limit`, without overflow.
[[nodiscard]] bool fits(std::size_t base, std::size_t add, std::uint64_t limit) noexcept {
  const std::uint64_t b = base;
  const std::uint64_t a = add;
  // The first test keeps limit - a from wrapping. With base 10 and limit 15, adding 5 passes (10
  // <= 10) and adding 6 does not (10 <= 9).
  return a <= limit && b <= limit - a;
}

// Decodes raw escaped text: the predefined entities and character references resolved, every
// byte checked to be XML text in UTF-8, "<" refused. Appends to `out` when given; answers the
// decoded length, or nothing when the text cannot be decoded (`out` may then hold a partial
// append, which the callers undo).
[[nodiscard]] std::optional<std::size_t> decode_escaped(std::string_view raw, std::string* out) {
  std::size_t length = 0;
  std::size_t run_start = 0;
  std::size_t i = 0;
  // Copies the stretch since the last reference in one append. It has to run before each reference
  // is resolved and once at the end, or the bytes between references would be lost.
  auto flush = [&](std::size_t end) {
    if (out != nullptr) out->append(raw.substr(run_start, end - run_start));
    length += end - run_start;
  };
  while (i < raw.size()) {
    const std::uint8_t b = byte_at(raw, i);
    if (b == '&') {
      flush(i);
      // For "a&amp;b" the flush copies "a", the reference adds "&", run_start becomes 6 and the
      // last flush copies "b", so the length is 3.
      const std::size_t semicolon = raw.find(';', i + 1);
      if (semicolon == std::string_view::npos) return std::nullopt;
      const auto code = resolve_xml_reference(raw.substr(i + 1, semicolon - i - 1));
      if (!code) return std::nullopt;
      std::array<char, 4> bytes{};
      const std::size_t n = encode_utf8(*code, bytes);
      if (out != nullptr) out->append(bytes.data(), n);
      length += n;
      i = semicolon + 1;
      run_start = i;
      continue;
    }
    if (b < 0x80) {
      // A "]]>" is not looked for here: attribute values may contain it, and scan_text has already
      // refused it in text.
      if (b == '<' || (b < 0x20 && !is_space(b))) return std::nullopt;
      ++i;
      continue;
    }
    const Decoded d = decode_utf8(raw, i);
    if (d.length == 0 || !is_xml_char(d.code)) return std::nullopt;
    i += d.length;
  }
  flush(raw.size());
  return length;
}

[[nodiscard]] XmlEvent bare_event(XmlEventKind kind, std::uint64_t offset) noexcept {
  XmlEvent ev;
  ev.kind = kind;
  ev.offset = offset;
  return ev;
}

[[nodiscard]] std::optional<XmlAppendFailure> poll_budget(const XmlTextBudget& budget) {
  // A budget without a poll function has no stop requests, and its appends are bound by the limit
  // alone.
  if (!budget.poll) return std::nullopt;
  const auto stop = budget.poll();
  if (!stop) return std::nullopt;
  return *stop == XmlStop::Cancelled ? XmlAppendFailure::Cancelled : XmlAppendFailure::DeadlineExceeded;
}

// The declaration's pseudo-attributes: version, then optionally encoding, then optionally
// standalone ("yes" or "no"). Their values are not interpreted: a statement file may have been
// converted to UTF-8 and still declare its original encoding.
[[nodiscard]] bool valid_declaration(std::string_view content) {
  constexpr std::array<std::string_view, 3> kNames = {"version", "encoding", "standalone"};
  // The cursor checks for repeats, and it wants white space before each pseudo-attribute, the
  // first one included.
  XmlAttributeCursor cursor(content, true);
  std::size_t next_name = 0;
  bool first = true;
  for (;;) {
    auto attribute = cursor.next();
    if (!attribute) return false;
    // Content without any pseudo-attribute is refused, since `first` is then still set.
    if (!*attribute) return !first;
    // Moves forward past optional names that were left out. After version, a standalone skips
    // encoding and matches; an encoding that follows standalone runs off the end of the table and
    // is refused below.
    while (next_name < kNames.size() && kNames[next_name] != (*attribute)->name) {
      if (first) return false;  // version must come first
      ++next_name;
    }
    if (next_name == kNames.size()) return false;
    const std::string_view value = (*attribute)->raw_value;
    if (value.empty()) return false;
    if (kNames[next_name] == "standalone" && value != "yes" && value != "no") return false;
    ++next_name;
    first = false;
  }
}

}  // namespace

std::string_view to_text(XmlErrorKind kind) noexcept {
  switch (kind) {
    case XmlErrorKind::Truncated: return "TRUNCATED";
    case XmlErrorKind::NoRoot: return "NO_ROOT";
    case XmlErrorKind::UnclosedElement: return "UNCLOSED_ELEMENT";
    case XmlErrorKind::InvalidUtf8: return "INVALID_UTF8";
    case XmlErrorKind::InvalidCharacter: return "INVALID_CHARACTER";
    case XmlErrorKind::MalformedMarkup: return "MALFORMED_MARKUP";
    case XmlErrorKind::MalformedTag: return "MALFORMED_TAG";
    case XmlErrorKind::MalformedAttribute: return "MALFORMED_ATTRIBUTE";
    case XmlErrorKind::DuplicateAttribute: return "DUPLICATE_ATTRIBUTE";
    case XmlErrorKind::MismatchedEndTag: return "MISMATCHED_END_TAG";
    case XmlErrorKind::UnexpectedEndTag: return "UNEXPECTED_END_TAG";
    case XmlErrorKind::SecondRoot: return "SECOND_ROOT";
    case XmlErrorKind::TextOutsideRoot: return "TEXT_OUTSIDE_ROOT";
    case XmlErrorKind::MalformedReference: return "MALFORMED_REFERENCE";
    case XmlErrorKind::CDataEndInText: return "CDATA_END_IN_TEXT";
    case XmlErrorKind::MalformedDeclaration: return "MALFORMED_DECLARATION";
    case XmlErrorKind::MisplacedDeclaration: return "MISPLACED_DECLARATION";
    case XmlErrorKind::MalformedProcessingInstruction: return "MALFORMED_PROCESSING_INSTRUCTION";
    case XmlErrorKind::DoctypeForbidden: return "DOCTYPE_FORBIDDEN";
    case XmlErrorKind::DepthLimit: return "DEPTH_LIMIT";
    case XmlErrorKind::UnsupportedNamespace: return "UNSUPPORTED_NAMESPACE";
    case XmlErrorKind::MalformedNamespace: return "MALFORMED_NAMESPACE";
    case XmlErrorKind::MarkupTooLong: return "MARKUP_TOO_LONG";
    case XmlErrorKind::UndecodableValue: return "UNDECODABLE_VALUE";
    case XmlErrorKind::InputAfterEnd: return "INPUT_AFTER_END";
  }
  // The switch has no default, so a compiler can warn about a kind without a text. Only a value
  // outside the enumerators gets here.
  return "UNKNOWN";
}

std::string_view to_text(XmlEventKind kind) noexcept {
  switch (kind) {
    case XmlEventKind::StartTag: return "START_TAG";
    case XmlEventKind::EndTag: return "END_TAG";
    case XmlEventKind::EmptyElement: return "EMPTY_ELEMENT";
    case XmlEventKind::Text: return "TEXT";
    case XmlEventKind::CData: return "CDATA";
    case XmlEventKind::Reference: return "REFERENCE";
    case XmlEventKind::Comment: return "COMMENT";
    case XmlEventKind::Declaration: return "DECLARATION";
    case XmlEventKind::ProcessingInstruction: return "PROCESSING_INSTRUCTION";
    case XmlEventKind::Doctype: return "DOCTYPE";
    case XmlEventKind::EndOfInput: return "END_OF_INPUT";
    case XmlEventKind::NeedInput: return "NEED_INPUT";
  }
  return "UNKNOWN";
}

std::string_view xml_local_name(std::string_view qualified_name) noexcept {
  const std::size_t colon = qualified_name.find(':');
  // The split is at the first colon: "x:row" gives "row" and "a:b:c" gives "b:c".
  return colon == std::string_view::npos ? qualified_name : qualified_name.substr(colon + 1);
}

std::string_view XmlEvent::local_name() const noexcept { return xml_local_name(name); }

XmlReaderOptions xml_structural_profile(std::size_t max_depth) {
  XmlReaderOptions options;
  options.max_depth = max_depth;
  // With namespaces off, start tags are then read without looking at their attributes; a malformed
  // or repeated one shows up in the lookup that meets it.
  options.attribute_check = XmlAttributeCheck::OnLookup;
  return options;
}

XmlReaderOptions xml_text_profile(std::size_t max_depth) {
  XmlReaderOptions options;
  options.max_depth = max_depth;
  options.attribute_check = XmlAttributeCheck::OnLookup;
  // Attributes that are not of the plain form are now walked at each start tag to find
  // declarations, so their syntax is checked there, while repeats of ordinary names still wait for
  // a lookup.
  options.resolve_namespaces = true;
  options.required_namespace = std::string(kSpreadsheetMainNamespace);
  return options;
}

// --- Reader ---------------------------------------------------------------------------------

XmlReader::XmlReader(XmlReaderOptions options)
    : options_(std::move(options)), namespaces_(options_.resolve_namespaces || !options_.required_namespace.empty()) {}

// The document is viewed, not copied, so it must outlive the reader and its events. Being finished
// from the start, the reader reports a missing end as an error and does not ask for input.
XmlReader::XmlReader(std::string_view document, XmlReaderOptions options) : XmlReader(std::move(options)) {
  borrowed_ = true;
  finished_ = true;
  in_ = document;
}

XmlStatus XmlReader::feed(std::string_view chunk) {
  if (borrowed_ || finished_) return std::unexpected(XmlError{XmlErrorKind::InputAfterEnd, offset()});
  // Dropping first keeps the buffer small, and in_ is set again after the append because the
  // string may have moved its bytes. Views given out by earlier events end here.
  drop_consumed();
  buffer_.append(chunk);
  in_ = buffer_;
  return {};
}

// Only the unconsumed tail is kept: at most one unfinished markup item and a few held bytes.
void XmlReader::drop_consumed() {
  // base_ grows by exactly what is erased, so offsets in the document do not change: base 100 with
  // position 30 becomes base 130 with position 0.
  buffer_.erase(0, pos_);
  base_ += pos_;
  pos_ = 0;
}

void XmlReader::finish() noexcept { finished_ = true; }

XmlError XmlReader::error_at(XmlErrorKind kind, std::size_t pos) const noexcept { return XmlError{kind, base_ + pos}; }

std::size_t XmlReader::markup_window_end() const noexcept {
  const std::size_t available = in_.size() - pos_;
  // The minimum is taken before adding, so a very large markup limit cannot make the sum wrap.
  return pos_ + std::min(available, options_.max_markup_bytes);
}

// The markup item starting at pos_ has no end within the window: it is too long when the
// window is full, cut off when no more input comes, else waits for the next chunk. Looking no
// further than the window keeps the answer the same however the input is split.
XmlResult<XmlReader::Step> XmlReader::unfinished_markup() const {
  if (in_.size() - pos_ >= options_.max_markup_bytes)
    return std::unexpected(error_at(XmlErrorKind::MarkupTooLong, pos_));
  if (finished_) return std::unexpected(error_at(XmlErrorKind::Truncated, pos_));
  return Step::NeedInput;
}

// Bindings are stored in order of level, so looking at the last one is enough. When an element at
// level 3 closes, two stay open and its bindings go. An empty element's bindings carry a level one
// above the open count, so they go in the same way.
void XmlReader::release_closed_scopes() {
  while (!bindings_.empty() && bindings_.back().level > open_starts_.size()) bindings_.pop_back();
}

XmlResult<XmlEvent> XmlReader::next() {
  if (error_) return std::unexpected(*error_);
  // in_ is only a view, and a short string keeps its bytes inside the object, so a reader that was
  // moved has them at another address.
  if (!borrowed_) in_ = buffer_;
  // Once the end was reported, further calls repeat it and scan nothing.
  if (ended_) return bare_event(XmlEventKind::EndOfInput, offset());
  // Declarations of an element that has been closed stay until now, because the views of the
  // event that closed it point into them.
  release_closed_scopes();
  for (;;) {
    XmlEvent ev;
    auto step_result = step(ev);
    if (!step_result) {
      error_ = step_result.error();
      return std::unexpected(*error_);
    }
    switch (*step_result) {
      case Step::Event:
        // The caller gets the document type event once; setting the error makes the following call
        // fail, so nothing behind the opener is read.
        if (ev.kind == XmlEventKind::Doctype) error_ = XmlError{XmlErrorKind::DoctypeForbidden, ev.offset};
        return ev;
      case Step::NeedInput: return bare_event(XmlEventKind::NeedInput, offset());
      // The step made progress without an event, such as passing a byte order mark or opening a
      // CDATA section. The break leaves only the switch, and the loop goes on.
      case Step::Again: break;
    }
  }
}

namespace {
// Printable ASCII other than "<", "&", '"' and "]", by table: the plain paths test every byte of
// a cell with it.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> table{};
  // Tabs, line breaks, DEL and all non-ASCII bytes are left out too. A run of these bytes
  // therefore needs no UTF-8 check, holds no reference and cannot contain "]]>".
  for (int c = 0x20; c <= 0x7E; ++c) table[static_cast<std::size_t>(c)] = c != '<' && c != '&' && c != '"' && c != ']';
  return table;
}();
[[nodiscard]] bool is_plain_byte(char c) noexcept { return kPlainBytes[static_cast<std::uint8_t>(c)]; }

// Whether `in` holds `text` at `at` (which may lie past its end).
[[nodiscard]] bool holds_at(std::string_view in, std::size_t at, std::string_view text) noexcept {
  // Testing `at` first keeps the subtraction from wrapping when the position is past the end.
  if (at > in.size() || in.size() - at < text.size()) return false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (in[at + k] != text[k]) return false;
  }
  return true;
}
}  // namespace

bool is_plain_attribute_area(std::string_view raw_attributes) noexcept {
  const std::string_view in = raw_attributes;
  std::size_t at = 0;
  while (at < in.size()) {
    // Exactly one space must stand before each attribute; two spaces, a tab or a line break make
    // the area not plain. An empty area skips the loop and is plain.
    if (in[at] != ' ') return false;
    const std::size_t name = at + 1;
    std::size_t end = name;
    while (end < in.size() && in[end] >= 'a' && in[end] <= 'z') ++end;
    // "xmlns" is the one declaring name made of letters alone. A prefixed one such as "xmlns:x"
    // fails at its colon on the next line. Callers rely on a plain area declaring no namespace.
    if (end == name || (end - name == 5 && holds_at(in, name, "xmlns"))) return false;
    if (end + 1 >= in.size() || in[end] != '=' || in[end + 1] != '"') return false;
    std::size_t close = end + 2;
    while (close < in.size() && is_plain_byte(in[close])) ++close;
    if (close >= in.size() || in[close] != '"') return false;
    at = close + 1;
  }
  return true;
}

bool XmlReader::read_plain_cell(std::array<XmlEvent, 5>& events) {
  // The pair is a "c" with plain attributes around a bare "v" with text. A cell with a formula, an
  // inline string or an empty value does not match and is left to next().
  return read_plain_pair(events, "c", PlainAttributes::Unprefixed, "v", PlainAttributes::None);
}

bool XmlReader::read_plain_shared_string(std::array<XmlEvent, 5>& events) {
  // Prefixed names are allowed on "t" so that the common xml:space="preserve" does not push a
  // string off this path.
  return read_plain_pair(events, "si", PlainAttributes::None, "t", PlainAttributes::Prefixed);
}

// Where the attributes of a plain tag starting at `at` end (at its ">"), or nothing when they
// are not all of the plain form: ' name="value"', a name of lower-case letters (with `prefixed`,
// also two such runs joined by ":") that declares no namespace, a plain value.
std::optional<std::size_t> XmlReader::plain_attributes_end(std::string_view in, std::size_t at,
                                                           PlainAttributes kind) noexcept {
  // With None the loop does not run, so the tag name must be followed directly by ">".
  while (kind != PlainAttributes::None && at < in.size() && in[at] == ' ') {
    const std::size_t name = at + 1;
    std::size_t end = name;
    while (end < in.size() && in[end] >= 'a' && in[end] <= 'z') ++end;
    if (end == name) return std::nullopt;
    // Tested before the colon is handled, so both "xmlns" and "xmlns:x" are refused here.
    if (end - name == 5 && holds_at(in, name, "xmlns")) return std::nullopt;
    if (kind == PlainAttributes::Prefixed && end < in.size() && in[end] == ':') {
      const std::size_t local = end + 1;
      end = local;
      while (end < in.size() && in[end] >= 'a' && in[end] <= 'z') ++end;
      if (end == local) return std::nullopt;
    }
    if (end + 1 >= in.size() || in[end] != '=' || in[end + 1] != '"') return std::nullopt;
    std::size_t close = end + 2;
    while (close < in.size() && is_plain_byte(in[close])) ++close;
    if (close >= in.size() || in[close] != '"') return std::nullopt;
    at = close + 1;
  }
  // The "/" of an empty element stops the loop and fails this test, so only tags that open an
  // element pass.
  if (at >= in.size() || in[at] != '>') return std::nullopt;
  return at;
}

// Matches the whole pair before it moves pos_. When it answers nothing, next() reads the same
// bytes and gives its own events or error, so any doubt may end in a refusal here. A pair cut off
// by the end of the input is refused as well.
std::optional<XmlReader::PlainPair> XmlReader::take_plain_pair(std::string_view outer, PlainAttributes outer_attributes,
                                                               std::string_view inner,
                                                               PlainAttributes inner_attributes) {
  // Each condition rules out a state in which next() could answer differently: a stored error or
  // the end, text that may be cut at a chunk, an open CDATA section, a place outside the root, or
  // an eager check for repeated attributes, which is not made here.
  if (error_ || ended_ || !(borrowed_ || options_.whole_text) || !start_checked_ || in_cdata_ ||
      phase_ != Phase::InRoot || !namespaces_ || options_.attribute_check != XmlAttributeCheck::OnLookup) {
    return std::nullopt;
  }
  // Both elements open inside the one that is open now.
  if (open_starts_.size() + 1 >= options_.max_depth) return std::nullopt;
  const std::string_view in = in_;
  PlainPair pair;
  pair.start = pos_;
  const auto opens = [&](std::size_t at, std::string_view name) {
    return at < in.size() && in[at] == '<' && holds_at(in, at + 1, name);
  };
  if (!opens(pair.start, outer)) return std::nullopt;
  // This also ends the name: for "c", a tag "col" has "o" where a space or ">" must stand, and is
  // refused.
  const std::optional<std::size_t> outer_close =
      plain_attributes_end(in, pair.start + 1 + outer.size(), outer_attributes);
  if (!outer_close || !opens(*outer_close + 1, inner)) return std::nullopt;
  pair.outer_close = *outer_close;
  pair.inner_start = *outer_close + 1;
  const std::optional<std::size_t> inner_close =
      plain_attributes_end(in, pair.inner_start + 1 + inner.size(), inner_attributes);
  if (!inner_close) return std::nullopt;
  pair.inner_close = *inner_close;
  pair.text_start = *inner_close + 1;
  pair.text_end = pair.text_start;
  while (pair.text_end < in.size() && is_plain_byte(in[pair.text_end])) ++pair.text_end;
  // Empty text has to be refused because next() gives no text event for it, and the callers count
  // on all five.
  if (pair.text_end == pair.text_start) return std::nullopt;
  // "</" inner "></" outer ">"
  pair.outer_end = pair.text_end + 3 + inner.size();
  // With "c", "v" and text ending at T, outer_end is T + 4, the "<" of the last tag, and end is T
  // + 8, just past its ">".
  const std::size_t end = pair.outer_end + 3 + outer.size();
  // The bound on `end` comes first, so the direct read of in[end - 1] stays inside the input.
  if (end > in.size() || !holds_at(in, pair.text_end, "</") || !holds_at(in, pair.text_end + 2, inner) ||
      !holds_at(in, pair.outer_end - 1, "></") || !holds_at(in, pair.outer_end + 2, outer) || in[end - 1] != '>') {
    return std::nullopt;
  }
  // Every tag of the pair lies inside the markup window of its own start.
  if (end - pair.start > options_.max_markup_bytes) return std::nullopt;

  // What next() does before each event, and the namespace rule every tag of the pair passes,
  // with the same answer for all four (unprefixed names in the same scope: no attribute of
  // the plain form declares a namespace).
  release_closed_scopes();
  // Must come after the release, or a default namespace declared by an element that is already
  // closed would still be found.
  auto resolved = resolve_element(outer);
  if (!resolved) return std::nullopt;
  // check_form can settle form_, and a pair that is given back must leave it as it was.
  const Form form_before = form_;
  if (!check_form(*resolved)) {
    form_ = form_before;
    return std::nullopt;
  }
  pair.resolved = *resolved;
  // Moving the position is the last change. open_starts_ and phase_ stay as they are, because both
  // elements open and close within the pair.
  pos_ = end;
  return pair;
}

bool XmlReader::read_plain_pair(std::array<XmlEvent, 5>& events, std::string_view outer,
                                PlainAttributes outer_attributes, std::string_view inner,
                                PlainAttributes inner_attributes) {
  const std::optional<PlainPair> pair = take_plain_pair(outer, outer_attributes, inner, inner_attributes);
  if (!pair) return false;
  const std::string_view in = in_;
  auto tag = [&](XmlEvent& ev, XmlEventKind kind, std::size_t first, std::size_t name_at, std::string_view name) {
    ev = XmlEvent{};
    ev.kind = kind;
    ev.name = in.substr(name_at, name.size());
    // An empty view placed right behind the name; the two start tags get their real attribute
    // areas afterwards.
    ev.attributes = in.substr(name_at + name.size(), 0);
    ev.namespace_state = pair->resolved.state;
    ev.namespace_uri = pair->resolved.uri;
    ev.offset = base_ + first;
  };
  tag(events[0], XmlEventKind::StartTag, pair->start, pair->start + 1, outer);
  events[0].attributes =
      in.substr(pair->start + 1 + outer.size(), pair->outer_close - (pair->start + 1 + outer.size()));
  tag(events[1], XmlEventKind::StartTag, pair->inner_start, pair->inner_start + 1, inner);
  events[1].attributes =
      in.substr(pair->inner_start + 1 + inner.size(), pair->inner_close - (pair->inner_start + 1 + inner.size()));
  events[2] = XmlEvent{};
  events[2].kind = XmlEventKind::Text;
  events[2].text = in.substr(pair->text_start, pair->text_end - pair->text_start);
  events[2].offset = base_ + pair->text_start;
  // End tag names begin two bytes after the "<", start tag names one byte after it.
  tag(events[3], XmlEventKind::EndTag, pair->text_end, pair->text_end + 2, inner);
  tag(events[4], XmlEventKind::EndTag, pair->outer_end, pair->outer_end + 2, outer);
  return true;
}

bool XmlReader::read_plain_cell_parts(std::string_view& attributes, std::string_view& text) {
  const std::optional<PlainPair> pair = take_plain_pair("c", PlainAttributes::Unprefixed, "v", PlainAttributes::None);
  if (!pair) return false;
  const std::string_view in = in_;
  // The 2 stands for "<" and the one-letter name. The area has passed the plain test, which is
  // what read_cell_start expects when called with `plain`.
  attributes = in.substr(pair->start + 2, pair->outer_close - (pair->start + 2));
  // The bytes decode to themselves, so the text can go to append_plain_xml_text without a further
  // check.
  text = in.substr(pair->text_start, pair->text_end - pair->text_start);
  return true;
}

bool XmlReader::read_plain_shared_string_text(std::string_view& text) {
  const std::optional<PlainPair> pair = take_plain_pair("si", PlainAttributes::None, "t", PlainAttributes::Prefixed);
  if (!pair) return false;
  // Only the text is given out; a caller that needs the attributes of "t" must use
  // read_plain_shared_string.
  text = std::string_view(in_).substr(pair->text_start, pair->text_end - pair->text_start);
  return true;
}

XmlResult<XmlReader::Step> XmlReader::step(XmlEvent& ev) {
  if (!start_checked_) {
    const std::string_view head = in_.substr(pos_, kByteOrderMark.size());
    // A first chunk of EF BB may still become the mark, so the reader waits, as it does for an
    // empty one. A first byte "<" rules the mark out and reading starts at once.
    if (head.size() < kByteOrderMark.size() && !finished_ && kByteOrderMark.starts_with(head)) return Step::NeedInput;
    if (head == kByteOrderMark) pos_ += kByteOrderMark.size();
    // 3 after a byte order mark and 0 without one; scan_instruction accepts the XML declaration at
    // this offset only.
    declaration_offset_ = offset();
    start_checked_ = true;
    return Step::Again;
  }
  // Inside a section "<" and "&" are plain content, so this test must come before the choice by
  // byte.
  if (in_cdata_) return scan_cdata(ev);
  // Running out of bytes is the end only after finish(); before that it just asks for the next
  // chunk.
  if (pos_ == in_.size()) return finished_ ? end_of_input(ev) : XmlResult<Step>(Step::NeedInput);
  switch (in_[pos_]) {
    case '<': return scan_markup(ev);
    case '&': return scan_reference(ev);
    default: return scan_text(ev);
  }
}

XmlResult<XmlReader::Step> XmlReader::end_of_input(XmlEvent& ev) {
  // The phase tells what is missing: in the prolog no root was met, in the root an element is
  // still open, and only the epilog is a proper end.
  switch (phase_) {
    case Phase::Prolog: return std::unexpected(error_at(XmlErrorKind::NoRoot, pos_));
    case Phase::InRoot: return std::unexpected(error_at(XmlErrorKind::UnclosedElement, pos_));
    case Phase::Epilog: break;
  }
  ended_ = true;
  ev.kind = XmlEventKind::EndOfInput;
  ev.offset = offset();
  return Step::Event;
}

std::size_t XmlReader::held_scan_from() const noexcept {
  // held_scan_ is an offset in the document, so it stays right when feed() drops bytes. If 500 was
  // reached with base 0 and position 10, then after the feed base is 10 and the search resumes at
  // 490 instead of reading the run again. A mark left from an earlier run lies behind pos_ and is
  // ignored.
  return held_scan_ > base_ + pos_ ? static_cast<std::size_t>(held_scan_ - base_) : pos_;
}

XmlResult<XmlReader::Step> XmlReader::scan_text(XmlEvent& ev) {
  const bool hold = options_.whole_text && !finished_;
  // Text stops at "&" as well, so "a&amp;b" comes out as text, reference, text, and the text
  // pieces hold no references.
  std::size_t end = in_.find_first_of("<&", hold ? held_scan_from() : pos_);
  if (end == std::string_view::npos) {
    end = in_.size();
    if (hold) {
      held_scan_ = base_ + in_.size();
      return Step::NeedInput;
    }
    if (!finished_) {
      // Hold back a character cut by the chunk boundary and up to two "]", so that a "]]>"
      // split across chunks is still seen.
      end -= incomplete_tail(in_.substr(pos_));
      for (int held = 0; held < 2 && end > pos_ && in_[end - 1] == ']'; ++held) --end;
      // Everything present was held back, and an empty text event would say nothing, so more input
      // is needed first.
      if (end == pos_) return Step::NeedInput;
    }
  }
  const std::string_view piece = in_.substr(pos_, end - pos_);
  // Around the root only white space may stand. It still comes out as a text event, which callers
  // must expect.
  if (phase_ != Phase::InRoot) {
    if (const auto bad = first_non_space(piece))
      return std::unexpected(error_at(XmlErrorKind::TextOutsideRoot, pos_ + *bad));
  } else if (const auto fault = find_fault(piece, true)) {
    return std::unexpected(error_at(fault->kind, pos_ + fault->at));
  }
  ev.kind = XmlEventKind::Text;
  ev.text = piece;
  ev.offset = offset();
  pos_ = end;
  return Step::Event;
}

XmlResult<XmlReader::Step> XmlReader::scan_cdata(XmlEvent& ev) {
  const bool hold = options_.whole_text && !finished_;
  // Unlike other markup, a section is not bound by the markup window, so its content may be longer
  // than that limit.
  const std::size_t close = in_.find("]]>", hold ? held_scan_from() : pos_);
  std::size_t end = close;
  if (close == std::string_view::npos) {
    if (hold) {
      // The last two bytes may begin the "]]>" that the next chunk completes.
      held_scan_ = base_ + std::max(pos_, in_.size() - std::min<std::size_t>(in_.size(), 2));
      return Step::NeedInput;
    }
    if (finished_) {
      // A fault inside the content comes first, as it does when the content was streamed.
      if (const auto fault = find_fault(in_.substr(pos_), false))
        return std::unexpected(error_at(fault->kind, pos_ + fault->at));
      // The error points at the opening of the section, which may have been dropped from the
      // buffer by now; hence the stored document offset.
      return std::unexpected(XmlError{XmlErrorKind::Truncated, cdata_offset_});
    }
    end = in_.size() - incomplete_tail(in_.substr(pos_));
    // For a chunk ending in "x]]" the piece is "x". If the next chunk begins with ">", the held
    // brackets turn out to be the end of the section, otherwise they are content.
    for (int held = 0; held < 2 && end > pos_ && in_[end - 1] == ']'; ++held) --end;
    if (end == pos_) return Step::NeedInput;
  }
  const std::string_view piece = in_.substr(pos_, end - pos_);
  if (const auto fault = find_fault(piece, false)) return std::unexpected(error_at(fault->kind, pos_ + fault->at));
  ev.kind = XmlEventKind::CData;
  ev.text = piece;
  ev.offset = offset();
  if (close == std::string_view::npos) {
    // in_cdata_ stays set, so the next step comes straight back here for the rest of the section.
    pos_ = end;
    cdata_reported_ = true;
    return Step::Event;
  }
  pos_ = close + 3;
  // An empty section that was not reported before still gives one event with empty text.
  in_cdata_ = false;
  // A section already reported in pieces needs no empty last piece.
  if (piece.empty() && cdata_reported_) return Step::Again;
  return Step::Event;
}

XmlResult<XmlReader::Step> XmlReader::scan_reference(XmlEvent& ev) {
  const std::size_t window = markup_window_end();
  std::size_t i = pos_ + 1;
  while (i < window && in_[i] != ';') {
    // Stopping at such a byte reports a lone "&" at once instead of searching the whole window for
    // a semicolon.
    if (ends_reference_badly(byte_at(in_, i))) return std::unexpected(error_at(XmlErrorKind::MalformedReference, pos_));
    ++i;
  }
  if (i == window) return unfinished_markup();
  const std::string_view name = in_.substr(pos_ + 1, i - pos_ - 1);
  if (const auto fault = find_fault(name, false)) return std::unexpected(error_at(fault->kind, pos_ + 1 + fault->at));
  ev.kind = XmlEventKind::Reference;
  // The name is not resolved here. An unknown or empty one still makes an event and is refused
  // when append_xml_reference tries to resolve it.
  ev.name = name;
  ev.offset = offset();
  pos_ = i + 1;
  return Step::Event;
}

XmlResult<XmlReader::Step> XmlReader::scan_markup(XmlEvent& ev) {
  // A single "<" at the end of a chunk does not yet show which kind of markup begins.
  if (in_.size() - pos_ < 2)
    return finished_ ? std::unexpected(error_at(XmlErrorKind::Truncated, pos_)) : XmlResult<Step>(Step::NeedInput);
  switch (in_[pos_ + 1]) {
    case '/': return scan_end_tag(ev);
    case '?': return scan_instruction(ev);
    case '!': return scan_bang(ev);
    default: return scan_start_tag(ev);
  }
}

XmlResult<XmlReader::Step> XmlReader::scan_bang(XmlEvent& ev) {
  // Nine bytes, the length of the two longest openers, are enough to decide.
  const std::string_view head = in_.substr(pos_, kCDataOpen.size());
  bool could_be = false;
  for (const std::string_view opener : {kCommentOpen, kCDataOpen, kDoctypeOpen}) {
    if (head.starts_with(opener)) {
      if (opener == kCommentOpen) return scan_comment(ev);
      ev.offset = offset();
      if (opener == kDoctypeOpen) {
        // Never read: its presence is all a caller needs, and it may hide entity declarations.
        ev.kind = XmlEventKind::Doctype;
        // next() stores the forbidden error with this event, so the rest of the declaration is not
        // taken for text.
        pos_ += opener.size();
        return Step::Event;
      }
      in_cdata_ = true;
      cdata_reported_ = false;
      cdata_offset_ = offset();
      // Only the opener is consumed; scan_cdata reads the content from the next step on.
      pos_ += opener.size();
      return Step::Again;
    }
    // A chunk ending in "<!D" may still become a document type declaration and waits for more,
    // while "<!E" fits no opener and fails at once.
    if (head.size() < opener.size() && opener.starts_with(head)) could_be = true;
  }
  if (!could_be) return std::unexpected(error_at(XmlErrorKind::MalformedMarkup, pos_));
  return finished_ ? std::unexpected(error_at(XmlErrorKind::Truncated, pos_)) : XmlResult<Step>(Step::NeedInput);
}

XmlResult<XmlReader::Step> XmlReader::scan_comment(XmlEvent& ev) {
  const std::size_t window = markup_window_end();
  const std::size_t content = pos_ + kCommentOpen.size();
  // The search starts behind the opener, so the dashes of the opener cannot double as those of the
  // close.
  const std::size_t close = in_.substr(0, window).find("-->", content);
  if (close == std::string_view::npos) return unfinished_markup();
  const std::string_view text = in_.substr(content, close - content);
  if (const auto fault = find_fault(text, false)) return std::unexpected(error_at(fault->kind, content + fault->at));
  ev.kind = XmlEventKind::Comment;
  ev.text = text;
  ev.offset = offset();
  pos_ = close + 3;
  return Step::Event;
}

XmlResult<XmlReader::Step> XmlReader::scan_instruction(XmlEvent& ev) {
  const std::size_t window = markup_window_end();
  const std::size_t body_start = pos_ + kInstructionOpenBytes;
  const std::size_t close = in_.substr(0, window).find("?>", body_start);
  if (close == std::string_view::npos) return unfinished_markup();
  // The fault check on this body has to come before name_length, which expects valid UTF-8.
  const std::string_view body = in_.substr(body_start, close - body_start);
  if (const auto fault = find_fault(body, false)) return std::unexpected(error_at(fault->kind, body_start + fault->at));
  const std::size_t target_length = name_length(body);
  const std::string_view target = body.substr(0, target_length);
  const std::string_view rest = body.substr(target_length);
  if (target.empty() || (!rest.empty() && !is_space(byte_at(rest, 0))))
    return std::unexpected(error_at(XmlErrorKind::MalformedProcessingInstruction, pos_));
  const std::string_view data = rest.substr(skip_space(rest, 0));
  ev.offset = offset();
  // name_length takes the hyphen along, so "xml-stylesheet" is a different target and stays an
  // ordinary instruction.
  if (equals_ascii_ignoring_case(target, "xml")) {
    // Other spellings such as "XML" are refused outright, and so is a declaration with even one
    // space before it.
    if (target != "xml" || ev.offset != declaration_offset_)
      return std::unexpected(error_at(XmlErrorKind::MisplacedDeclaration, pos_));
    // Gets `rest` with its leading white space, not `data`, because the attribute cursor wants a
    // space before the first name.
    if (!valid_declaration(rest)) return std::unexpected(error_at(XmlErrorKind::MalformedDeclaration, pos_));
    ev.kind = XmlEventKind::Declaration;
    ev.text = data;
  } else {
    ev.kind = XmlEventKind::ProcessingInstruction;
    ev.name = target;
    ev.text = data;
  }
  pos_ = close + 2;
  return Step::Event;
}

XmlResult<XmlReader::Step> XmlReader::scan_start_tag(XmlEvent& ev) {
  const std::size_t window = markup_window_end();
  std::size_t close = pos_ + 1;
  // Holds the quote that is open, so a ">" inside a value does not end the tag and an apostrophe
  // inside double quotes does not close them. A "<" inside a value passes this loop and is refused
  // by the attribute walk.
  char quote = 0;
  for (; close < window; ++close) {
    const char c = in_[close];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    } else if (c == '<') {
      return std::unexpected(error_at(XmlErrorKind::MalformedTag, close));
    }
  }
  if (close == window) return unfinished_markup();
  const std::size_t body_start = pos_ + 1;
  const std::string_view body = in_.substr(body_start, close - body_start);
  if (const auto fault = find_fault(body, false)) return std::unexpected(error_at(fault->kind, body_start + fault->at));
  const std::size_t length = name_length(body);
  if (length == 0) return std::unexpected(error_at(XmlErrorKind::MalformedTag, pos_));
  const std::string_view name = body.substr(0, length);
  std::string_view attributes = body.substr(length);
  // Only a slash directly before the ">" counts. In a tag ending in a quoted "x/" the last byte is
  // the quote, so the element stays open.
  const bool empty = !attributes.empty() && attributes.back() == '/';
  if (empty) attributes.remove_suffix(1);
  if (!attributes.empty() && !is_space(byte_at(attributes, 0)))
    return std::unexpected(error_at(XmlErrorKind::MalformedTag, pos_));

  if (phase_ == Phase::Epilog) return std::unexpected(error_at(XmlErrorKind::SecondRoot, pos_));
  // The level this element will have, 1 for the root. Its declarations are recorded under it
  // before the name is resolved, since they apply to the element's own name too.
  const std::size_t level = open_starts_.size() + 1;
  if (namespaces_) {
    // Most tags of a worksheet (its rows, say) carry plain attributes only: they declare no
    // namespace and pass the checks made now, so their walk waits for a lookup.
    const bool plain =
        options_.attribute_check == XmlAttributeCheck::OnLookup && is_plain_attribute_area(attributes);
    if (!plain) {
      if (auto read = read_attributes(attributes, level); !read) return std::unexpected(read.error());
    }
  } else if (options_.attribute_check == XmlAttributeCheck::Eager) {
    XmlAttributeCursor cursor(attributes, true);
    for (;;) {
      auto attribute = cursor.next();
      if (!attribute) return std::unexpected(error_at(attribute.error(), pos_));
      if (!*attribute) break;
    }
  }
  Resolved resolved;
  if (namespaces_) {
    LEDGROVE_TRY_ASSIGN(auto found, resolve_element(name));
    resolved = found;
    if (auto form = check_form(resolved); !form) return std::unexpected(form.error());
  }
  // An empty element opens nothing and passes even at the limit. The test comes after the syntax
  // and namespace checks, so a tag that breaks those reports that error instead.
  if (!empty && open_starts_.size() >= options_.max_depth)
    return std::unexpected(error_at(XmlErrorKind::DepthLimit, pos_));

  ev.kind = empty ? XmlEventKind::EmptyElement : XmlEventKind::StartTag;
  ev.name = name;
  ev.attributes = attributes;
  ev.namespace_state = resolved.state;
  ev.namespace_uri = resolved.uri;
  ev.offset = offset();
  if (empty) {
    // A document whose root is a single empty element goes from the prolog straight to the epilog.
    if (phase_ == Phase::Prolog) phase_ = Phase::Epilog;
  } else {
    // The open names stand end to end in one string, with the start of each kept aside:
    // "worksheet" and "sheetData" give "worksheetsheetData" with starts 0 and 9. They are copied
    // because feed() drops the input they came from.
    open_starts_.push_back(open_names_.size());
    open_names_.append(name);
    phase_ = Phase::InRoot;
  }
  pos_ = close + 1;
  return Step::Event;
}

XmlResult<XmlReader::Step> XmlReader::scan_end_tag(XmlEvent& ev) {
  const std::size_t window = markup_window_end();
  const std::size_t body_start = pos_ + kEndTagOpenBytes;
  std::size_t close = body_start;
  // End tags have no attributes, so quotes mean nothing here and the first ">" ends the tag.
  for (; close < window; ++close) {
    if (in_[close] == '>') break;
    if (in_[close] == '<') return std::unexpected(error_at(XmlErrorKind::MalformedTag, close));
  }
  if (close == window) return unfinished_markup();
  const std::string_view body = in_.substr(body_start, close - body_start);
  if (const auto fault = find_fault(body, false)) return std::unexpected(error_at(fault->kind, body_start + fault->at));
  const std::size_t length = name_length(body);
  if (length == 0 || !all_space(body.substr(length)))
    return std::unexpected(error_at(XmlErrorKind::MalformedTag, pos_));
  const std::string_view name = body.substr(0, length);
  if (open_starts_.empty()) return std::unexpected(error_at(XmlErrorKind::UnexpectedEndTag, pos_));
  // The tail from the last start is the innermost open name. The comparison includes the prefix,
  // so "x:row" cannot be closed by "row".
  if (name != std::string_view(open_names_).substr(open_starts_.back()))
    return std::unexpected(error_at(XmlErrorKind::MismatchedEndTag, pos_));
  Resolved resolved;
  if (namespaces_) {
    // The same declarations as for the start tag are in scope, so this cannot fail unless
    // the start tag did; checked anyway so that every tag passes the rule.
    LEDGROVE_TRY_ASSIGN(auto found, resolve_element(name));
    resolved = found;
    if (auto form = check_form(resolved); !form) return std::unexpected(form.error());
  }
  ev.kind = XmlEventKind::EndTag;
  ev.name = name;
  ev.namespace_state = resolved.state;
  ev.namespace_uri = resolved.uri;
  ev.offset = offset();
  // Cut the names first: the start is read from the entry that the next line removes. The
  // element's bindings stay until the next call of next().
  open_names_.resize(open_starts_.back());
  open_starts_.pop_back();
  if (open_starts_.empty()) phase_ = Phase::Epilog;
  pos_ = close + 1;
  return Step::Event;
}

// Checks every attribute's syntax (and, when asked, their uniqueness) and records the
// namespace declarations of the element at `level`.
XmlStatus XmlReader::read_attributes(std::string_view attributes, std::size_t level) {
  const bool check_all = options_.attribute_check == XmlAttributeCheck::Eager;
  XmlAttributeCursor cursor(attributes, check_all);
  // Bindings from here on belong to this element, so a prefix may be declared again inside an
  // outer element but not twice in one tag.
  const std::size_t first_binding = bindings_.size();
  auto fail = [&](XmlErrorKind kind) {
    // A failed tag leaves no bindings of its own behind.
    bindings_.resize(first_binding);
    return std::unexpected(error_at(kind, pos_));
  };
  for (;;) {
    auto attribute = cursor.next();
    if (!attribute) return fail(attribute.error());
    if (!*attribute) break;
    const std::string_view attr_name = (*attribute)->name;
    std::string_view prefix;
    if (attr_name == "xmlns") {
      prefix = {};
    } else if (attr_name.starts_with("xmlns:")) {
      prefix = attr_name.substr(6);
      // Refuses "xmlns:" with nothing after it, a second colon as in "xmlns:a:b", and a
      // declaration of "xmlns" itself.
      if (prefix.empty() || prefix.find(':') != std::string_view::npos || prefix == "xmlns")
        return fail(XmlErrorKind::MalformedNamespace);
    } else {
      continue;
    }
    for (std::size_t k = first_binding; k < bindings_.size(); ++k)
      if (bindings_[k].prefix == prefix) return fail(XmlErrorKind::DuplicateAttribute);
    std::string uri;
    if (!unescape_xml_value((*attribute)->raw_value, uri)) return fail(XmlErrorKind::MalformedNamespace);
    const bool is_xml_prefix = prefix == "xml";
    // The prefix "xml" and its namespace belong together: either both appear or neither does. The
    // namespace of "xmlns" cannot be bound by any declaration.
    if (is_xml_prefix != (uri == kXmlNamespace) || uri == kXmlnsNamespace)
      return fail(XmlErrorKind::MalformedNamespace);
    // An empty value is allowed for the default namespace only, where it takes the outer default
    // away.
    if (!prefix.empty() && uri.empty()) return fail(XmlErrorKind::MalformedNamespace);
    // Prefix and value are owned copies, since the binding outlives the tag and fed input may be
    // dropped meanwhile.
    bindings_.push_back(Binding{std::string(prefix), std::move(uri), level});
  }
  return {};
}

XmlResult<XmlReader::Resolved> XmlReader::resolve_element(std::string_view name) const {
  const std::size_t colon = name.find(':');
  const std::string_view prefix = colon == std::string_view::npos ? std::string_view{} : name.substr(0, colon);
  if (colon != std::string_view::npos) {
    // A colon with nothing before it is a prefix no declaration can bind.
    if (prefix.empty()) return Resolved{XmlNamespaceState::UnboundPrefix, {}};
    if (prefix == "xmlns") return std::unexpected(error_at(XmlErrorKind::MalformedNamespace, pos_));
    if (prefix == "xml") return Resolved{XmlNamespaceState::Bound, kXmlNamespace};
  }
  // From newest to oldest, so the innermost declaration of a prefix wins.
  for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
    if (it->prefix != prefix) continue;
    // An empty default ends the search here; going on would find the outer default that it takes
    // away.
    if (it->uri.empty()) return Resolved{XmlNamespaceState::None, {}};
    // The view points into bindings_ and holds only until the binding is released.
    return Resolved{XmlNamespaceState::Bound, it->uri};
  }
  return Resolved{colon == std::string_view::npos ? XmlNamespaceState::None : XmlNamespaceState::UnboundPrefix, {}};
}

XmlStatus XmlReader::check_form(const Resolved& resolved) {
  // Without a required namespace there is no rule, and form_ stays undecided.
  if (options_.required_namespace.empty()) return {};
  Form form = Form::Undecided;
  if (resolved.state == XmlNamespaceState::Bound && resolved.uri == options_.required_namespace) {
    form = Form::Main;
  } else if (resolved.state == XmlNamespaceState::None) {
    // Names in no namespace are accepted too, provided the whole document keeps to that form.
    form = Form::Bare;
  } else {
    return std::unexpected(error_at(XmlErrorKind::UnsupportedNamespace, pos_));
  }
  // The first element settles the form and later ones must match it. Under a root in the main
  // namespace, a child that declares an empty default counts as bare and is refused.
  if (form_ == Form::Undecided) form_ = form;
  if (form != form_) return std::unexpected(error_at(XmlErrorKind::UnsupportedNamespace, pos_));
  return {};
}

// --- Attributes -----------------------------------------------------------------------------

XmlAttributeCursor::XmlAttributeCursor(std::string_view raw_attributes, bool check_duplicates)
    : raw_(raw_attributes), check_duplicates_(check_duplicates) {}

bool XmlAttributeCursor::seen_before(std::string_view name) {
  if (first_count_ < kLinearDuplicateScan) {
    const auto end = first_names_.begin() + static_cast<std::ptrdiff_t>(first_count_);
    if (std::find(first_names_.begin(), end, name) != end) return true;
    // The names are views into the attribute area, which must stay in place while the cursor is
    // used.
    first_names_[first_count_++] = name;
    return false;
  }
  // Filled once, when the array is full. From then on the set holds the early names as well, so
  // one lookup covers them all.
  if (seen_set_.empty()) seen_set_.insert(first_names_.begin(), first_names_.end());
  return !seen_set_.insert(name).second;
}

std::expected<std::optional<XmlAttribute>, XmlErrorKind> XmlAttributeCursor::next() {
  const std::size_t gap_start = pos_;
  pos_ = skip_space(raw_, pos_);
  // Comes before the gap test, so an area that ends right after a value, or in white space, ends
  // the walk without an error.
  if (pos_ == raw_.size()) return std::nullopt;
  if (pos_ == gap_start) return std::unexpected(XmlErrorKind::MalformedAttribute);  // no white space before it
  const std::size_t length = name_length(raw_.substr(pos_));
  if (length == 0) return std::unexpected(XmlErrorKind::MalformedAttribute);
  const std::string_view name = raw_.substr(pos_, length);
  pos_ = skip_space(raw_, pos_ + length);
  if (pos_ == raw_.size() || raw_[pos_] != '=') return std::unexpected(XmlErrorKind::MalformedAttribute);
  pos_ = skip_space(raw_, pos_ + 1);
  if (pos_ == raw_.size() || (raw_[pos_] != '"' && raw_[pos_] != '\''))
    return std::unexpected(XmlErrorKind::MalformedAttribute);
  // Looks for the same quote that opened the value, so the other kind may stand inside it.
  const std::size_t close = raw_.find(raw_[pos_], pos_ + 1);
  if (close == std::string_view::npos) return std::unexpected(XmlErrorKind::MalformedAttribute);
  const std::string_view value = raw_.substr(pos_ + 1, close - pos_ - 1);
  if (value.find('<') != std::string_view::npos) return std::unexpected(XmlErrorKind::MalformedAttribute);
  pos_ = close + 1;
  // Names are compared as written, prefix included. The value given out is still escaped;
  // unescape_xml_value decodes it.
  if (check_duplicates_ && seen_before(name)) return std::unexpected(XmlErrorKind::DuplicateAttribute);
  return XmlAttribute{name, value};
}

std::expected<std::optional<std::string_view>, XmlErrorKind> find_xml_attribute(std::string_view raw_attributes,
                                                                                std::string_view name) {
  XmlAttributeCursor cursor(raw_attributes, true);
  for (;;) {
    LEDGROVE_TRY_ASSIGN(auto attribute, cursor.next());
    if (!attribute) return std::nullopt;
    // The walk ends at the match, so what follows in the tag is not looked at.
    if (attribute->name == name) return attribute->raw_value;
  }
}

std::expected<void, XmlErrorKind> unescape_xml_value(std::string_view raw, std::string& out) {
  const std::size_t before = out.size();
  if (!decode_escaped(raw, &out)) {
    // Takes back whatever was appended before the fault, so `out` is unchanged on failure.
    out.resize(before);
    return std::unexpected(XmlErrorKind::UndecodableValue);
  }
  return {};
}

// --- Text appenders -------------------------------------------------------------------------

std::optional<char32_t> resolve_xml_reference(std::string_view name) noexcept {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "amp") return U'&';
  if (name == "apos") return U'\'';
  if (name == "quot") return U'"';
  if (!name.starts_with('#')) return std::nullopt;
  // Only a lower-case "x" marks hexadecimal: "#x41" is 65, the letter A, while "#X41" fails the
  // digit test.
  const bool hex = name.size() >= 2 && name[1] == 'x';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  // from_chars alone would accept a leading "-" for no type here, but checking every digit
  // first keeps signs, spaces and prefixes out whatever the library does.
  for (const char c : digits) {
    const bool ok = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!ok) return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
  // Digits too large for 32 bits, such as "#4294967296", end here with an error and do not wrap.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  const char32_t code = value;
  if (!is_xml_char(code)) return std::nullopt;
  return code;
}

XmlStep append_xml_text(std::string& buffer, std::string_view raw, const XmlTextBudget& budget) {
  // A first pass only measures. The limit thus counts decoded bytes, so "&amp;" counts as one, and
  // text that is refused leaves the buffer untouched.
  const auto length = decode_escaped(raw, nullptr);
  if (!length) return std::unexpected(XmlAppendFailure::UndecodableText);
  if (!fits(buffer.size(), *length, budget.max_cell_text_bytes))
    return std::unexpected(XmlAppendFailure::CellTextLimit);
  // The poll comes after the limit test, so text that is too long reports the limit even when a
  // stop is pending.
  if (const auto stop = poll_budget(budget)) return std::unexpected(*stop);
  if (raw.find('&') == std::string_view::npos) {
    buffer.append(raw);  // nothing to resolve
  } else {
    (void)decode_escaped(raw, &buffer);
  }
  return {};
}

// Meant for runs the plain paths have accepted. Nothing is checked or decoded, so an "&" passed in
// would be appended as it stands.
XmlStep append_plain_xml_text(std::string& buffer, std::string_view raw, const XmlTextBudget& budget) {
  // Such a run decodes to itself, so the steps of append_xml_text after the decoding are all
  // that is left.
  if (!fits(buffer.size(), raw.size(), budget.max_cell_text_bytes))
    return std::unexpected(XmlAppendFailure::CellTextLimit);
  if (const auto stop = poll_budget(budget)) return std::unexpected(*stop);
  buffer.append(raw);
  return {};
}

XmlStep append_xml_reference(std::string& buffer, std::string_view name, const XmlTextBudget& budget) {
  const auto code = resolve_xml_reference(name);
  // Names other than the five predefined ones end here, since no declared entities exist for this
  // reader.
  if (!code) return std::unexpected(XmlAppendFailure::ForbiddenReference);
  std::array<char, 4> bytes{};
  const std::size_t n = encode_utf8(*code, bytes);
  // The limit counts the encoded bytes: a reference to U+20AC adds three, however long it was
  // written.
  if (!fits(buffer.size(), n, budget.max_cell_text_bytes)) return std::unexpected(XmlAppendFailure::CellTextLimit);
  if (const auto stop = poll_budget(budget)) return std::unexpected(*stop);
  buffer.append(bytes.data(), n);
  return {};
}

}  // namespace ledgrove::engine
