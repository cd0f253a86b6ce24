/*
 * Checks the XML pull reader, its attribute cursor and lookup, and its text appenders with tables
 * of rows, seeded random inputs and slower reference code. Most reader tests go through
 * read_whole, which drives one reader over a complete document, or read_in_pieces, which answers
 * NeedInput with feed and, once the pieces run out, with finish; Recorder turns the events into an
 * Outcome, and expect_same_end compares two of them. The later tests hold the plain paths (a cell
 * or a shared string taken in one call) to the events, offsets and depths that next() gives for
 * the same document. The random engines have fixed seeds, so an added or removed draw shifts the
 * inputs that come after it.
 */
#include "import/xml_reader.hpp"

#include <gtest/gtest.h>

#include "ledgrove/contracts/utf8.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ledgrove::engine {
namespace {

using namespace std::string_literals;

// A std::string, so that it joins with literals by +. It must stay above kRichDocument, whose
// initializer uses it: namespace-scope objects in one source are initialized in the order they are
// defined.
const std::string kMain(kSpreadsheetMainNamespace);

// What a reader reported for one document: the events as short texts (adjacent text pieces,
// and adjacent CDATA pieces, joined, since a reader fed in chunks may split them) and the
// error it ended with, if any.
struct Outcome {
  // A text entry has the form T[...] and a CDATA entry C[...]; Recorder joins later pieces by
  // writing in front of that closing bracket, so the bracket has to stay the last character.
  std::vector<std::string> events;
  std::optional<XmlError> error;
  // Compares the events and the error together. That is too strict for a failing document read in
  // pieces, which is why expect_same_end compares just the errors there.
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Folds presence, kind and offset into one string, so one EXPECT_EQ checks all three and a failure
// prints them readably. It also takes an empty optional, so callers need not test for an error
// first.
std::string error_text(const std::optional<XmlError>& error) {
  if (!error) return "none";
  return std::string(to_text(error->kind)) + "@" + std::to_string(error->offset);
}

// GoogleTest finds this by argument-dependent lookup when it prints a failed comparison, so it has
// to stay in the same namespace as Outcome.
void PrintTo(const Outcome& outcome, std::ostream* os) {
  for (const auto& e : outcome.events) *os << e << " | ";
  *os << "error " << error_text(outcome.error);
}

// Collects the events of one read. Use a new one for each reader, since nothing resets it. It
// copies the event's views into strings at once, so the outcome does not depend on how long the
// reader keeps its buffer.
class Recorder {
 public:
  // false once the reader has ended, one way or the other.
  bool take(const XmlResult<XmlEvent>& result) {
    // The events recorded before the fault stay in the outcome; the error is set beside them and
    // no entry is added for it.
    if (!result) {
      outcome_.error = result.error();
      return false;
    }
    const XmlEvent& ev = *result;
    // The attribute area begins with the white space that follows the name, so name and area are
    // joined with nothing in between and the tag reads as written, as in "<a  b = ...".
    const std::string attrs(ev.attributes);
    switch (ev.kind) {
      case XmlEventKind::StartTag: add("<" + std::string(ev.name) + attrs + ">"); break;
      case XmlEventKind::EmptyElement: add("<" + std::string(ev.name) + attrs + "/>"); break;
      case XmlEventKind::EndTag: add("</" + std::string(ev.name) + ">"); break;
      // Text and CDATA carry different tags, so a text next to a CDATA section starts a new entry,
      // while two CDATA sections side by side become one.
      case XmlEventKind::Text: add_piece("T[", ev.text); break;
      case XmlEventKind::CData: add_piece("C[", ev.text); break;
      // The name may be empty: the input "&;" is recorded as "&;".
      case XmlEventKind::Reference: add("&" + std::string(ev.name) + ";"); break;
      case XmlEventKind::Comment: add("!--" + std::string(ev.text)); break;
      case XmlEventKind::Declaration: add("?xml " + std::string(ev.text)); break;
      // The space is added even when the instruction has no data, which is why the table below
      // expects "?OFX " with a trailing blank.
      case XmlEventKind::ProcessingInstruction: add("?" + std::string(ev.name) + " " + std::string(ev.text)); break;
      case XmlEventKind::Doctype: add("DOCTYPE"); break;
      // END marks a document read to its end, so such an outcome can be told from one where the
      // driving loop gave up.
      case XmlEventKind::EndOfInput: add("END"); return false;
      // Leaves open_piece_ alone, so text that goes on after more input would still be joined. The
      // two driving functions deal with NeedInput themselves before they call take.
      case XmlEventKind::NeedInput: break;
    }
    return true;
  }
  [[nodiscard]] const Outcome& outcome() const { return outcome_; }

 private:
  void add(std::string s) {
    outcome_.events.push_back(std::move(s));
    // Any entry other than text or CDATA closes the running piece; without this, the text after a
    // tag would be inserted into that tag's entry.
    open_piece_.clear();
  }
  // Joins or starts a piece. With "T[ab]" as the last entry, a further text "cd" makes it
  // "T[abcd]". An empty text still makes an entry, so an empty CDATA section shows as "C[]".
  void add_piece(const std::string& tag, std::string_view text) {
    if (open_piece_ == tag) {
      std::string& last = outcome_.events.back();
      // The position just before the closing bracket. The list cannot be empty here: open_piece_
      // equals a tag only after an entry with that tag was pushed.
      last.insert(last.size() - 1, text);
      return;
    }
    outcome_.events.push_back(tag + std::string(text) + "]");
    open_piece_ = tag;
  }

  Outcome outcome_;
  // The tag of the last entry while it can still grow, "T[" or "C["; empty once another kind of
  // entry follows or before the first one.
  std::string open_piece_;
};

// Generous, so that a reader that loops forever fails the test instead of hanging it.
std::size_t call_budget(std::string_view doc) { return 4 * doc.size() + 64; }

// Drives a reader that was given the complete document, so no feed or finish is needed. `doc` has
// to outlive the call's reader, which works on a view of it.
Outcome read_whole(std::string_view doc, const XmlReaderOptions& options = {}) {
  XmlReader reader(doc, options);
  Recorder recorder;
  for (std::size_t calls = 0;; ++calls) {
    // For an empty document the budget is still 64 calls. ADD_FAILURE is used because the function
    // returns a value, and the ASSERT macros work only in functions returning void.
    if (calls > call_budget(doc)) {
      ADD_FAILURE() << "reader does not finish";
      break;
    }
    auto result = reader.next();
    // Checked before take, which would swallow NeedInput silently and let the loop run on until
    // the budget is spent.
    if (result && result->kind == XmlEventKind::NeedInput) {
      ADD_FAILURE() << "a reader over a whole document asked for input";
      break;
    }
    if (!recorder.take(result)) break;
  }
  return recorder.outcome();
}

// Feeds `doc` cut at `cuts` (ascending offsets), one piece per NeedInput, then finishes.
Outcome read_in_pieces(std::string_view doc, const std::vector<std::size_t>& cuts,
                       const XmlReaderOptions& options = {}) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  // Offsets must ascend and stay within the document. A cut at 0 or at the end gives an empty
  // piece, so feeding nothing is covered too. With cuts 1 and 2, "abc" becomes "a", "b" and "c".
  for (const std::size_t cut : cuts) {
    pieces.push_back(doc.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(doc.substr(from));
  XmlReader reader(options);
  Recorder recorder;
  std::size_t next_piece = 0;
  for (std::size_t calls = 0;; ++calls) {
    // Fed readers need extra calls for NeedInput, hence the doubled budget and two calls per
    // piece. Ten bytes fed singly are allowed 2 * 104 + 2 * 10 = 228 calls.
    if (calls > 2 * call_budget(doc) + 2 * pieces.size()) {
      ADD_FAILURE() << "reader does not finish";
      break;
    }
    auto result = reader.next();
    // The reader starts with no input, so the first piece is fed by this same branch. NeedInput is
    // not passed to the recorder, so the outcome can be compared with that of read_whole.
    if (result && result->kind == XmlEventKind::NeedInput) {
      if (next_piece < pieces.size()) {
        EXPECT_TRUE(reader.feed(pieces[next_piece++]).has_value());
      } else {
        // Tells the reader that nothing more comes. Until then it cannot know whether an
        // unfinished tag is truncated or merely waiting for its next piece.
        reader.finish();
      }
      continue;
    }
    if (!recorder.take(result)) break;
  }
  return recorder.outcome();
}

// Starts at 1, since a cut at 0 would add an empty first piece. An empty document gives no cuts
// and is fed as one empty piece.
Outcome read_byte_by_byte(std::string_view doc, const XmlReaderOptions& options = {}) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < doc.size(); ++i) cuts.push_back(i);
  return read_in_pieces(doc, cuts, options);
}

std::vector<std::string> events(std::initializer_list<std::string> list) { return list; }

// A good document must give the same events however it is cut; a bad one the same error
// (before it, a reader fed in pieces may already have passed on part of the faulty text).
void expect_same_end(const Outcome& pieces, const Outcome& whole) {
  if (whole.error) {
    // Kind and offset must agree, but the events are left out of the comparison. A missing error
    // in `pieces` fails here as well, because it reads "none".
    EXPECT_EQ(error_text(pieces.error), error_text(whole.error));
  } else {
    // Full equality also fails when the reader fed in pieces ends in an error that the whole read
    // did not meet.
    EXPECT_EQ(pieces, whole);
  }
}

// --- Events of good documents ---------------------------------------------------------------

struct EventCase {
  std::string name;
  std::string doc;
  std::vector<std::string> events;
};

// The rows show a reader that passes bytes on undecoded: attribute values keep "&amp;", line ends
// stay as they are, and references come as events of their own. A comment ends at the first "-->",
// so "<!-- a -- b --->" gives the text " a -- b -". When adding rows, mind that a hex escape takes
// in all hex digits after it; the character that follows must not be one.
std::vector<EventCase> event_cases() {
  return {
      {"empty root", "<a/>", events({"<a/>", "END"})},
      {"every kind of event",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
       "<r a=\"1\" b='x&amp;y'>t<![CDATA[<c>&amp;]]>&lt;<!--k--><?pi some data?></r>\n",
       events({"?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"", "T[\n]", "<r a=\"1\" b='x&amp;y'>", "T[t]",
               "C[<c>&amp;]", "&lt;", "!--k", "?pi some data", "</r>", "T[\n]", "END"})},
      {"byte order mark skipped", "\xEF\xBB\xBF<?xml version='1.0'?><a/>",
       events({"?xml version='1.0'", "<a/>", "END"})},
      {"text kept byte for byte", "<a> x\r\n\ty </a>", events({"<a>", "T[ x\r\n\ty ]", "</a>", "END"})},
      {"references are events, whatever their name", "<a>1&nbsp;&#+65;&#;&;2</a>",
       events({"<a>", "T[1]", "&nbsp;", "&#+65;", "&#;", "&;", "T[2]", "</a>", "END"})},
      {"references and CDATA outside the root are reported", "&amp;<a/><![CDATA[ ]]>&#65;",
       events({"&amp;", "<a/>", "C[ ]", "&#65;", "END"})},
      {"attribute area raw, white space included", "<a  b = \"1&amp;2\"\tc='>' ></a>",
       events({"<a  b = \"1&amp;2\"\tc='>' >", "</a>", "END"})},
      {"empty CDATA section", "<a><![CDATA[]]></a>", events({"<a>", "C[]", "</a>", "END"})},
      {"markup characters allowed in text", "<a>a>b]]c]</a>", events({"<a>", "T[a>b]]c]]", "</a>", "END"})},
      {"non-ASCII names and text", "<a\xC3\xA7\xC3\xA3o>\xE2\x82\xAC\xF0\x9F\x98\x80</a\xC3\xA7\xC3\xA3o>",
       events({"<a\xC3\xA7\xC3\xA3o>", "T[\xE2\x82\xAC\xF0\x9F\x98\x80]", "</a\xC3\xA7\xC3\xA3o>", "END"})},
      {"white space in end tag and empty tag", "<a ><b /></a\n>", events({"<a >", "<b />", "</a>", "END"})},
      {"prefixed names kept as written", "<x:a xmlns:x='u'><x:b/></x:a>",
       events({"<x:a xmlns:x='u'>", "<x:b/>", "</x:a>", "END"})},
      {"comments are not checked for double hyphens", "<a><!-- a -- b ---></a>",
       events({"<a>", "!-- a -- b -", "</a>", "END"})},
      {"instruction before the root, no data", "<?OFX?><OFX/>", events({"?OFX ", "<OFX/>", "END"})},
      {"comment and white space after the root", "<a/> <!--x-->\n", events({"<a/>", "T[ ]", "!--x", "T[\n]", "END"})},
  };
}

TEST(XmlReader, ReportsEventsOfGoodDocuments) {
  for (const auto& row : event_cases()) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = read_whole(row.doc);
    // Events and error are both checked with EXPECT, so one failing row shows both, and the
    // remaining rows still run.
    EXPECT_EQ(outcome.events, row.events);
    EXPECT_EQ(error_text(outcome.error), "none");
  }
}

