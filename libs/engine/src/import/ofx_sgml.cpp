// OFX 1 statements: a header of "KEY:VALUE" lines, then an SGML body in which aggregates have
// start and end tags and value elements (leaves) usually only a start tag, their value running
// to the next tag. This is a tokenizer for a fixed vocabulary, not a general SGML parser:
//
//   file    := header body
//   header  := { line }                 every non-blank line "KEY:VALUE", each key once
//   body    := "<OFX>" ... "</OFX>"     the first "<OFX>" in any case starts it
//   tag     := "<" [ "/" ] NAME ">"     NAME: 1 to 32 of A-Z a-z 0-9 _ ., compared upper-cased
//   text    := anything up to the next "<"; blank unless it is the value of a pending leaf
//
// Each aggregate and leaf may stand only at its own place (the tables below); a PAYEE aggregate
// is skipped whole, and so is a vendor's sign-on extension (a name holding a "."). No entity or
// character reference is ever decoded: one refuses the file, and so does a declaration; an "&"
// that begins no reference ("C&A") is only a character of the text.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/sgml_markup.hpp"
#include "ledgrove/contracts/utf8.hpp"
#include "ofx_statement.hpp"
#include "readers.hpp"

namespace ledgrove::engine {
namespace {

constexpr std::size_t kMaxTagNameChars = 32;
constexpr std::string_view kBodyStart = "<OFX>";

constexpr std::array<std::string_view, 9> kHeaderKeys{"OFXHEADER", "DATA",        "VERSION",    "SECURITY",  "ENCODING",
                                                      "CHARSET",   "COMPRESSION", "OLDFILEUID", "NEWFILEUID"};
constexpr std::array<std::string_view, 4> kRequiredHeaderKeys{"OFXHEADER", "DATA", "VERSION", "ENCODING"};

// Aggregates and the parents they may stand directly inside ("OFX" stands at the top only).
enum class Aggregate : std::uint8_t {
  Ofx,
  SignOn,
  Sonrs,
  Fi,
  Status,
  BankMessages,
  StmtTrnRs,
  StmtRs,
  BankAcctFrom,
  BankTranList,
  StmtTrn,
  LedgerBal,
  AvailCash,
  AvailBal,
  None,
};
struct AggregateRule {
  std::string_view name;
  Aggregate id;
  Aggregate parent;
  Aggregate other_parent;
};
constexpr std::array<AggregateRule, 14> kAggregates{{
    {"OFX", Aggregate::Ofx, Aggregate::None, Aggregate::None},
    {"SIGNONMSGSRSV1", Aggregate::SignOn, Aggregate::Ofx, Aggregate::None},
    {"SONRS", Aggregate::Sonrs, Aggregate::SignOn, Aggregate::None},
    {"FI", Aggregate::Fi, Aggregate::Sonrs, Aggregate::None},
    {"STATUS", Aggregate::Status, Aggregate::Sonrs, Aggregate::StmtTrnRs},
    {"BANKMSGSRSV1", Aggregate::BankMessages, Aggregate::Ofx, Aggregate::None},
    {"STMTTRNRS", Aggregate::StmtTrnRs, Aggregate::BankMessages, Aggregate::None},
    {"STMTRS", Aggregate::StmtRs, Aggregate::StmtTrnRs, Aggregate::None},
    {"BANKACCTFROM", Aggregate::BankAcctFrom, Aggregate::StmtRs, Aggregate::None},
    {"BANKTRANLIST", Aggregate::BankTranList, Aggregate::StmtRs, Aggregate::None},
    {"STMTTRN", Aggregate::StmtTrn, Aggregate::BankTranList, Aggregate::None},
    {"LEDGERBAL", Aggregate::LedgerBal, Aggregate::StmtRs, Aggregate::None},
    {"AVAILCASH", Aggregate::AvailCash, Aggregate::StmtRs, Aggregate::None},
    {"AVAILBAL", Aggregate::AvailBal, Aggregate::StmtRs, Aggregate::None},
}};
// Inside STMTTRN only, and read past whole: its NAME is the payee's, not the transaction's.
constexpr std::string_view kSkippedAggregate = "PAYEE";
constexpr std::string_view kSkippedAggregateEnd = "</PAYEE>";

enum class Place : std::uint8_t { AnyAggregate, Sonrs, Stmtrs, BankAcctFrom, BankTranList, Balance, Transaction };
enum class Field : std::uint8_t { Dropped, Currency, BankId, BranchId, AccountId, Type, Posted, Amount, Fitid, Name, Memo };

struct LeafRule {
  std::string_view name;
  Place place;
  Field field;
};
constexpr std::array<LeafRule, 33> kLeaves{{
    {"CODE", Place::AnyAggregate, Field::Dropped},       {"SEVERITY", Place::AnyAggregate, Field::Dropped},
    {"MESSAGE", Place::AnyAggregate, Field::Dropped},    {"DTSERVER", Place::AnyAggregate, Field::Dropped},
    {"LANGUAGE", Place::AnyAggregate, Field::Dropped},   {"ORG", Place::AnyAggregate, Field::Dropped},
    {"FID", Place::AnyAggregate, Field::Dropped},        {"TRNUID", Place::AnyAggregate, Field::Dropped},
    {"CURDEF", Place::Stmtrs, Field::Currency},          {"BANKID", Place::BankAcctFrom, Field::BankId},
    {"BRANCHID", Place::BankAcctFrom, Field::BranchId},  {"ACCTID", Place::BankAcctFrom, Field::AccountId},
    {"ACCTTYPE", Place::BankAcctFrom, Field::Dropped},   {"DTSTART", Place::BankTranList, Field::Dropped},
    {"DTEND", Place::BankTranList, Field::Dropped},      {"BALAMT", Place::Balance, Field::Dropped},
    {"DTASOF", Place::Balance, Field::Dropped},          {"TRNTYPE", Place::Transaction, Field::Type},
    {"DTPOSTED", Place::Transaction, Field::Posted},     {"TRNAMT", Place::Transaction, Field::Amount},
    {"FITID", Place::Transaction, Field::Fitid},         {"NAME", Place::Transaction, Field::Name},
    {"MEMO", Place::Transaction, Field::Memo},           {"DTUSER", Place::Transaction, Field::Dropped},
    {"DTAVAIL", Place::Transaction, Field::Dropped},     {"REFNUM", Place::Transaction, Field::Dropped},
    {"CHECKNUM", Place::Transaction, Field::Dropped},    {"DTPROFUP", Place::Sonrs, Field::Dropped},
    {"DTACCTUP", Place::Sonrs, Field::Dropped},          {"MKTGINFO", Place::Stmtrs, Field::Dropped},
    {"SRVRTID", Place::Transaction, Field::Dropped},     {"PAYEEID", Place::Transaction, Field::Dropped},
    {"SIC", Place::Transaction, Field::Dropped},
}};
// A vendor's extension of the sign-on, whose value is dropped.
constexpr LeafRule kSignOnExtension{"", Place::AnyAggregate, Field::Dropped};

// Every name the reader knows, found by a hash of the upper-cased name: a tag is looked up with
// one probe or two instead of a comparison with each of the 48 names.
struct Element {
  std::string_view name;
  const AggregateRule* aggregate = nullptr;
  const LeafRule* leaf = nullptr;  // neither for the skipped aggregate
};
constexpr std::size_t kElementSlots = 128;

constexpr std::uint32_t name_hash(std::string_view name) noexcept {
  std::uint32_t h = 0;
  for (char c : name) h = h * 31 + static_cast<unsigned char>(c);
  return h;
}

constexpr std::array<Element, kElementSlots> make_element_table() {
  std::array<Element, kElementSlots> table{};
  auto put = [&table](Element element) {
    std::size_t slot = name_hash(element.name) & (kElementSlots - 1);
    while (!table[slot].name.empty()) slot = (slot + 1) & (kElementSlots - 1);
    table[slot] = element;
  };
  for (const AggregateRule& rule : kAggregates) put(Element{rule.name, &rule, nullptr});
  for (const LeafRule& rule : kLeaves) put(Element{rule.name, nullptr, &rule});
  put(Element{kSkippedAggregate, nullptr, nullptr});
  return table;
}
constexpr std::array<Element, kElementSlots> kElements = make_element_table();

// The element of an upper-cased name whose hash is `hash`, or nullptr.
const Element* find_element(std::string_view name, std::uint32_t hash) noexcept {
  for (std::size_t slot = hash & (kElementSlots - 1);; slot = (slot + 1) & (kElementSlots - 1)) {
    const Element& element = kElements[slot];
    if (element.name.empty()) return nullptr;
    if (element.name == name) return &element;
  }
}

char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_upper);
  return out;
}