// --- Errors of bad documents ----------------------------------------------------------------

struct ErrorCase {
  std::string doc;
  XmlErrorKind kind;
  // Counted in bytes from the start of the document. Faults of markup point at its "<" or "&",
  // faults of a character at that character.
  std::uint64_t offset;
};

TEST(XmlReader, RefusesMalformedDocumentsWithOneKind) {
  using K = XmlErrorKind;
  // "<a b='1' b='2'/>" fails at 0, where the tag starts, although the repeated name stands at 9;
  // "<a>x]]>y</a>" fails at 4, the first bracket. Elements still open and a missing root are
  // reported at the end of the input: 10 for "<a><b></b>", 2 for a blank and a line feed. "<a
  // <b/>" is reported at 3, the second "<", not at the tag it interrupts.
  const std::vector<ErrorCase> rows = {
      {"", K::NoRoot, 0},
      {" \n", K::NoRoot, 2},
      {"<a>", K::UnclosedElement, 3},
      {"<a><b></b>", K::UnclosedElement, 10},
      {"<a></b>", K::MismatchedEndTag, 3},
      {"<x:a></a>", K::MismatchedEndTag, 5},
      {"</a>", K::UnexpectedEndTag, 0},
      {"<a/></a>", K::UnexpectedEndTag, 4},
      {"<a/><b/>", K::SecondRoot, 4},
      {"<a></a><b></b>", K::SecondRoot, 7},
      {"x<a/>", K::TextOutsideRoot, 0},
      {"<a/> \xC2\xA0", K::TextOutsideRoot, 5},
      {"<a b='1' b='2'/>", K::DuplicateAttribute, 0},
      {"<a b/>", K::MalformedAttribute, 0},
      {"<a b='1'c='2'/>", K::MalformedAttribute, 0},
      {"<a b='<'/>", K::MalformedAttribute, 0},
      {"<a b=1/>", K::MalformedAttribute, 0},
      {"<a>&</a>", K::MalformedReference, 3},
      {"<a>& b;</a>", K::MalformedReference, 3},
      {"<a>&amp</a>", K::MalformedReference, 3},
      {"<a>x]]>y</a>", K::CDataEndInText, 4},
      {"<a>\x01</a>", K::InvalidCharacter, 3},
      {"<a>\xEF\xBF\xBE</a>", K::InvalidCharacter, 3},
      {"<a>\xC3</a>", K::InvalidUtf8, 3},
      {"<a>\xC0\xAF</a>", K::InvalidUtf8, 3},
      {"<a>\xED\xA0\x80</a>", K::InvalidUtf8, 3},
      {"<a>\xF4\x90\x80\x80</a>", K::InvalidUtf8, 3},
      {"<a\x01/>", K::InvalidCharacter, 2},
      {"<a><![CDATA[\x02]]></a>", K::InvalidCharacter, 12},
      {"<!DOCTYPE a><a/>", K::DoctypeForbidden, 0},
      {"<a><!DOCTYPE a [<!ENTITY x 'y'>]></a>", K::DoctypeForbidden, 3},
      {"<!doctype a><a/>", K::MalformedMarkup, 0},
      {"<a><!ELEMENT a></a>", K::MalformedMarkup, 3},
      {" <?xml version='1.0'?><a/>", K::MisplacedDeclaration, 1},
      {"<a/><?xml version='1.0'?>", K::MisplacedDeclaration, 4},
      {"<?XML version='1.0'?><a/>", K::MisplacedDeclaration, 0},
      {"<?xml?><a/>", K::MalformedDeclaration, 0},
      {"<?xml encoding='UTF-8'?><a/>", K::MalformedDeclaration, 0},
      {"<?xml version='1.0' standalone='maybe'?><a/>", K::MalformedDeclaration, 0},
      {"<?xml version='1.0' version='1.0'?><a/>", K::MalformedDeclaration, 0},
      {"<?" "?><a/>", K::MalformedProcessingInstruction, 0},
      {"<?pi\x01?><a/>", K::InvalidCharacter, 4},
      {"<a", K::Truncated, 0},
      {"<", K::Truncated, 0},
      {"<a><!-- x", K::Truncated, 3},
      {"<a><![CDATA[x]]", K::Truncated, 3},
      {"<a><![CDA", K::Truncated, 3},
      {"<a>&amp", K::Truncated, 3},
      {"<a b='1>", K::Truncated, 0},
      {"<1a/>", K::MalformedTag, 0},
      {"< a/>", K::MalformedTag, 0},
      {"<a\"b\"/>", K::MalformedTag, 0},
      {"<a <b/>", K::MalformedTag, 3},
      {"<a/ >", K::MalformedTag, 0},
      {"<a></ a>", K::MalformedTag, 3},
      {"<a></a b>", K::MalformedTag, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.doc);
    const Outcome outcome = read_whole(row.doc);
    // A row that gives no error ends the whole test here, so the rows after it are not run.
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(error_text(outcome.error), error_text(XmlError{row.kind, row.offset}));
  }
}

// The doctype comes out as an event first, and only the following call fails, so a caller can see
// that there was one.
TEST(XmlReader, ReportsDoctypeBeforeFailing) {
  XmlReader reader("<!DOCTYPE a SYSTEM 'x'><a/>");
  auto first = reader.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, XmlEventKind::Doctype);
  // Asked twice, to show that the error stays and the reader does not go on to the root element
  // behind the doctype.
  for (int i = 0; i < 2; ++i) {
    auto again = reader.next();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, XmlErrorKind::DoctypeForbidden);
  }
}

// After an error or the end of input, further calls of next() must repeat the same answer. The bad
// document has "<c/>" after the fault, which would come out as an event if the reader moved on.
TEST(XmlReader, ErrorsAndEndLatch) {
  XmlReader bad("<a></b><c/>");
  ASSERT_TRUE(bad.next().has_value());
  for (int i = 0; i < 3; ++i) {
    auto result = bad.next();
    ASSERT_FALSE(result.has_value());
    // The extra parentheses are needed because the macro would otherwise split its arguments at
    // the comma inside the braces.
    EXPECT_EQ(result.error(), (XmlError{XmlErrorKind::MismatchedEndTag, 3}));
  }
  XmlReader good("<a/>");
  ASSERT_TRUE(good.next().has_value());
  for (int i = 0; i < 3; ++i) {
    auto result = good.next();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->kind, XmlEventKind::EndOfInput);
  }
}

// --- Attributes -----------------------------------------------------------------------------

TEST(XmlReader, AttributeCheckOnLookupLeavesTagsToTheLookup) {
  XmlReaderOptions lazy;
  // With this setting a tag is passed on without judging its attributes; the fault comes out when
  // find_xml_attribute or a cursor walks the area.
  lazy.attribute_check = XmlAttributeCheck::OnLookup;
  const std::vector<std::string> docs = {"<a b='1' b='2'/>", "<a b/>", "<a b='1'c='2'/>", "<a b=1/>"};
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(error_text(read_whole(doc, lazy).error), "none");
    // The same text must fail under the default options. Without this, a row that holds no fault
    // at all would pass unnoticed.
    EXPECT_TRUE(read_whole(doc).error.has_value());
  }
}

// One lookup has three possible results: a fault, a walk that ended without the name, or a value.
// `error` is looked at first, and `value` has no meaning when it is set.
struct LookupCase {
  std::string attributes;
  // Matched as written, prefix and letter case included: "id" does not find "r:id", and "A" does
  // not find "a".
  std::string name;
  std::optional<std::string> value;  // nothing: absent
  std::optional<XmlErrorKind> error;
};

// A fault counts only if the walk reaches it. In " a='1' b='2' a='3'" a lookup of "b" stops at the
// second attribute and gives "2"; with " c='4'" added, a lookup of "c" has to pass the second "a"
// and fails as a duplicate.
TEST(XmlAttributes, LookupWalksInOrderAndStopsAtTheFirstMatch) {
  using K = XmlErrorKind;
  std::string many;
  // Forty names, a0 to a39, well past the sixteen kept in place. The repeated a3 at the end spoils
  // a lookup of "zz", which walks that far, but not one of "a30", which stops earlier.
  for (int i = 0; i < 40; ++i) many += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
  const std::vector<LookupCase> rows = {
      {" a='1' b=\"2\"", "b", "2", std::nullopt},
      {" r:id='x' id='y'", "id", "y", std::nullopt},
      {" r:id='x' id='y'", "r:id", "x", std::nullopt},
      {" a = '1&amp;2'", "a", "1&amp;2", std::nullopt},
      {" a=''", "a", "", std::nullopt},
      {" a='1'", "A", std::nullopt, std::nullopt},
      {"", "a", std::nullopt, std::nullopt},
      {" a='1' a='2'", "a", "1", std::nullopt},
      {" a='1' a='2'", "b", std::nullopt, K::DuplicateAttribute},
      {" a='1' b='2' a='3'", "b", "2", std::nullopt},
      {" a='1' b='2' a='3' c='4'", "c", std::nullopt, K::DuplicateAttribute},
      {" a='1'b='2'", "a", "1", std::nullopt},
      {" a='1'b='2'", "b", std::nullopt, K::MalformedAttribute},
      {" a=1", "a", std::nullopt, K::MalformedAttribute},
      {" a='1", "a", std::nullopt, K::MalformedAttribute},
      {" a", "a", std::nullopt, K::MalformedAttribute},
      {" ='1'", "a", std::nullopt, K::MalformedAttribute},
      {" a='<'", "a", std::nullopt, K::MalformedAttribute},
      {many, "a39", "39", std::nullopt},
      {many + " a3='x'", "zz", std::nullopt, K::DuplicateAttribute},
      {many + " a3='x'", "a30", "30", std::nullopt},
  };
  for (const auto& row : rows) {
    // Cut to 40 characters, so the row with forty attributes does not flood the message.
    SCOPED_TRACE(row.attributes.substr(0, 40) + " / " + row.name);
    const auto found = find_xml_attribute(row.attributes, row.name);
    if (row.error) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error(), *row.error);
      continue;
    }
    // The message calls error() only when the assertion has failed, and then there is one.
    ASSERT_TRUE(found.has_value()) << to_text(found.error());
    // Tells an absent attribute from an empty value: " a=''" gives a present, empty text, an empty
    // area gives nothing.
    ASSERT_EQ(found->has_value(), row.value.has_value());
    if (row.value) {
      EXPECT_EQ(std::string(**found), *row.value);
    }
  }
}

// The duplicate rule as a list of every name met so far, then a set past sixteen: the walk
// without the check, cut at the first name met before, with DuplicateAttribute in its place.
std::vector<std::expected<XmlAttribute, XmlErrorKind>> walk_with_reference_duplicates(std::string_view raw) {
  std::vector<std::expected<XmlAttribute, XmlErrorKind>> out;
  // Holds views into `raw`, as does the result, so the string passed in must outlive both.
  std::vector<std::string_view> seen;
  std::unordered_set<std::string_view> seen_set;
  // Returns whether the name came before and remembers it if not. Names are compared as raw text,
  // prefix included.
  auto seen_before = [&](std::string_view name) {
    // The first sixteen distinct names are searched one by one. With seventeen names, n0 to n15
    // land in the list; n16 finds it full and goes to the set.
    if (seen.size() < 16) {
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) return true;
      seen.push_back(name);
      return false;
    }
    // Runs just once: after this the set holds sixteen names and is not empty again. Leaving it
    // out would miss a repeat of an early name.
    if (seen_set.empty()) seen_set.insert(seen.begin(), seen.end());
    // insert reports false in `second` when the name was already there, so search and insertion
    // are one step.
    return !seen_set.insert(name).second;
  };
  // The second argument switches the cursor's own duplicate check off, so the duplicates found
  // here come from seen_before alone.
  XmlAttributeCursor cursor(raw, false);
  for (;;) {
    auto next = cursor.next();
    if (!next) {
      out.push_back(std::unexpected(next.error()));
      return out;
    }
    if (!*next) return out;
    // The repeated attribute itself is not added; the error takes its place and ends the list,
    // just as the checking cursor must end.
    if (seen_before((*next)->name)) {
      out.push_back(std::unexpected(XmlErrorKind::DuplicateAttribute));
      return out;
    }
    out.push_back(**next);
  }
}

// The walk under test: the cursor finds duplicates itself. Like the reference, it puts a fault
// last and stops, so the two lists can be compared entry by entry.
std::vector<std::expected<XmlAttribute, XmlErrorKind>> walk_checked(std::string_view raw) {
  std::vector<std::expected<XmlAttribute, XmlErrorKind>> out;
  XmlAttributeCursor cursor(raw, true);
  for (;;) {
    auto next = cursor.next();
    if (!next) {
      out.push_back(std::unexpected(next.error()));
      return out;
    }
    if (!*next) return out;
    out.push_back(**next);
  }
}

TEST(XmlAttributes, DuplicatesAreFoundAsByEveryNameSeenSoFar) {
  std::vector<std::string> inputs = {"", " a=\"1\"", " a=\"1\" a=\"2\"", " a=\"1\" b='2' a=\"3\"", " a=\"1\"b=\"2\""};
  // Long lists around the sixteen names kept in place, with the repeat before, at and after it.
  for (int count : {15, 16, 17, 40}) {
    // -1 adds no repeat. A position at or past `count` adds a new name rather than a repeat: 15
    // attributes and position 15 give sixteen distinct names, 16 attributes and position 15 repeat
    // the sixteenth.
    for (int repeat_at : {-1, 0, 1, 15, 16, 17, 39}) {
      std::string raw;
      for (int i = 0; i < count; ++i) raw += " n" + std::to_string(i) + "=\"v\"";
      if (repeat_at >= 0) raw += " n" + std::to_string(repeat_at) + "=\"again\"";
      inputs.push_back(raw);
    }
  }
  // Seeded lists over a few names, so that repeats fall anywhere, now and then malformed.
  std::uint32_t x = 77;
  // A linear congruential generator that relies on unsigned arithmetic wrapping at 32 bits. The
  // lowest eight bits are dropped because they repeat after short periods. `bound` must not be 0,
  // and the result lies between 0 and bound - 1.
  auto draw = [&x](std::uint32_t bound) {
    x = x * 1103515245u + 12345u;
    return (x >> 8) % bound;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string raw;
    // From 1 to 40 possible names for 0 to 44 attributes: few names make early repeats likely,
    // many names let lists grow past sixteen without one.
    const std::uint32_t names = 1 + draw(40);
    const std::uint32_t count = draw(45);
    for (std::uint32_t i = 0; i < count; ++i) {
      raw += " p" + std::to_string(draw(names)) + "=" + (draw(2) ? "\"x\"" : "'y'");
    }
    // About one list in ten gets a stray character. The test for an empty list has to come before
    // the position is drawn, since a bound of 0 would divide by zero. An "=" that lands inside a
    // quoted value does no harm, so not all of these lists are malformed.
    if (draw(10) == 0 && !raw.empty()) raw.insert(draw(static_cast<std::uint32_t>(raw.size())), draw(2) ? "<" : "=");
    inputs.push_back(raw);
  }
  for (const std::string& raw : inputs) {
    SCOPED_TRACE(raw);
    const auto expected = walk_with_reference_duplicates(raw);
    const auto got = walk_checked(raw);
    // Checked first, because the loop indexes both lists by the size of one.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].has_value(), expected[i].has_value()) << i;
      if (got[i]) {
        EXPECT_EQ(got[i]->name, expected[i]->name);
        EXPECT_EQ(got[i]->raw_value, expected[i]->raw_value);
      } else {
        EXPECT_EQ(got[i].error(), expected[i].error());
      }
    }
  }
}

// The plain areas a reader leaves unwalked until a lookup against the walk it skips: every area
// taken as plain walks to its end without a fault and declares no namespace, on generated areas
// of plain and other names, quotes, spacing and values.
TEST(XmlAttributes, APlainAreaWalksCleanAndDeclaresNothing) {
  // "xmlnsx" only resembles a declaration, while "xmlns" and "xmlns:x" are real ones; the empty
  // name makes an area malformed.
  static const std::vector<std::string> names = {"r", "spans", "t", "xmlns", "xmlnsx", "xmlns:x", "x:y", "A", "a1", ""};
  static const std::vector<std::string> values = {"1", "1:4", "", "v>w", "a]b", "&amp;", "<", "\t", "\xC3\xA9", "'"};
  // A single blank stands three times among six, so about half of the joins are the ordinary one.
  // The empty join puts an attribute right behind the closing quote of the one before.
  static const std::vector<std::string> joins = {" ", " ", " ", "  ", "\t", ""};
  std::mt19937 random(20261216);
  // Gives an index from 0 to n - 1, so n must be at least 1.
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  std::size_t plain = 0;
  std::size_t other = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string area;
    // Zero to four attributes, so the empty area is among the inputs.
    for (std::size_t k = pick(5); k > 0; --k) {
      const char quote = pick(8) == 0 ? '\'' : '"';
      area += joins[pick(joins.size())] + names[pick(names.size())] + (pick(10) == 0 ? " =" : "=") + quote +
              values[pick(values.size())] + quote;
    }
    // The claim goes one way: a plain area must walk to its end without a fault. An area refused
    // as plain may still be well formed, so it is only counted.
    if (!is_plain_attribute_area(area)) {
      ++other;
      continue;
    }
    ++plain;
    // The duplicate check is off, so a plain area that holds the same name twice passes here;
    // finding that is left to a checking walk.
    XmlAttributeCursor cursor(area, false);
    for (;;) {
      auto attribute = cursor.next();
      ASSERT_TRUE(attribute.has_value()) << area;
      if (!*attribute) break;
      EXPECT_NE((*attribute)->name, "xmlns") << area;
      // The colon matters: "xmlnsx" declares nothing and is allowed in a plain area.
      EXPECT_FALSE((*attribute)->name.starts_with("xmlns:")) << area;
    }
  }
  // Both floors keep the test from passing emptily, as it would if the function took no area, or
  // took them all.
  EXPECT_GT(plain, 2000u);
  EXPECT_GT(other, 2000u);
}

// A numeric reference becomes UTF-8: "&#x41;" and "&#65;" both give "A", and "&#xe9;" gives the
// two bytes C3 A9. Names other than the five predefined ones, a signed number and the code 0 are
// refused.
TEST(XmlAttributes, UnescapesValues) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"1&amp;2", "1&2"},
      {"&lt;&gt;&apos;&quot;", "<>'\""},
      {"&#x41;&#65;&#xe9;", "AA\xC3\xA9"},
      {"", ""},
      {"\xC3\xA9 x", "\xC3\xA9 x"},
      {"&nbsp;", std::nullopt},
      {"a&b", std::nullopt},
      {"&#+65;", std::nullopt},
      {"&#0;", std::nullopt},
      {"<", std::nullopt},
      {"\xFF", std::nullopt},
  };
  for (const auto& [raw, expected] : rows) {
    SCOPED_TRACE(raw);
    // Text already in the output shows that the function appends. On failure it must be all that
    // remains, even for "a&b", where a good character comes before the fault.
    std::string out = "keep:";
    const auto result = unescape_xml_value(raw, out);
    if (expected) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(out, "keep:" + *expected);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), XmlErrorKind::UndecodableValue);
      EXPECT_EQ(out, "keep:");
    }
  }
}

// --- Namespaces -----------------------------------------------------------------------------

struct NamespaceCase {
  std::string name;
  std::string doc;
  // Only the kind is compared; the offsets of these faults are not covered by this test.
  std::optional<XmlErrorKind> error;
};