bool is_ascii_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Most runs between tags are a line break; only a run holding something else needs the test for
// every Unicode white space.
bool is_blank(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), is_ascii_space) || trim_unicode_space(text).empty();
}

// A value's white space trimmed at both ends. ASCII white space is taken off first; only an end
// that is then no ASCII character can be other Unicode white space.
std::string_view trim_value(std::string_view text) noexcept {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  const auto is_ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  if (text.empty() || (is_ascii(text.front()) && is_ascii(text.back()))) return text;
  return trim_unicode_space(text);
}

// A statement's text where its bytes are decoded only where it matters: with no table the bytes
// are the text; with a single-byte encoding's table every byte of 0x80 and above stands for the
// character the table gives it. Tags, names and references are ASCII and so are found in the
// bytes themselves; a run's length, whether it is blank and the values kept are taken from its
// characters.
class StatementText {
 public:
  explicit StatementText(const std::uint16_t* table) : table_(table) {}

  // The run's length in UTF-8.
  [[nodiscard]] std::size_t length(std::string_view run) const noexcept {
    if (table_ == nullptr || !has_high_byte(run)) return run.size();
    std::size_t length = run.size();
    for (char c : run) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x80) length += table_[byte - 0x80] < 0x800 ? 1 : 2;
    }
    return length;
  }

  // The run as UTF-8: the run itself, or its decoding in `buffer`.
  [[nodiscard]] std::string_view decoded(std::string_view run, std::string& buffer) const {
    if (table_ == nullptr || !has_high_byte(run)) return run;
    buffer.clear();
    for (char c : run) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x80) {
        buffer.push_back(c);
      } else {
        contracts::append_utf8(buffer, table_[byte - 0x80]);
      }
    }
    return buffer;
  }

 private:
  const std::uint16_t* table_;
};