// The rows fix the rule for elements: all of them without a namespace, or all of them in the main
// one, whichever the root has. Attributes in other namespaces are allowed. Mixing the two, as with
// a bare child under a prefixed main root, is refused.
TEST(XmlReader, TextProfileAppliesTheNamespaceRule) {
  using K = XmlErrorKind;
  const std::string strict = "http://purl.oclc.org/ooxml/spreadsheetml/main";
  // The row with a reference uses the first 56 characters of the namespace and then "&#110;",
  // which is "n"; the pieces match only while the name has 57 characters and ends in that letter.
  // A plain attribute given twice passes, but a second default declaration fails, because
  // declarations have to be read with the tag and cannot wait for a lookup.
  const std::vector<NamespaceCase> rows = {
      {"bare throughout", "<sst><si><t>x</t></si></sst>", std::nullopt},
      {"main as default", "<sst xmlns='" + kMain + "'><si/></sst>", std::nullopt},
      {"prefixed root, children by default", "<x:sst xmlns:x='" + kMain + "'><si xmlns='" + kMain + "'/></x:sst>",
       std::nullopt},
      {"main namespace written with a reference", "<sst xmlns='" + kMain.substr(0, 56) + "&#110;'/>", std::nullopt},
      {"attributes of other namespaces do not matter",
       "<worksheet xmlns='" + kMain + "' xmlns:r='urn:r' r:id='1'/>", std::nullopt},
      {"repeated attribute left to the lookup", "<sst a='1' a='2'/>", std::nullopt},
      {"bare child under prefixed main root", "<x:sst xmlns:x='" + kMain + "'><si/></x:sst>", K::UnsupportedNamespace},
      {"default undeclared in a child", "<sst xmlns='" + kMain + "'><si xmlns=''/></sst>", K::UnsupportedNamespace},
      {"main child under bare root", "<sst><si xmlns='" + kMain + "'/></sst>", K::UnsupportedNamespace},
      {"strict namespace", "<sst xmlns='" + strict + "'/>", K::UnsupportedNamespace},
      {"namespace with a trailing slash", "<sst xmlns='" + kMain + "/'/>", K::UnsupportedNamespace},
      {"unbound prefix", "<x:sst/>", K::UnsupportedNamespace},
      {"extension element of another namespace",
       "<worksheet xmlns='" + kMain + "' xmlns:e='urn:e'><e:ext/></worksheet>", K::UnsupportedNamespace},
      {"declaration out of scope after its element", "<sst><a xmlns:x='" + kMain + "'/><x:b/></sst>",
       K::UnsupportedNamespace},
      {"empty prefix", "<:sst xmlns='" + kMain + "'/>", K::UnsupportedNamespace},
      {"xml prefix on an element", "<xml:sst/>", K::UnsupportedNamespace},
      {"default declared twice", "<sst xmlns='" + kMain + "' xmlns='" + kMain + "'/>", K::DuplicateAttribute},
      {"prefix bound to nothing", "<sst xmlns:x=''/>", K::MalformedNamespace},
      {"xml prefix rebound", "<sst xmlns:xml='urn:x'/>", K::MalformedNamespace},
      {"xmlns prefix declared", "<sst xmlns:xmlns='urn:x'/>", K::MalformedNamespace},
      {"element prefixed xmlns", "<xmlns:sst/>", K::MalformedNamespace},
      {"undecodable namespace name", "<sst xmlns='&nbsp;'/>", K::MalformedNamespace},
      {"malformed attribute found while looking for declarations", "<sst a/>", K::MalformedAttribute},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = read_whole(row.doc, xml_text_profile(kDefaultXmlMaxDepth));
    if (row.error) {
      ASSERT_TRUE(outcome.error.has_value());
      EXPECT_EQ(outcome.error->kind, *row.error) << to_text(outcome.error->kind);
    } else {
      EXPECT_EQ(error_text(outcome.error), "none");
    }
  }
}

// Checks what an event says about its element's namespace when resolving is on but no rule refuses
// the element: an unbound prefix is reported as a state here, not as an error.
TEST(XmlReader, ResolvesElementNamespaces) {
  XmlReaderOptions options;
  options.resolve_namespaces = true;
  // Inside "c" the empty default takes "urn:d" out of force, so "c" itself has no namespace, and
  // "q" is declared nowhere. "p" is declared on the root and serves its child.
  XmlReader reader("<a xmlns='urn:d' xmlns:p='urn:p'><p:b/><c xmlns=''><q:d/></c></a>", options);
  struct Expected {
    XmlEventKind kind;
    XmlNamespaceState state;
    std::string uri;
  };
  using S = XmlNamespaceState;
  using E = XmlEventKind;
  // An end tag reports the same state as its start tag: the one of "c" still shows None, and the
  // one of "a" shows "urn:d" again, so a scope may be closed only after the end tag is resolved.
  const std::vector<Expected> rows = {
      {E::StartTag, S::Bound, "urn:d"}, {E::EmptyElement, S::Bound, "urn:p"}, {E::StartTag, S::None, ""},
      {E::EmptyElement, S::UnboundPrefix, ""}, {E::EndTag, S::None, ""},     {E::EndTag, S::Bound, "urn:d"},
  };
  for (const auto& row : rows) {
    auto ev = reader.next();
    ASSERT_TRUE(ev.has_value()) << to_text(ev.error().kind);
    SCOPED_TRACE(std::string(ev->name));
    EXPECT_EQ(ev->kind, row.kind);
    EXPECT_EQ(ev->namespace_state, row.state);
    EXPECT_EQ(std::string(ev->namespace_uri), row.uri);
  }
  auto end = reader.next();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, XmlEventKind::EndOfInput);
}

// The cut is made at the first colon, so "a:b:c" keeps its second one; a name without a colon
// comes back whole.
TEST(XmlEvent, LocalNameIsTextAfterFirstColon) {
  EXPECT_EQ(xml_local_name("x:sst"), "sst");
  EXPECT_EQ(xml_local_name("sst"), "sst");
  EXPECT_EQ(xml_local_name("a:b:c"), "b:c");
}

// --- Depth ----------------------------------------------------------------------------------

std::string nested(std::size_t open, const std::string& inner = "") {
  std::string doc;
  for (std::size_t i = 0; i < open; ++i) doc += "<e>";
  // Placed inside the deepest element, so nested(64, "<x/>") puts the empty element below 64 open
  // ones.
  doc += inner;
  for (std::size_t i = 0; i < open; ++i) doc += "</e>";
  return doc;
}

// An empty element opens nothing: with 64 elements open and a limit of 64, "<x/>" still fits,
// while a sixty-fifth start tag does not.
TEST(XmlReader, DepthLimitCountsOpenElements) {
  struct Row {
    std::string name;
    std::string doc;
    bool fails;
  };
  const std::vector<Row> rows = {
      {"64 open elements", nested(64), false},
      {"64 open and an empty element inside", nested(64, "<x/>"), false},
      {"65 open elements", nested(65), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The default options are held to the same expectation as an explicit limit of 64, so changing
    // the default limit breaks this test.
    for (const auto& options : {XmlReaderOptions{}, xml_text_profile(64)}) {
      const Outcome outcome = read_whole(row.doc, options);
      if (row.fails) {
        // A start tag "<e>" has 3 bytes, so the sixty-fifth begins at 64 * 3 = 192, and that is
        // where the error points.
        EXPECT_EQ(error_text(outcome.error), error_text(XmlError{XmlErrorKind::DepthLimit, 64 * 3}));
      } else {
        EXPECT_EQ(error_text(outcome.error), "none");
      }
    }
  }
}

// --- Text appenders -------------------------------------------------------------------------

XmlTextBudget budget_with(std::uint64_t limit, std::optional<XmlStop> stop = std::nullopt, int* polls = nullptr) {
  XmlTextBudget budget;
  budget.max_cell_text_bytes = limit;
  // Captures the counter as a pointer, so the int must outlive the budget. An empty optional
  // returned from the poll means go on; a stop makes the appender fail with the matching kind.
  budget.poll = [stop, polls]() -> std::optional<XmlStop> {
    if (polls != nullptr) ++*polls;
    return stop;
  };
  return budget;
}

struct ReferenceCase {
  // What stands between "&" and ";", without either of them, as a Reference event carries it.
  std::string name;
  std::optional<std::string> appended;  // nothing: ForbiddenReference
};

TEST(XmlAppenders, ResolveReferences) {
  // Besides the five names, only decimal digits after "#" or hex digits after "#x" are accepted,
  // with a lower-case "x", leading zeros allowed and no sign or blank. The code must be a
  // character XML allows: 9, 10 and 13 pass, 31 does not, nor do the surrogates D800 to DFFF,
  // FFFE, FFFF or anything past 10FFFF. The row 4294967296 is 2 to the power 32 and would become 0
  // in 32 bits.
  const std::vector<ReferenceCase> rows = {
      {"lt", "<"},
      {"gt", ">"},
      {"amp", "&"},
      {"apos", "'"},
      {"quot", "\""},
      {"#65", "A"},
      {"#x41", "A"},
      {"#x4a", "J"},
      {"#x4A", "J"},
      {"#0000065", "A"},
      {"#xe9", "\xC3\xA9"},
      {"#x20AC", "\xE2\x82\xAC"},
      {"#x10FFFF", "\xF4\x8F\xBF\xBF"},
      {"#9", "\t"},
      {"#10", "\n"},
      {"#13", "\r"},
      {"#X41", std::nullopt},
      {"#x", std::nullopt},
      {"#", std::nullopt},
      {"", std::nullopt},
      {"nbsp", std::nullopt},
      {"LT", std::nullopt},
      {"#+65", std::nullopt},
      {"#x+41", std::nullopt},
      {"#-65", std::nullopt},
      {" #65", std::nullopt},
      {"#65 ", std::nullopt},
      {"#6 5", std::nullopt},
      {"#6a", std::nullopt},
      {"#x4g", std::nullopt},
      {"#0", std::nullopt},
      {"#31", std::nullopt},
      {"#xD800", std::nullopt},
      {"#xDFFF", std::nullopt},
      {"#xFFFE", std::nullopt},
      {"#xFFFF", std::nullopt},
      {"#x110000", std::nullopt},
      {"#4294967295", std::nullopt},
      {"#4294967296", std::nullopt},
      {"#x100000041", std::nullopt},  // would be "A" if the value wrapped at 32 bits
      {"#99999999999999999999", std::nullopt},
  };
  // The limit lies far above these few bytes, so a refusal here can only come from the reference
  // itself.
  const XmlTextBudget budget = budget_with(32768);
  for (const auto& row : rows) {
    SCOPED_TRACE("&" + row.name + ";");
    std::string buffer = "v:";
    const XmlStep step = append_xml_reference(buffer, row.name, budget);
    if (row.appended) {
      ASSERT_TRUE(step.has_value());
      EXPECT_EQ(buffer, "v:" + *row.appended);
    } else {
      ASSERT_FALSE(step.has_value());
      EXPECT_EQ(step.error(), XmlAppendFailure::ForbiddenReference);
      EXPECT_EQ(buffer, "v:");
    }
  }
}

TEST(XmlAppenders, DecodeTextRuns) {
  // Carriage returns are kept, so no line ends are normalized. A reference that
  // append_xml_reference would call forbidden counts as undecodable text when it stands inside a
  // run, as in "a&nbsp;b".
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"abc", "abc"},
      {"", ""},
      {" a\r\n ", " a\r\n "},
      {"1&amp;2&#x41;", "1&2A"},
      {"a&nbsp;b", std::nullopt},
      {"a&b", std::nullopt},
      {"a&#xD800;", std::nullopt},
      {"\xC3", std::nullopt},
      {"\x01", std::nullopt},
  };
  const XmlTextBudget budget = budget_with(32768);
  for (const auto& [raw, expected] : rows) {
    SCOPED_TRACE(raw);
    std::string buffer = "v:";
    const XmlStep step = append_xml_text(buffer, raw, budget);
    if (expected) {
      ASSERT_TRUE(step.has_value());
      EXPECT_EQ(buffer, "v:" + *expected);
    } else {
      ASSERT_FALSE(step.has_value());
      EXPECT_EQ(step.error(), XmlAppendFailure::UndecodableText);
      // The good "a" in front of a bad reference must not be left in the buffer: the run is
      // appended whole or not at all.
      EXPECT_EQ(buffer, "v:");
    }
  }
}