// A tag's name upper-cased, with its hash; read_tag_name is false for a name that is not 1 to 32
// of A-Z a-z 0-9 _ and ".".
struct TagName {
  std::array<char, kMaxTagNameChars> chars;
  std::size_t size = 0;
  std::uint32_t hash = 0;
  [[nodiscard]] std::string_view view() const noexcept { return {chars.data(), size}; }
};
bool read_tag_name(std::string_view name, TagName& out) noexcept {
  if (name.empty() || name.size() > kMaxTagNameChars) return false;
  std::uint32_t hash = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) {
      return false;
    }
    out.chars[i] = c;
    hash = hash * 31 + static_cast<unsigned char>(c);
  }
  out.size = name.size();
  out.hash = hash;
  return true;
}

bool is_name_start(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_name_char(char c) noexcept { return is_name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }
bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Whether an "&" in the text begins a reference: "&name;", or "&#" and decimal digits, or "&#x"
// and hexadecimal digits (the ";" optional after a character number). Any other "&" is text.
bool holds_sgml_reference(std::string_view text) noexcept {
  for (std::size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1)) {
    std::size_t i = at + 1;
    if (i < text.size() && text[i] == '#') {
      ++i;
      const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
      if (hex) ++i;
      const std::size_t digits = i;
      while (i < text.size() && (hex ? is_hex_digit(text[i]) : (text[i] >= '0' && text[i] <= '9'))) ++i;
      if (i > digits) return true;
      continue;
    }
    if (i >= text.size() || !is_name_start(text[i])) continue;
    while (i < text.size() && is_name_char(text[i])) ++i;
    if (i < text.size() && text[i] == ';') return true;
  }
  return false;
}