// Pins five enumerators to their values; inserting or moving a kind ahead of one of them fails
// here.
TEST(XmlAppenders, FailureKindsKeepTheirNumbers) {
  EXPECT_EQ(static_cast<int>(XmlAppendFailure::Cancelled), 0);
  EXPECT_EQ(static_cast<int>(XmlAppendFailure::DeadlineExceeded), 1);
  EXPECT_EQ(static_cast<int>(XmlAppendFailure::CellTextLimit), 6);
  EXPECT_EQ(static_cast<int>(XmlAppendFailure::UndecodableText), 11);
  EXPECT_EQ(static_cast<int>(XmlAppendFailure::ForbiddenReference), 12);
}

// Order of the checks: decoding, then the limit, then the poll; nothing appended on failure.
TEST(XmlAppenders, CheckLimitBeforePollAndLeaveBufferOnFailure) {
  using F = XmlAppendFailure;
  struct Row {
    std::string name;
    bool reference;  // append_xml_reference with `input` as the name, else append_xml_text
    std::string input;
    // Fills the buffer up to just below the limit: 32767 bytes leave room for one more under the
    // limit of 32768.
    std::size_t held;  // bytes already in the buffer
    std::optional<XmlStop> stop;
    std::optional<F> failure;
    // How often the poll must have been called: once when decoding and limit let the text through,
    // zero when either refused it first.
    int polls;
  };
  // With 32767 bytes held, one byte makes 32768 and fits, two make 32769 and do not. "&amp;" has
  // five raw bytes but adds one, so it fits as well. An empty run on a full buffer succeeds and
  // still polls once.
  const std::vector<Row> rows = {
      {"one byte fills the limit", false, "x", 32767, std::nullopt, std::nullopt, 1},
      {"two bytes pass it", false, "\xC3\xA9", 32767, std::nullopt, F::CellTextLimit, 0},
      {"reference of one byte fills it", true, "#65", 32767, std::nullopt, std::nullopt, 1},
      {"reference of two bytes passes it", true, "#xe9", 32767, std::nullopt, F::CellTextLimit, 0},
      {"decoded length counts, not raw length", false, "&amp;", 32767, std::nullopt, std::nullopt, 1},
      {"an empty run fits a full buffer", false, "", 32768, std::nullopt, std::nullopt, 1},
      {"cancelled when the text fits", false, "x", 0, XmlStop::Cancelled, F::Cancelled, 1},
      {"deadline when the text fits", false, "x", 0, XmlStop::DeadlineExceeded, F::DeadlineExceeded, 1},
      {"cancelled reference", true, "amp", 0, XmlStop::Cancelled, F::Cancelled, 1},
      {"limit reported before cancellation", false, "xy", 32767, XmlStop::Cancelled, F::CellTextLimit, 0},
      {"reference limit before cancellation", true, "#xe9", 32767, XmlStop::Cancelled, F::CellTextLimit, 0},
      {"undecodable before cancellation", false, "&bad;", 0, XmlStop::Cancelled, F::UndecodableText, 0},
      {"forbidden before cancellation", true, "bad", 0, XmlStop::Cancelled, F::ForbiddenReference, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int polls = 0;
    const XmlTextBudget budget = budget_with(32768, row.stop, &polls);
    // Parentheses, not braces: this makes `held` copies of "b", where a braced list would make a
    // string of two characters.
    std::string buffer(row.held, 'b');
    const XmlStep step = row.reference ? append_xml_reference(buffer, row.input, budget)
                                       : append_xml_text(buffer, row.input, budget);
    // Compared before the result, so a wrong order of the checks shows even when the failure kind
    // happens to be right.
    EXPECT_EQ(polls, row.polls);
    if (row.failure) {
      ASSERT_FALSE(step.has_value());
      EXPECT_EQ(step.error(), *row.failure);
      EXPECT_EQ(buffer.size(), row.held);
    } else {
      EXPECT_TRUE(step.has_value());
      EXPECT_GE(buffer.size(), row.held);
      EXPECT_LE(buffer.size(), 32768u);
    }
  }
}

// At the largest 64-bit limit, a check that adds to the limit would wrap round and refuse
// everything. The poll is left unset, which has to mean go on.
TEST(XmlAppenders, HugeLimitDoesNotOverflowAndEmptyPollNeverStops) {
  XmlTextBudget budget;
  budget.max_cell_text_bytes = std::numeric_limits<std::uint64_t>::max();
  std::string buffer = "ab";
  ASSERT_TRUE(append_xml_text(buffer, "c&lt;", budget).has_value());
  ASSERT_TRUE(append_xml_reference(buffer, "gt", budget).has_value());
  // "ab" plus the decoded "c<" plus the reference ">" gives "abc<>".
  EXPECT_EQ(buffer, "abc<>");
}

// --- Truncation and chunking ----------------------------------------------------------------

const std::string kRichDocument =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- header -->\n"
    "<?OFX OFXHEADER=\"200\"?>\n"
    "<x:sst xmlns:x=\"" + kMain + "\" count=\"2\">"
    "<x:si><x:t xml:space=\"preserve\"> a&amp;b &#x41;\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 ]] </x:t></x:si>"
    "<x:si><x:r><x:rPr><x:b/></x:rPr><x:t><![CDATA[<raw> ]]]></x:t></x:r></x:si>"
    "<x:e a='&quot;>&apos;' b=\"'\"/>"
    "</x:sst>\n<!-- trailer -->";

// Cuts the document after each possible number of bytes and reads what is left as if it were
// complete. Either the reader reports an error, or the cut fell after the root at a place where
// the document may end.
TEST(XmlReader, EveryPrefixEndsInAnErrorOrItsEvents) {
  const XmlReaderOptions options = xml_text_profile(kDefaultXmlMaxDepth);
  const Outcome full = read_whole(kRichDocument, options);
  ASSERT_EQ(error_text(full.error), "none");
  // The end tag "</x:sst>" has 8 characters, so this is the offset just behind the root.
  const std::size_t root_end = kRichDocument.find("</x:sst>") + 8;
  for (std::size_t length = 0; length < kRichDocument.size(); ++length) {
    SCOPED_TRACE(length);
    const Outcome prefix = read_whole(std::string_view(kRichDocument).substr(0, length), options);
    // A shorter prefix has no root yet or has not closed it, so it cannot be a good document. In
    // the other branch events.back() is read only when there is no error, and then END was
    // recorded, so the list is not empty.
    if (length < root_end) {
      ASSERT_TRUE(prefix.error.has_value());
    } else {
      // Past the root a cut can only shorten the trailer, which then is cut inside markup.
      EXPECT_TRUE(prefix.error.has_value() || prefix.events.back() == "END");
    }
    // What came before the end agrees with the whole document, save a text cut short.
    ASSERT_LE(prefix.events.size(), full.events.size());
    for (std::size_t i = 0; i < prefix.events.size(); ++i) {
      const std::string& got = prefix.events[i];
      const std::string& want = full.events[i];
      // A prefix that stops right behind the root says END where the full document goes on with a
      // line feed, so END matches anything.
      if (got == want || got == "END") continue;
      // Only the last event may differ, and only as a shortened text: "T[b]" against "T[b ]"
      // passes, because "T[b" without its bracket begins the full entry.
      const bool last = i + 1 == prefix.events.size();
      const bool cut_text = got.starts_with("T[") && want.starts_with("T[") &&
                            want.starts_with(got.substr(0, got.size() - 1));
      EXPECT_TRUE(last && cut_text) << got << " vs " << want;
    }
  }
}

// The texts put cuts into delicate places: between the brackets of "]]>", inside characters of
// several bytes, inside the byte order mark and inside markup openers. The third one has three
// CDATA sections holding "x]]", nothing, and a euro sign with a bracket; the recorder joins them
// into one entry, however the cuts fall.
std::vector<std::string> chunking_documents() {
  return {
      kRichDocument,
      "<a>text with ]]] and ]]&gt; and \xF0\x9F\x98\x80\xC3\xA9</a>",
      "<a><![CDATA[x]]]]><![CDATA[]]><![CDATA[\xE2\x82\xAC]]]></a>",
      "<?xml version='1.0'?><a b='1'/>  ",
      // Bad ones must fail at the same place however they are cut.
      "<a>abc]]>def</a>",
      "<a>ab\xC3(</a>",
      "<a>ok</a>x",
      "<a><!DOCTYPE x></a>",
      "<a><!-- never closed",
      "<a><![CDATA[never closed]",
      "<a>&amp</a>",
      "<a></b>",
      "\xEF\xBB",
      "\xEF\xBB\xBF",
      "<x:a xmlns:x='" + kMain + "'><b/></x:a>",
  };
}

TEST(XmlReader, ChunkBoundariesAnywhereGiveTheSameEvents) {
  const XmlReaderOptions options = xml_text_profile(kDefaultXmlMaxDepth);
  for (const auto& doc : chunking_documents()) {
    SCOPED_TRACE(doc);
    const Outcome whole = read_whole(doc, options);
    // Includes 0 and the full length, so an empty first and an empty last piece are tried too.
    for (std::size_t cut = 0; cut <= doc.size(); ++cut) {
      SCOPED_TRACE(cut);
      // The braces make a list holding one offset, not a vector of `cut` elements.
      expect_same_end(read_in_pieces(doc, {cut}, options), whole);
    }
    expect_same_end(read_byte_by_byte(doc, options), whole);
  }
}

// The limit applies to one piece of markup or one reference, not to text or CDATA, which are
// passed on in parts. A fed reader must refuse at the same size as one that sees the whole
// document, although it may stop before it has seen the end of the markup.
TEST(XmlReader, MarkupLimitIsTheSameReadWholeOrInPieces) {
  XmlReaderOptions options;
  options.max_markup_bytes = 16;
  struct Row {
    std::string doc;
    std::optional<XmlErrorKind> error;
  };
  // "<a bb='12345'/>" has 15 bytes, one more digit makes 16 and still fits, and another makes 17
  // and fails. The comment "<!-- 12345678 -->" has 17 bytes as well. A reference broken off by "<"
  // is malformed, not too long, because the fault is met before the limit.
  const std::vector<Row> rows = {
      {"<a bb='12345'/>x", XmlErrorKind::TextOutsideRoot},  // 15-byte tag fits
      {"<a bb='123456'/>", std::nullopt},                   // exactly 16 bytes
      {"<a bb='1234567'/>", XmlErrorKind::MarkupTooLong},
      {"<a><!-- 12345678 --></a>", XmlErrorKind::MarkupTooLong},
      {"<a>&aaaaaaaaaaaaaaaa;</a>", XmlErrorKind::MarkupTooLong},
      {"<a>&a<aaaaaaaaaaaaaaaaaaa</a>", XmlErrorKind::MalformedReference},
      {"<a><![CDATA[a long section is streamed]]>a long text run is streamed too</a>", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.doc);
    const Outcome whole = read_whole(row.doc, options);
    if (row.error) {
      ASSERT_TRUE(whole.error.has_value());
      EXPECT_EQ(whole.error->kind, *row.error);
    } else {
      EXPECT_EQ(error_text(whole.error), "none");
    }
    expect_same_end(read_byte_by_byte(row.doc, options), whole);
  }
}

// Ten thousand bytes of text pass under a markup limit of 64, and all of them come out before the
// end tag has been fed, so the reader does not hold a text run back until its end.
TEST(XmlReader, StreamsTextBeforeItsRunEnds) {
  XmlReaderOptions options;
  options.max_markup_bytes = 64;
  XmlReader reader(options);
  // The argument is a temporary that is gone after this statement, so the test relies on feed
  // keeping its own copy of the bytes.
  ASSERT_TRUE(reader.feed("<a>" + std::string(10000, 'x')).has_value());
  std::size_t text_bytes = 0;
  for (;;) {
    auto ev = reader.next();
    ASSERT_TRUE(ev.has_value());
    if (ev->kind == XmlEventKind::NeedInput) break;
    if (ev->kind == XmlEventKind::Text) text_bytes += ev->text.size();
  }
  // Summed over the events, since the run may arrive in any number of parts.
  EXPECT_EQ(text_bytes, 10000u);
  ASSERT_TRUE(reader.feed("</a>").has_value());
  reader.finish();
  // Once finish has been called, input is refused with an error.
  EXPECT_FALSE(reader.feed("more").has_value());
  std::vector<XmlEventKind> kinds;
  for (;;) {
    auto ev = reader.next();
    ASSERT_TRUE(ev.has_value());
    kinds.push_back(ev->kind);
    if (ev->kind == XmlEventKind::EndOfInput) break;
  }
  EXPECT_EQ(kinds, (std::vector<XmlEventKind>{XmlEventKind::EndTag, XmlEventKind::EndOfInput}));
  // 3 bytes of start tag, 10000 of text and 4 of end tag; the refused "more" must not be counted.
  EXPECT_EQ(reader.offset(), 10007u);
}

// A reader built on a document counts as finished from the start, so feed is refused even before
// the first call of next().
TEST(XmlReader, WholeDocumentReaderTakesNoMoreInput) {
  XmlReader reader("<a/>");
  const auto fed = reader.feed("<b/>");
  ASSERT_FALSE(fed.has_value());
  EXPECT_EQ(fed.error().kind, XmlErrorKind::InputAfterEnd);
}

// Random byte soups and single-byte corruptions of a good document: the reader always ends,
// and read whole or cut in two it ends the same way.
TEST(XmlReader, HostileBytesEndTheSameWayWholeOrInPieces) {
  // Drawn from directly with a remainder instead of through a distribution. The engine's numbers
  // are fixed by the C++ standard, so these documents are the same with any standard library.
  std::mt19937 rng(20240611);
  // The s suffix keeps the zero byte; as a plain literal it would end the string at once and give
  // an empty atom.
  const std::vector<std::string> atoms = {"<", ">", "/", "a", "x:", "=", "'", "\"", "&", ";", "#", "!", "?", "-",
                                          "[", "]", " ", "<a>", "</a>", "<![CDATA[", "]]>", "<!--", "-->", "<?xml ",
                                          "xmlns:x='" + kMain + "'", "\xC3", "\xA9", "\x00"s, "<!DOCTYPE"};
  // Four is exactly what the rich document needs: x:sst, x:si, x:r and x:rPr are open together,
  // and x:b is an empty element. A corruption that opens one more level can therefore reach the
  // limit.
  const XmlReaderOptions options = xml_text_profile(4);
  std::vector<std::string> docs;
  for (int n = 0; n < 1500; ++n) {
    std::string doc;
    const std::size_t count = rng() % 24;
    for (std::size_t i = 0; i < count; ++i) doc += atoms[rng() % atoms.size()];
    docs.push_back(std::move(doc));
  }
  const std::string good = kRichDocument;
  // Each third byte is replaced in turn by nine values, one at a time: markup characters, a lone
  // UTF-8 continuation byte and a zero byte.
  for (std::size_t i = 0; i < good.size(); i += 3) {
    for (const char patch : {'<', '>', '&', '\'', '"', '\x80', '\0', ']', ':'}) {
      std::string doc = good;
      doc[i] = patch;
      docs.push_back(std::move(doc));
    }
  }
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc);
    const Outcome whole = read_whole(doc, options);
    // The empty document is handled apart, since a remainder by 0 is undefined.
    const std::size_t cut = doc.empty() ? 0 : rng() % doc.size();
    expect_same_end(read_in_pieces(doc, {cut}, options), whole);
    expect_same_end(read_byte_by_byte(doc, options), whole);
  }
}

// The text check as it was, one byte or character at a time: the reference the reader's
// word-at-a-time check is held to.
std::optional<XmlTextFault> text_fault_byte_by_byte(std::string_view s, bool refuse_cdata_end) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Made unsigned first: where char is signed, bytes from 80 hex upward would be negative and
    // pass for control characters.
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x80) {
      // Tab, carriage return and line feed are the control characters XML allows. 7F hex is not
      // refused.
      if (b < 0x20 && b != ' ' && b != '\t' && b != '\r' && b != '\n') {
        return XmlTextFault{i, XmlErrorKind::InvalidCharacter};
      }
      // Near the end substr gives fewer than three characters and simply does not match. The fault
      // lies on the first bracket of the sequence itself: in "a]]]>" that is offset 2, not 1.
      if (refuse_cdata_end && b == ']' && s.substr(i, 3) == "]]>") return XmlTextFault{i, XmlErrorKind::CDataEndInText};
      ++i;
      continue;
    }
    char32_t code = 0;
    const std::size_t length = contracts::decode_utf8(s, i, code);
    if (length == 0) return XmlTextFault{i, XmlErrorKind::InvalidUtf8};
    // Leaves out the surrogates and the codes FFFE and FFFF. The latter two are valid UTF-8, so
    // they count as a bad character, not as bad encoding.
    const bool xml_char = (code >= 0x20 && code <= 0xD7FF) || (code >= 0xE000 && code <= 0xFFFD) ||
                          (code >= 0x10000 && code <= 0x10FFFF);
    if (!xml_char) return XmlTextFault{i, XmlErrorKind::InvalidCharacter};
    // Steps over the whole character; moving by one byte would take its continuation bytes for bad
    // UTF-8.
    i += length;
  }
  return std::nullopt;
}

TEST(XmlTextFaultTest, AnswersLikeTheByteByByteCheckOnGeneratedTexts) {
  std::mt19937 random(20240307);
  // Mostly plain ASCII, so that whole words pass, with every kind of byte that stops one.
  const std::vector<std::string> pieces = {"a", "Z", "0", " ", "~", "\x7F", "]", "]]", "]]>", "\t", "\n", "\r",
                                           "\x01", std::string(1, '\0'), "\x1F", "\xC3\xA7", "\xE2\x82\xAC",
                                           "\xF0\x9F\x98\x80", "\xC3", "\x80", "\xEF\xBF\xBE", "\xED\xA0\x80",
                                           "\xF4\x90\x80\x80", "<", "&"};
  // Counts the results by kind, with -1 for a text without a fault, to prove below that each
  // result checked for really occurred.
  std::map<int, std::size_t> kinds;
  for (int n = 0; n < 40000; ++n) {
    std::string text;
    // Lengths run up to 40 and a little beyond, when the last piece overshoots, so faults fall at
    // all positions within a word and in the rest behind the last whole word.
    const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 40)(random);
    while (text.size() < length) {
      const bool plain = std::bernoulli_distribution(0.9)(random);
      text += plain ? std::string(1, static_cast<char>(std::uniform_int_distribution<int>(0x20, 0x7E)(random)))
                    : pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
    }
    for (bool refuse_cdata_end : {false, true}) {
      const auto expected = text_fault_byte_by_byte(text, refuse_cdata_end);
      // Compares offset and kind, so a check that finds the right fault at a later place fails
      // too.
      ASSERT_EQ(find_xml_text_fault(text, refuse_cdata_end), expected) << testing::PrintToString(text);
      ++kinds[expected ? static_cast<int>(expected->kind) : -1];
    }
  }
  for (int kind : {-1, static_cast<int>(XmlErrorKind::InvalidCharacter), static_cast<int>(XmlErrorKind::InvalidUtf8),
                   static_cast<int>(XmlErrorKind::CDataEndInText)}) {
    EXPECT_GT(kinds[kind], 100u) << kind;
  }
}

// One event as a text, for comparing two readers' streams.
std::string describe(const XmlEvent& ev, std::size_t depth) {
  // Includes the raw views, namespace, offset and depth, so two streams agree only if all of these
  // do. The depth comes from the caller, because it is read from the reader, not from the event.
  return std::string(to_text(ev.kind)) + "|" + std::string(ev.name) + "|" + std::string(ev.text) + "|" +
         std::string(ev.attributes) + "|" + std::to_string(static_cast<int>(ev.namespace_state)) + "|" +
         std::string(ev.namespace_uri) + "|" + std::to_string(ev.offset) + "|" + std::to_string(depth);
}