// Every non-blank line "KEY:VALUE" with a known key, a non-empty value and no key twice, and the
// four keys every OFX 1 header carries.
bool header_acceptable(std::string_view header) {
  std::vector<std::string> seen;
  while (!header.empty()) {
    const std::size_t lf = header.find('\n');
    std::string_view line = header.substr(0, lf);
    header = lf == std::string_view::npos ? std::string_view() : header.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode_space(line);
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string key = upper_ascii(trim_unicode_space(line.substr(0, colon)));
    if (std::find(kHeaderKeys.begin(), kHeaderKeys.end(), key) == kHeaderKeys.end()) return false;
    if (trim_unicode_space(line.substr(colon + 1)).empty()) return false;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return false;
    seen.push_back(std::move(key));
  }
  return std::all_of(kRequiredHeaderKeys.begin(), kRequiredHeaderKeys.end(), [&](std::string_view key) {
    return std::find(seen.begin(), seen.end(), key) != seen.end();
  });
}

using Step = std::expected<void, ImportOutcome>;

// Reads the body in one pass and, while the statement can still be accepted, makes each
// transaction into its entry as soon as its STMTTRN closes: no list of transactions is kept. What
// the statement answers is still decided in the order of reading the whole body first: a fault of
// the body found after a failing transaction is the answer, then the checks of the statement's
// own fields, and only then the first failing transaction.
class SgmlBodyReader {
 public:
  SgmlBodyReader(const ImportSourceContext& source, const ImportContext& context, ImportBudget& budget,
                 const StatementText& text, OfxEntryList* entries)
      : source_(source), context_(context), budget_(budget), text_(text), entries_(entries) {
    stack_.reserve(16);
  }

  Step read(std::string_view body) {
    std::size_t pos = 0;
    for (;;) {
      if (auto step = budget_poll(budget_); !step) return stop(step.error());
      const std::size_t lt = body.find('<', pos);
      const std::string_view run = body.substr(pos, lt == std::string_view::npos ? std::string_view::npos : lt - pos);
      if (pending_) {
        if (auto step = append_sgml_text(run); !step) return stop(step.error());
      } else if (!is_blank(text_.decoded(run, scratch_))) {
        return malformed();
      }
      if (lt == std::string_view::npos) break;
      const std::size_t gt = body.find('>', lt + 1);
      if (gt == std::string_view::npos) return malformed();
      std::string_view tag = body.substr(lt + 1, gt - lt - 1);
      const bool end_tag = tag.starts_with('/');
      if (end_tag) tag.remove_prefix(1);
      TagName name;
      if (!read_tag_name(tag, name)) return layout();
      if (auto step = end_tag ? on_end_tag(name) : on_start_tag(name); !step) return step;
      pos = gt + 1;
      if (skipping_) {
        // Nothing in a skipped aggregate is read: go on after its end tag.
        skipping_ = false;
        const std::size_t end = find_ignoring_ascii_case(body.substr(pos), kSkippedAggregateEnd);
        if (end == std::string_view::npos) return malformed();
        pos += end + kSkippedAggregateEnd.size();
      }
    }
    if (auto step = commit_pending(); !step) return step;
    if (!root_seen_ || !stack_.empty() || transaction_) return malformed();
    return {};
  }

  // The statement's own fields; its transactions went to the entry list as they closed.
  [[nodiscard]] const OfxStatement& statement() const noexcept { return statement_; }
  // The first transaction that failed to become an entry, if one did.
  [[nodiscard]] std::optional<ImportResult>& failed_transaction() noexcept { return failed_; }

 private:
  // A leaf's value is the one text run between its tag and the next tag, so it is kept where it
  // lies in the statement text.
  struct PendingLeaf {
    const LeafRule* rule;
    std::string_view value;
    bool overflowed = false;  // a NAME or MEMO past the text limit: discarded, never stored
  };

  Step on_end_tag(const TagName& name) {
    if (pending_ && pending_name() == name.view()) return commit_pending();
    if (auto step = commit_pending(); !step) return step;
    const Element* element = find_element(name.view(), name.hash);
    if (stack_.empty() || element == nullptr || element->aggregate != stack_.back()) return malformed();
    stack_.pop_back();
    if (element->aggregate->id == Aggregate::StmtTrn) {
      if (transactions_ >= context_.max_entries) return stop(ImportLimitKind::EntryLimit);
      ++transactions_;
      if (entries_ != nullptr && !failed_) {
        if (auto answer = entries_->add(*transaction_, budget_)) failed_ = std::move(*answer);
      }
      transaction_.reset();
    }
    return {};
  }

  Step on_start_tag(const TagName& name) {
    if (auto step = commit_pending(); !step) return step;
    const Element* element = find_element(name.view(), name.hash);
    if (element != nullptr && element->aggregate != nullptr) return open_aggregate(*element->aggregate);
    if (element != nullptr && element->leaf != nullptr) {
      if (!leaf_allowed_here(*element->leaf)) return layout();
      pending_ = PendingLeaf{element->leaf, std::string_view(), false};
      return {};
    }
    if (element != nullptr) {  // the skipped aggregate
      if (!transaction_ || stack_.empty() || stack_.back()->id != Aggregate::StmtTrn) return layout();
      skipping_ = true;
      return {};
    }
    if (name.view().find('.') != std::string_view::npos && in_sign_on()) {
      extension_name_ = name.view();
      pending_ = PendingLeaf{&kSignOnExtension, std::string_view(), false};
      return {};
    }
    return layout();
  }

  bool in_sign_on() const {
    return std::any_of(stack_.begin(), stack_.end(), [](const AggregateRule* a) { return a->id == Aggregate::SignOn; });
  }
  std::string_view pending_name() const {
    return pending_->rule == &kSignOnExtension ? std::string_view(extension_name_) : pending_->rule->name;
  }

  Step open_aggregate(const AggregateRule& rule) {
    if (stack_.empty()) {
      if (rule.id != Aggregate::Ofx || root_seen_) return malformed();
      root_seen_ = true;
    } else {
      const Aggregate parent = stack_.back()->id;
      if (rule.parent == Aggregate::None || (parent != rule.parent && parent != rule.other_parent)) return layout();
    }
    if (rule.id == Aggregate::StmtTrn) {
      if (transaction_) return malformed();
      transaction_.emplace();
    }
    if (stack_.size() >= context_.max_xml_depth) return stop(ImportLimitKind::XmlDepthLimit);
    stack_.push_back(&rule);
    return {};
  }

  bool leaf_allowed_here(const LeafRule& rule) const {
    if (stack_.empty()) return false;
    const Aggregate parent = stack_.back()->id;
    switch (rule.place) {
      case Place::AnyAggregate: return true;
      case Place::Sonrs: return parent == Aggregate::Sonrs;
      case Place::Stmtrs: return parent == Aggregate::StmtRs;
      case Place::BankAcctFrom: return parent == Aggregate::BankAcctFrom;
      case Place::BankTranList: return parent == Aggregate::BankTranList;
      case Place::Balance:
        return parent == Aggregate::LedgerBal || parent == Aggregate::AvailCash || parent == Aggregate::AvailBal;
      case Place::Transaction: return transaction_.has_value() && parent == Aggregate::StmtTrn;
    }
    return false;
  }