// Every event of the document and the error that ends it, read with next() alone, or with
// read_plain_cell tried before every call of next().
std::vector<std::string> read_all(
    std::string_view document, const XmlReaderOptions& options, bool plain_cells, std::size_t* plain_taken = nullptr,
    bool (XmlReader::*plain_path)(std::array<XmlEvent, 5>&) = &XmlReader::read_plain_cell) {
  XmlReader reader(document, options);
  std::vector<std::string> out;
  std::array<XmlEvent, 5> cell;
  for (int guard = 0; guard < 100000; ++guard) {
    // A false answer must leave the reader where it was, since next() then reads the same bytes; a
    // path that moved before giving up would lose events here. The parentheses are needed to call
    // through a member pointer.
    if (plain_cells && (reader.*plain_path)(cell)) {
      // The depth after each of the five events: one and two more, then back again.
      const std::size_t depth = reader.depth();
      // The reader stands behind the whole cell by now, so the depths in between are worked out.
      // For a cell in worksheet, sheetData and row the depth is 3, and the five events get 4, 5,
      // 5, 4 and 3, as next() would show.
      const std::array<std::size_t, 5> depths = {depth + 1, depth + 2, depth + 2, depth + 1, depth};
      for (std::size_t k = 0; k < cell.size(); ++k) out.push_back(describe(cell[k], depths[k]));
      if (plain_taken != nullptr) ++*plain_taken;
      continue;
    }
    auto ev = reader.next();
    if (!ev) {
      // The error becomes the last line of the list, so comparing two lists compares kind and
      // offset too.
      out.push_back("error " + std::string(to_text(ev.error().kind)) + " at " + std::to_string(ev.error().offset));
      return out;
    }
    out.push_back(describe(*ev, reader.depth()));
    if (ev->kind == XmlEventKind::EndOfInput) return out;
  }
  ADD_FAILURE() << "reader did not end";
  return out;
}

// The plain-cell path against next() alone, on generated worksheets: plain cells between cells
// that only look plain (other quotes, spacing, references, brackets, formulas, prefixes,
// namespace declarations, empty values, bytes that are not XML, cut-off or mismatched tags),
// under roots in each namespace form, with depth and markup limits that a cell reaches.
struct GeneratedWorksheet {
  std::string document;
  // Belongs to the document: both reads of a comparison have to use the same limits.
  XmlReaderOptions options;
};

// Plain cells between cells that only look plain (other quotes, spacing, references, brackets,
// formulas, prefixes, namespace declarations, empty values, bytes that are not XML, cut-off or
// mismatched tags), under roots in each namespace form, with depth and markup limits that a cell
// reaches; `extra_cells` join the choice.
GeneratedWorksheet generate_worksheet(std::mt19937& random, const std::vector<std::string>& extra_cells = {}) {
  const std::string main(kSpreadsheetMainNamespace);
  const std::vector<std::string> roots = {"<worksheet xmlns=\"" + main + "\">", "<x:worksheet xmlns:x=\"" + main + "\">",
                                          "<worksheet>", "<worksheet xmlns=\"urn:other\">"};
  // The first two entries must remain plain cells, as the choice below draws from indexes 0 and 1
  // to get enough of them. New cells go further down.
  std::vector<std::string> cells = {"<c r=\"A1\"><v>1</v></c>",
                                    "<c r=\"B1\" s=\"2\" t=\"s\"><v>45353</v></c>",
                                    "<c><v>x</v></c>",
                                    "<c r='A1'><v>1</v></c>",
                                    "<c  r=\"A1\"><v>1</v></c>",
                                    "<c r = \"A1\"><v>1</v></c>",
                                    "<c r=\"A1\"><v></v></c>",
                                    "<c r=\"A1\"/>",
                                    "<c r=\"A1\"><v>1&amp;2</v></c>",
                                    "<c r=\"A1\"><v>]]></v></c>",
                                    "<c r=\"A1\"><v>a]b</v></c>",
                                    "<c r=\"A1\"><f>x</f><v>1</v></c>",
                                    "<c r=\"A1\"><v>1</v ></c>",
                                    "<cc r=\"A1\"><v>1</v></cc>",
                                    "<c r=\"A1\"><v>1</v></c >",
                                    "<c r=\"A1\"><v>\t1</v></c>",
                                    "<c r=\"A1\"><v>\xC3\xA9</v></c>",
                                    "<c r=\"a<b\"><v>1</v></c>",
                                    "<c r=\"A1\"><v>1</w></c>",
                                    "<c xmlns=\"urn:other\"><v>1</v></c>",
                                    "<c xmlns=\"" + main + "\"><v>1</v></c>",
                                    "<x:c r=\"A1\"><x:v>1</x:v></x:c>",
                                    "<c r=\"A1\" r=\"A2\"><v>1</v></c>",
                                    "<c rR=\"A1\"><v>1</v></c>",
                                    "<c r=\"A\x01\"><v>1</v></c>",
                                    "<c r=\"A1\"><v>1\x7F</v></c>",
                                    "<c r=\"" + std::string(60, '9') + "\"><v>1</v></c>",
                                    "<c r=\"A1\"><v>1</v></c",
                                    "<c r=\"A1\"><v>1</v>",
                                    "<c r=\"A1\"><v>1</v></c><!-- note -->",
                                    "<c r=\"A1\"><is><t>t</t></is></c>",
                                    " ",
                                    "\n"};
  // Appended at the end, so the two plain cells keep their places.
  cells.insert(cells.end(), extra_cells.begin(), extra_cells.end());
  const std::string& root = roots[std::uniform_int_distribution<std::size_t>(0, roots.size() - 1)(random)];
  // The sheet and row tags follow the root's prefix, but most cells do not. Under the prefixed
  // root an unprefixed cell is in no namespace, so the plain path has to decline it and leave the
  // error to next().
  const bool prefixed = root.starts_with("<x:");
  GeneratedWorksheet out;
  std::string& document = out.document;
  document = "<?xml version=\"1.0\"?>" + root + (prefixed ? "<x:sheetData>" : "<sheetData>");
  const int rows = std::uniform_int_distribution<int>(0, 3)(random);
  for (int r = 0; r < rows; ++r) {
    document += prefixed ? "<x:row>" : "<row r=\"" + std::to_string(r + 1) + "\">";
    const int count = std::uniform_int_distribution<int>(0, 4)(random);
    for (int c = 0; c < count; ++c) {
      // Half of the time one of the two plain cells, otherwise any entry, the plain ones included.
      document += std::bernoulli_distribution(0.5)(random)
                      ? cells[std::uniform_int_distribution<std::size_t>(0, 1)(random)]
                      : cells[std::uniform_int_distribution<std::size_t>(0, cells.size() - 1)(random)];
    }
    document += prefixed ? "</x:row>" : "</row>";
  }
  document += prefixed ? "</x:sheetData></x:worksheet>" : "</sheetData></worksheet>";
  // An ordinary cell's value lies five elements deep: worksheet, sheetData, row, c and v. Limits
  // of 2 to 4 therefore stop at or before it, 5 just lets it through, and 6 also admits the inline
  // string with its extra element.
  out.options = xml_text_profile(std::uniform_int_distribution<std::size_t>(2, 6)(random));
  if (std::bernoulli_distribution(0.3)(random)) {
    // The long cell's start tag alone has 68 bytes, 60 of them the value of its attribute, so
    // limits on either side of its size occur.
    out.options.max_markup_bytes = std::uniform_int_distribution<std::size_t>(10, 120)(random);
  }
  return out;
}

// The plain-cell path against next() alone, on generated worksheets.
TEST(XmlPlainCellTest, GivesTheEventsOfNextOnGeneratedWorksheets) {
  std::mt19937 random(20240308);
  std::size_t plain_taken = 0;
  for (int n = 0; n < 3000; ++n) {
    const GeneratedWorksheet sheet = generate_worksheet(random);
    const std::vector<std::string> expected = read_all(sheet.document, sheet.options, false);
    // The same document and options, now with the plain path tried first; the list must not differ
    // in any event, offset or depth.
    const std::vector<std::string> fast = read_all(sheet.document, sheet.options, true, &plain_taken);
    ASSERT_EQ(fast, expected) << testing::PrintToString(sheet.document);
  }
  // The plain path was taken, and not only on a few documents.
  EXPECT_GT(plain_taken, 500u);
}