  // Adds one text run to the pending leaf's value, within the text limit (counted on the raw,
  // untrimmed text). A NAME or MEMO past the limit is only descriptive and is let go; any other
  // value past it stops the import.
  BudgetStep append_sgml_text(std::string_view run) {
    if (!pending_) return {};
    if (pending_->overflowed) return budget_poll(budget_);
    auto step = budget_cell_text(budget_, text_.length(pending_->value), text_.length(run));
    if (!step) {
      const Field field = pending_->rule->field;
      if (step.error() == ImportLimitKind::CellTextLimit && (field == Field::Name || field == Field::Memo)) {
        pending_->value = {};
        pending_->overflowed = true;
        return {};
      }
      return step;
    }
    pending_->value = run;
    return {};
  }

  // Stores the pending leaf (trimmed; an empty value is still a value) and clears it. False for
  // a field that already holds a value.
  bool commit_sgml_value() {
    const PendingLeaf leaf = *pending_;
    pending_.reset();
    const Field field = leaf.rule->field;
    if (field == Field::Dropped) return true;
    // Decoded only once it is known to be kept, into the buffer of its own field: a transaction's
    // values stay put until the transaction closes.
    auto value = [&] { return trim_value(text_.decoded(leaf.value, values_[static_cast<std::size_t>(field)])); };
    auto store_once = [&](auto& into) {
      if (into) return false;
      into.emplace(value());
      return true;
    };
    auto store_first = [&](auto& into) {
      if (!leaf.overflowed && !into) into.emplace(value());
      return true;
    };
    switch (field) {
      case Field::Dropped: return true;
      case Field::Currency: return store_once(statement_.currency);
      case Field::BankId: return store_once(statement_.bank_id);
      case Field::BranchId: return store_once(statement_.branch_id);
      case Field::AccountId: return store_once(statement_.account_id);
      case Field::Type: return store_once(transaction_->transaction_type);
      case Field::Posted: return store_once(transaction_->posted);
      case Field::Amount: return store_once(transaction_->amount);
      case Field::Fitid: return store_once(transaction_->fitid);
      case Field::Name: return store_first(transaction_->name);
      case Field::Memo: return store_first(transaction_->memo);
    }
    return true;
  }

  Step commit_pending() {
    if (!pending_) return {};
    if (!commit_sgml_value()) return failure(ImportSeverity::Adjustable, ImportCode::DuplicateOfxField);
    return {};
  }

  std::unexpected<ImportOutcome> failure(ImportSeverity severity, ImportCode code) const {
    return std::unexpected(failure_outcome(source_, severity, code));
  }
  std::unexpected<ImportOutcome> malformed() const { return failure(ImportSeverity::Unreadable, ImportCode::MalformedOfxSgml); }
  std::unexpected<ImportOutcome> layout() const { return failure(ImportSeverity::Adjustable, ImportCode::UnsupportedOfxLayout); }
  std::unexpected<ImportOutcome> stop(ImportLimitKind kind) const {
    return std::unexpected(limit_outcome(source_, kind));
  }

  const ImportSourceContext& source_;
  const ImportContext& context_;
  ImportBudget& budget_;
  const StatementText& text_;
  OfxEntryList* entries_;  // null while no entry can be accepted
  OfxStatement statement_;
  std::vector<const AggregateRule*> stack_;  // open aggregates, innermost last; leaves never go on it
  std::optional<PendingLeaf> pending_;
  std::optional<OfxTransactionValues> transaction_;
  std::uint64_t transactions_ = 0;  // closed so far
  std::optional<ImportResult> failed_;
  std::string extension_name_;  // the pending sign-on extension's name
  std::array<std::string, 11> values_;  // decoded values, by Field
  std::string scratch_;
  bool skipping_ = false;
  bool root_seen_ = false;
};

}  // namespace