// Every event and the error that ends it, from a reader with whole_text fed the document cut at
// `cuts`, one piece per NeedInput (not recorded), read_plain_cell tried before every next().
std::vector<std::string> read_all_fed(std::string_view document, XmlReaderOptions options,
                                      const std::vector<std::size_t>& cuts, std::size_t* plain_taken) {
  // Set on a copy of the options. With it a text run comes as one event even when it spans several
  // pieces; otherwise the list would hold more text events than the one from the whole document.
  options.whole_text = true;
  XmlReader reader(options);
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    pieces.push_back(document.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(document.substr(from));
  std::size_t next_piece = 0;
  std::vector<std::string> out;
  std::array<XmlEvent, 5> cell;
  for (int guard = 0; guard < 1000000; ++guard) {
    // Also tried before the first feed and while a cell is still incomplete. It has to say no then
    // without losing the bytes it has seen, so that the cell can be read once the rest arrives.
    if (reader.read_plain_cell(cell)) {
      const std::size_t depth = reader.depth();
      const std::array<std::size_t, 5> depths = {depth + 1, depth + 2, depth + 2, depth + 1, depth};
      for (std::size_t k = 0; k < cell.size(); ++k) out.push_back(describe(cell[k], depths[k]));
      // Unlike in read_all, the counter is required here and must not be null.
      ++*plain_taken;
      continue;
    }
    auto ev = reader.next();
    // Not recorded, because the reader over the whole document has no such event to compare with.
    if (ev && ev->kind == XmlEventKind::NeedInput) {
      if (next_piece < pieces.size()) {
        EXPECT_TRUE(reader.feed(pieces[next_piece++]).has_value());
      } else {
        reader.finish();
      }
      continue;
    }
    if (!ev) {
      out.push_back("error " + std::string(to_text(ev.error().kind)) + " at " + std::to_string(ev.error().offset));
      return out;
    }
    out.push_back(describe(*ev, reader.depth()));
    if (ev->kind == XmlEventKind::EndOfInput) return out;
  }
  ADD_FAILURE() << "reader did not end";
  return out;
}

// A reader fed in pieces with whole_text, as a streamed worksheet is read, against the reader
// over the whole document: the same events with the same views, offsets and depths, and the
// same error at the same offset, wherever the pieces end (single bytes, inside tags, text runs,
// references, CDATA sections and UTF-8 sequences). Text runs and sections longer than a piece
// and faults late in them are among the cells.
TEST(XmlPlainCellTest, AReaderFedWithWholeTextGivesTheEventsOfTheWholeDocument) {
  // The long runs are far larger than a piece, which has at most 128 bytes, so 300 bytes span at
  // least three. Bad bytes behind 200 or 300 good ones must still be reported at their own offset,
  // and the last entry leaves its cell unclosed.
  const std::vector<std::string> extra = {
      "<c r=\"A1\" t=\"inlineStr\"><is><t><![CDATA[a]]b]]]></t></is></c>",
      "<c r=\"A1\" t=\"inlineStr\"><is><t><![CDATA[" + std::string(300, 'c') + "\x01]]></t></is></c>",
      "<c r=\"A1\"><v>" + std::string(300, '7') + "</v></c>",
      "<c r=\"A1\"><v>" + std::string(200, 'x') + "\xC3\xA9" + std::string(100, 'y') + "\xFF</v></c>",
      "<c r=\"A1\"><v>" + std::string(150, ' ') + "]]>" + "</v></c>",
      "<c r=\"A1\"><v>ab&#x41;cd&lt;" + std::string(100, 'e') + "</v></c>",
      "<![CDATA[" + std::string(100, 'd') + "]]>",
      "<c r=\"A1\"><v>" + std::string(120, 'z'),
  };
  std::mt19937 random(20261216);
  std::size_t plain_taken = 0;
  for (int n = 0; n < 3000; ++n) {
    const GeneratedWorksheet sheet = generate_worksheet(random, extra);
    const std::string& document = sheet.document;
    std::vector<std::size_t> cuts;
    // Chosen anew for each document. At 1 the pieces have one or two bytes, at 64 up to 128.
    const std::size_t mean = std::uniform_int_distribution<std::size_t>(1, 64)(random);
    for (std::size_t at = 0;;) {
      // Steps of at least 1 keep the cuts ascending, and the loop ends before the document's
      // length is reached, as the cutting in read_all_fed requires.
      at += std::uniform_int_distribution<std::size_t>(1, 2 * mean)(random);
      if (at >= document.size()) break;
      cuts.push_back(at);
    }
    const std::vector<std::string> expected = read_all(document, sheet.options, false);
    ASSERT_EQ(read_all_fed(document, sheet.options, cuts, &plain_taken), expected) << testing::PrintToString(document);
  }
  EXPECT_GT(plain_taken, 200u);
}

// The plain shared-string path against next() alone, on generated tables: plain strings between
// strings that only look plain (attributes that declare namespaces, take a prefix twice or none,
// other quotes, spacing, references, rich runs, prefixed or other elements, empty or non-ASCII
// texts, mismatched tags), under roots in each namespace form, with limits that a string reaches.
TEST(XmlPlainCellTest, SharedStringsGiveTheEventsOfNext) {
  const std::string main(kSpreadsheetMainNamespace);
  const std::vector<std::string> roots = {"<sst xmlns=\"" + main + "\">", "<x:sst xmlns:x=\"" + main + "\">", "<sst>",
                                          "<sst xmlns=\"urn:other\">"};
  // As with the cells, the first two must stay plain, since half of the draws take one of them.
  const std::vector<std::string> strings = {"<si><t>NF-1</t></si>",
                                            "<si><t xml:space=\"preserve\">a b</t></si>",
                                            "<si><t xmlns:x=\"urn:u\">a</t></si>",
                                            "<si><t xmlns=\"" + main + "\">a</t></si>",
                                            "<si><t x:y=\"1\">a</t></si>",
                                            "<si><t a:b:c=\"1\">a</t></si>",
                                            "<si><t></t></si>",
                                            "<si ><t>a</t></si>",
                                            "<si><t>a</t></si >",
                                            "<si><t>a&amp;b</t></si>",
                                            "<si><t>a</t ></si>",
                                            "<x:si><x:t>a</x:t></x:si>",
                                            "<si><r><t>a</t></r></si>",
                                            "<si><t>\xC3\xA9</t></si>",
                                            "<si><t xml:space='preserve'>a</t></si>",
                                            "<sii><t>a</t></sii>",
                                            "<si><tt>a</tt></si>",
                                            "<si><t>a</u></si>",
                                            "<si><t a=\"1\" a=\"2\">x</t></si>",
                                            "<si><t :a=\"1\">x</t></si>",
                                            "<si><t a:=\"1\">x</t></si>",
                                            "<si><t xmlnsx:a=\"1\">x</t></si>",
                                            "<si><t>]]></t></si>",
                                            "<si><t>" + std::string(80, 'w') + "</t></si>",
                                            "<si><t>a</t></si",
                                            "<si><t>a</t>",
                                            "<si/>",
                                            " ",
                                            "<!-- c -->"};
  std::mt19937 random(20261217);
  std::size_t plain_taken = 0;
  for (int n = 0; n < 3000; ++n) {
    // Goes through the four roots in turn, so each serves 750 of the 3000 documents.
    const std::string& root = roots[n % roots.size()];
    const bool prefixed = root.starts_with("<x:");
    std::string document = "<?xml version=\"1.0\"?>" + root;
    const int count = std::uniform_int_distribution<int>(0, 6)(random);
    for (int k = 0; k < count; ++k) {
      document += std::bernoulli_distribution(0.5)(random)
                      ? strings[std::uniform_int_distribution<std::size_t>(0, 1)(random)]
                      : strings[std::uniform_int_distribution<std::size_t>(0, strings.size() - 1)(random)];
    }
    document += prefixed ? "</x:sst>" : "</sst>";
    // A plain string needs three open elements, sst, si and t, and the one inside a run needs
    // four, so limits of 1 and 2 make the plain strings fail.
    XmlReaderOptions options = xml_text_profile(std::uniform_int_distribution<std::size_t>(1, 4)(random));
    if (std::bernoulli_distribution(0.3)(random)) {
      options.max_markup_bytes = std::uniform_int_distribution<std::size_t>(10, 120)(random);
    }
    const std::vector<std::string> expected = read_all(document, options, false);
    // The same loop as for cells serves here, because si with t nests just as c with v does and
    // the depths of the five events are worked out alike.
    const std::vector<std::string> fast =
        read_all(document, options, true, &plain_taken, &XmlReader::read_plain_shared_string);
    ASSERT_EQ(fast, expected) << testing::PrintToString(document);
  }
  EXPECT_GT(plain_taken, 500u);
}

// Two readers of one document in step, one taking plain pairs as five events and one as their
// parts: the same answer at every step, the parts those of the events (the same bytes of the
// document), and the same next event or error after.
void expect_parts_as_events(std::string_view document, const XmlReaderOptions& options, bool cells,
                            std::size_t& taken) {
  // Both readers look at the same characters in memory, which is what allows the views to be
  // compared by address below.
  XmlReader events_reader(document, options);
  XmlReader parts_reader(document, options);
  std::array<XmlEvent, 5> events;
  for (int guard = 0; guard < 100000; ++guard) {
    std::string_view attributes;
    std::string_view text;
    const bool by_events = cells ? events_reader.read_plain_cell(events) : events_reader.read_plain_shared_string(events);
    const bool by_parts = cells ? parts_reader.read_plain_cell_parts(attributes, text)
                                : parts_reader.read_plain_shared_string_text(text);
    // These assertions end only this function, not the test that called it; the callers ask for a
    // fatal failure after each document.
    ASSERT_EQ(by_parts, by_events);
    ASSERT_EQ(parts_reader.offset(), events_reader.offset());
    ASSERT_EQ(parts_reader.depth(), events_reader.depth());
    if (by_events) {
      ++taken;
      // Comparing addresses is stricter than comparing texts: the parts must be views of the same
      // place in the document. Event 2 is the text, event 0 the outer start tag.
      EXPECT_EQ(text.data(), events[2].text.data());
      EXPECT_EQ(text.size(), events[2].text.size());
      // A shared string's parts have no attributes, so there is nothing to compare for them.
      if (cells) {
        EXPECT_EQ(attributes.data(), events[0].attributes.data());
        EXPECT_EQ(attributes.size(), events[0].attributes.size());
      }
      continue;
    }
    auto a = events_reader.next();
    // Called on both readers at the same step. If the plain paths had left the two at different
    // places, the events or errors would now differ.
    auto b = parts_reader.next();
    ASSERT_EQ(b.has_value(), a.has_value());
    if (!a) {
      EXPECT_EQ(to_text(b.error().kind), to_text(a.error().kind));
      EXPECT_EQ(b.error().offset, a.error().offset);
      return;
    }
    ASSERT_EQ(describe(*b, parts_reader.depth()), describe(*a, events_reader.depth()));
    if (a->kind == XmlEventKind::EndOfInput) return;
  }
  ADD_FAILURE() << "reader did not end";
}

TEST(XmlPlainCellTest, PartsOfAPlainPairAreThoseOfItsEvents) {
  std::mt19937 random(20261218);
  std::size_t taken = 0;
  for (int n = 0; n < 2000; ++n) {
    const GeneratedWorksheet sheet = generate_worksheet(random);
    SCOPED_TRACE(sheet.document);
    expect_parts_as_events(sheet.document, sheet.options, true, taken);
    // Without this, the loop would go on through the remaining documents after the first broken
    // one.
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(taken, 500u);
  const std::string main(kSpreadsheetMainNamespace);
  const std::vector<std::string> strings = {"<si><t>NF-1</t></si>", "<si><t xml:space=\"preserve\">a b</t></si>",
                                            "<si><t xmlns:x=\"urn:u\">a</t></si>", "<si ><t>a</t></si>",
                                            "<si><t>a&amp;b</t></si>", "<si><t></t></si>", "<si/>",
                                            "<si><t>a</t>"};
  // Set back to zero, so the floor at the end counts shared strings alone and cannot be met by the
  // cells before.
  taken = 0;
  for (int n = 0; n < 1000; ++n) {
    std::string document = "<sst xmlns=\"" + main + "\">";
    for (int k = std::uniform_int_distribution<int>(0, 6)(random); k > 0; --k) {
      document += strings[std::uniform_int_distribution<std::size_t>(0, strings.size() - 1)(random)];
    }
    document += "</sst>";
    SCOPED_TRACE(document);
    expect_parts_as_events(document, xml_text_profile(std::uniform_int_distribution<std::size_t>(1, 4)(random)), false,
                           taken);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(taken, 200u);
}

// The plain-cell path is only for a whole document read with the worksheet profile.
TEST(XmlPlainCellTest, OtherReadersReadNoPlainCell) {
  // The root has no namespace, which the text profile accepts, so the refusals below are not due
  // to the namespace rule.
  const std::string document = "<worksheet><sheetData><row><c r=\"A1\"><v>1</v></c></row></sheetData></worksheet>";
  std::array<XmlEvent, 5> cell;
  XmlReader structural(document, xml_structural_profile(8));
  XmlReader text(document, xml_text_profile(8));
  // Three events, the start tags of worksheet, sheetData and row, put both readers right in front
  // of the cell.
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(structural.next().has_value());
    ASSERT_TRUE(text.next().has_value());
  }
  // The structural profile is refused at the very place where the text profile succeeds, so the
  // answer depends on the options and not on the document.
  EXPECT_FALSE(structural.read_plain_cell(cell));
  EXPECT_TRUE(text.read_plain_cell(cell));
  EXPECT_EQ(cell[2].text, "1");
  // This one is fed and lacks whole_text. Even with all input present and finish called, it must
  // decline the cell; read_all_fed sets that option and does take plain cells.
  XmlReader fed(xml_text_profile(8));
  ASSERT_TRUE(fed.feed(document).has_value());
  fed.finish();
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(fed.next().has_value());
  EXPECT_FALSE(fed.read_plain_cell(cell));
}

}  // namespace
}  // namespace ledgrove::engine