std::size_t find_ignoring_ascii_case(std::string_view text, std::string_view needle) noexcept {
  if (text.size() < needle.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && ascii_upper(text[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool holds_forbidden_sgml_markup(std::string_view text) noexcept {
  static_assert(std::all_of(kForbiddenSgmlMarkup.begin(), kForbiddenSgmlMarkup.end(), [](std::string_view markup) {
    return markup.size() > 2 && markup[0] == '<' && (markup[1] == '!' || markup[1] == '?');
  }));
  // Each markup begins with "<!" or "<?": a statement holds a '<' before every tag but hardly
  // ever a '!' or a '?', so those are what is searched for.
  for (const char mark : {'!', '?'}) {
    for (std::size_t at = text.find(mark, 1); at != std::string_view::npos; at = text.find(mark, at + 1)) {
      if (text[at - 1] != '<') continue;
      const std::string_view rest = text.substr(at - 1);
      for (std::string_view markup : kForbiddenSgmlMarkup) {
        if (markup[1] != mark || rest.size() < markup.size()) continue;
        std::size_t k = 2;
        while (k < markup.size() && ascii_upper(rest[k]) == markup[k]) ++k;
        if (k == markup.size()) return true;
      }
    }
  }
  return false;
}

// Room to reserve for a body's entries: no transaction that becomes an entry takes fewer bytes
// than this, so the guess is never short by much for a real statement, and pages reserved but
// never written cost nothing.
constexpr std::size_t kLeastTransactionBytes = 64;

ImportResult read_ofx_sgml_source(std::string_view input, std::string_view input_sha256, const SourceMapping& mapping,
                                  const ImportSourceContext& source, const ImportContext& context) {
  ImportBudget budget(context);
  auto bytes = ofx_bytes(input, mapping, OfxFlavour::Sgml);
  if (!bytes) return failure_outcome(source, ImportSeverity::Adjustable, bytes.error());
  const std::string_view text = bytes->text.text();
  const StatementText statement_text(bytes->table);

  const std::size_t body_start = find_ignoring_ascii_case(text, kBodyStart);
  if (body_start == std::string_view::npos) {
    return failure_outcome(source, ImportSeverity::Unreadable, ImportCode::MalformedOfxSgml);
  }
  // Nothing is ever expanded, so anything that could declare or use an entity is refused outright.
  if (holds_forbidden_sgml_markup(text) || holds_sgml_reference(text)) {
    return failure_outcome(source, ImportSeverity::Unreadable, ImportCode::SgmlEntityForbidden);
  }
  std::string header;
  if (!header_acceptable(statement_text.decoded(text.substr(0, body_start), header))) {
    return failure_outcome(source, ImportSeverity::Adjustable, ImportCode::UnsupportedOfxHeader);
  }

  const std::string_view body = text.substr(body_start);
  std::optional<OfxEntryList> entries;
  if (ofx_statement_may_pass(mapping, source)) {
    const std::size_t expected = std::min<std::uint64_t>(context.max_entries, body.size() / kLeastTransactionBytes + 1);
    entries.emplace(input_sha256, mapping, source, context, expected);
  }
  SgmlBodyReader reader(source, context, budget, statement_text, entries ? &*entries : nullptr);
  if (auto read = reader.read(body); !read) return std::move(read.error());

  std::string fingerprint;
  if (auto refused = refuse_ofx_statement(reader.statement(), mapping, source, fingerprint)) {
    return std::move(*refused);
  }
  // The statement's checks pass only where entries could be made from the start.
  if (!entries) std::abort();
  if (auto& failed = reader.failed_transaction()) return std::move(*failed);
  return entries->finish(std::move(fingerprint));
}

}  // namespace ledgrove::engine
