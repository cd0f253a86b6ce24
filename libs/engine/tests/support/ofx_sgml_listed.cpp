// The OFX SGML reader as it was before it built each entry as its transaction closed: the whole
// body read into a list of transactions (values kept where they lie in the text), then that list
// handed to build_ofx_statement. Kept as the reference the reader is held to.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/ofx_statement.hpp"
#include "import/sgml_markup.hpp"
#include "support/ofx_sgml_listed.hpp"

namespace ledgrove::engine::testing {
namespace {

constexpr std::size_t kMaxTagNameChars = 32;
// Matched ignoring case; the text before it is the header, and the body starts at its bracket.
constexpr std::string_view kBodyStart = "<OFX>";

constexpr std::array<std::string_view, 9> kHeaderKeys{"OFXHEADER", "DATA",        "VERSION",    "SECURITY",  "ENCODING",
                                                      "CHARSET",   "COMPRESSION", "OLDFILEUID", "NEWFILEUID"};
constexpr std::array<std::string_view, 4> kRequiredHeaderKeys{"OFXHEADER", "DATA", "VERSION", "ENCODING"};

// Aggregates and the parents they may stand directly inside ("OFX" stands at the top only).
struct AggregateRule {
  std::string_view name;
  // An empty parent matches nothing, since an open aggregate has a non-empty name. STATUS is the
  // one row that uses both, standing inside SONRS or STMTTRNRS.
  std::string_view parent;
  std::string_view other_parent;
};
constexpr std::array<AggregateRule, 14> kAggregates{{
    {"OFX", "", ""},
    {"SIGNONMSGSRSV1", "OFX", ""},
    {"SONRS", "SIGNONMSGSRSV1", ""},
    {"FI", "SONRS", ""},
    {"STATUS", "SONRS", "STMTTRNRS"},
    {"BANKMSGSRSV1", "OFX", ""},
    {"STMTTRNRS", "BANKMSGSRSV1", ""},
    {"STMTRS", "STMTTRNRS", ""},
    {"BANKACCTFROM", "STMTRS", ""},
    {"BANKTRANLIST", "STMTRS", ""},
    {"STMTTRN", "BANKTRANLIST", ""},
    {"LEDGERBAL", "STMTRS", ""},
    {"AVAILCASH", "STMTRS", ""},
    {"AVAILBAL", "STMTRS", ""},
}};
// Inside STMTTRN only, and read past whole: its NAME is the payee's, not the transaction's.
constexpr std::string_view kSkippedAggregate = "PAYEE";
constexpr std::string_view kSkippedAggregateEnd = "</PAYEE>";
constexpr std::string_view kSignOn = "SIGNONMSGSRSV1";

// Where a leaf may stand. Balance covers LEDGERBAL, AVAILCASH and AVAILBAL; Transaction means
// directly inside STMTTRN.
enum class Place : std::uint8_t { AnyAggregate, Sonrs, Stmtrs, BankAcctFrom, BankTranList, Balance, Transaction };
// Dropped leaves still have to stand in a permitted place and keep within the text limit; only
// their value goes nowhere, so repeating one is no duplicate.
enum class Field : std::uint8_t { Dropped, Currency, BankId, BranchId, AccountId, Type, Posted, Amount, Fitid, Name, Memo };

struct LeafRule {
  std::string_view name;
  Place place;
  Field field;
};
// A name that is not here is refused as an unsupported layout unless it is an aggregate, PAYEE or
// a dotted name in the sign-on. The count must grow with the rows, or the table does not compile.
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

// Changes a to z only, whatever the locale, so the bytes of multi-byte characters pass through.
char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_upper);
  return out;
}


bool is_blank(std::string_view text) noexcept { return trim_unicode_space(text).empty(); }

// Blanks and slashes are not name characters, so a tag with attributes or a self-closed one fails
// here and is reported as a layout failure.
bool valid_tag_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxTagNameChars) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  });
}

bool is_name_start(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_name_char(char c) noexcept { return is_name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }
bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Whether an "&" in the text begins a reference: "&name;", or "&#" and decimal digits, or "&#x"
// and hexadecimal digits (the ";" optional after a character number). Any other "&" is text.
bool holds_sgml_reference(std::string_view text) noexcept {
  // AT&T; holds a reference, because a name and a semicolon follow the ampersand, while plain AT&T
  // and A & B are text. The search resumes just after the ampersand, so a failed candidate does
  // not hide the next: in &a&b; the second one counts.
  for (std::size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1)) {
    std::size_t i = at + 1;
    if (i < text.size() && text[i] == '#') {
      ++i;
      const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
      if (hex) ++i;
      const std::size_t digits = i;
      while (i < text.size() && (hex ? is_hex_digit(text[i]) : (text[i] >= '0' && text[i] <= '9'))) ++i;
      // At least one digit is needed: &#70 counts even without a semicolon, &#x alone does not.
      if (i > digits) return true;
      continue;
    }
    if (i >= text.size() || !is_name_start(text[i])) continue;
    while (i < text.size() && is_name_char(text[i])) ++i;
    if (i < text.size() && text[i] == ';') return true;
  }
  return false;
}

// The result points into the static table and is null for an unknown name. The comparison is
// exact, so the name must already be upper case.
const AggregateRule* find_aggregate(std::string_view name) noexcept {
  const auto* it = std::find_if(kAggregates.begin(), kAggregates.end(), [&](const auto& r) { return r.name == name; });
  return it == kAggregates.end() ? nullptr : &*it;
}

const LeafRule* find_leaf(std::string_view name) noexcept {
  const auto* it = std::find_if(kLeaves.begin(), kLeaves.end(), [&](const auto& r) { return r.name == name; });
  return it == kLeaves.end() ? nullptr : &*it;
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
    // The first colon splits the line, so a value may hold more of them.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    // Raised to upper case, so version and VERSION are the same key and giving both is a
    // duplicate.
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

// Reads one body in a single call of read; the results are fetched afterwards. The state is not
// reset between calls, so an object serves one body. Transaction values are views, and the source,
// context and budget are references: the text and all three must outlive the reader's use.
class SgmlBodyReader {
 public:
  SgmlBodyReader(const ImportSourceContext& source, const ImportContext& context, ImportBudget& budget)
      : source_(source), context_(context), budget_(budget) {}

  // Each round handles the text before the next tag and then the tag itself. For TRNAMT with value
  // -20.5 followed directly by FITID, the first tag opens a pending leaf, the run -20.5 becomes
  // its value, and the FITID tag stores it before opening its own. A leaf's end tag is therefore
  // optional.
  Step read(std::string_view body) {
    std::size_t pos = 0;
    for (;;) {
      // Polled once for each tag, so cancellation and the deadline are noticed inside a long body.
      if (auto step = budget_poll(budget_); !step) return stop(step.error());
      const std::size_t lt = body.find('<', pos);
      const std::string_view run = body.substr(pos, lt == std::string_view::npos ? std::string_view::npos : lt - pos);
      if (pending_) {
        if (auto step = append_sgml_text(run); !step) return stop(step.error());
      } else if (!is_blank(run)) {
        // Only a pending leaf may own text; anything but space between aggregates or after a
        // leaf's end tag is malformed.
        return malformed();
      }
      if (lt == std::string_view::npos) break;
      const std::size_t gt = body.find('>', lt + 1);
      if (gt == std::string_view::npos) return malformed();
      std::string_view tag = body.substr(lt + 1, gt - lt - 1);
      const bool end_tag = tag.starts_with('/');
      if (end_tag) tag.remove_prefix(1);
      if (!valid_tag_name(tag)) return layout();
      const std::string name = upper_ascii(tag);
      if (auto step = end_tag ? on_end_tag(name) : on_start_tag(name); !step) return step;
      pos = gt + 1;
      if (skipping_) {
        // Nothing in a skipped aggregate is read: go on after its end tag.
        skipping_ = false;
        // The first end tag closes the skip, and the tags before it are not checked against the
        // tables. Without one the body is malformed.
        const std::size_t end = find_ignoring_ascii_case(body.substr(pos), kSkippedAggregateEnd);
        if (end == std::string_view::npos) return malformed();
        pos += end + kSkippedAggregateEnd.size();
      }
    }
    // A leaf still pending here has an open aggregate around it, so the next check refuses the
    // body, unless storing the leaf finds a duplicate first.
    if (auto step = commit_pending(); !step) return step;
    if (!root_seen_ || !stack_.empty() || transaction_) return malformed();
    return {};
  }

  // The statement's own fields; its transactions are read one at a time with transaction_into.
  [[nodiscard]] const OfxStatement& statement() const noexcept { return statement_; }
  [[nodiscard]] std::size_t transaction_count() const noexcept { return transactions_.size(); }
  // The index must be below transaction_count; it is not checked. The caller may pass the same
  // object again: assign can reuse a string's storage, and reset clears a field this transaction
  // lacks, so no value of the previous one remains.
  void transaction_into(std::size_t i, OfxTransaction& into) const {
    const SgmlTransaction& t = transactions_[i];
    auto put = [](const std::optional<std::string_view>& from, std::optional<std::string>& to) {
      if (!from) {
        to.reset();
      } else if (to) {
        to->assign(*from);
      } else {
        to.emplace(*from);
      }
    };
    put(t.transaction_type, into.transaction_type);
    put(t.posted, into.posted);
    put(t.amount, into.amount);
    put(t.fitid, into.fitid);
    put(t.name, into.name);
    put(t.memo, into.memo);
  }

  void reserve_transactions(std::size_t count) { reserve_in_huge_pages(transactions_, count); }

 private:
  // A leaf's value is the one text run between its tag and the next tag, so it is kept where it
  // lies in the statement text.
  struct PendingLeaf {
    const LeafRule* rule;
    std::string_view value;
    bool overflowed = false;  // a NAME or MEMO past the text limit: discarded, never stored
  };
  // One STMTTRN aggregate, its values (trimmed) where they lie in the statement text: a whole
  // statement's transactions take a fraction of the memory of copies, and each becomes an
  // OfxTransaction only when its entry is built.
  struct SgmlTransaction {
    // No value means the tag never came; an empty view means it came without text.
    // transaction_into keeps the two apart.
    std::optional<std::string_view> transaction_type;
    std::optional<std::string_view> posted;
    std::optional<std::string_view> amount;
    std::optional<std::string_view> fitid;
    std::optional<std::string_view> name;
    std::optional<std::string_view> memo;
  };

  Step on_end_tag(const std::string& name) {
    if (pending_ && pending_name() == name) return commit_pending();
    if (auto step = commit_pending(); !step) return step;
    // Covers an aggregate closed out of order and a leaf's end tag with no such leaf pending.
    if (stack_.empty() || stack_.back() != name) return malformed();
    stack_.pop_back();
    if (name == "STMTTRN") {
      // Checked before the push: with max_entries at 1, the second STMTTRN to close stops the
      // import.
      if (transactions_.size() >= context_.max_entries) return stop(ImportLimitKind::EntryLimit);
      // STMTTRN goes on the stack only after transaction_ is filled, so there is a value to take.
      transactions_.push_back(*transaction_);
      transaction_.reset();
    }
    return {};
  }

  Step on_start_tag(const std::string& name) {
    // Must come first: this tag ends the previous leaf, and opening a new one would overwrite its
    // value.
    if (auto step = commit_pending(); !step) return step;
    if (name == kSkippedAggregate) {
      if (!transaction_ || stack_.empty() || stack_.back() != "STMTTRN") return layout();
      // Only a request; read makes the jump, since it holds the position in the text.
      skipping_ = true;
      return {};
    }
    if (const AggregateRule* rule = find_aggregate(name)) return open_aggregate(*rule);
    if (const LeafRule* rule = find_leaf(name)) {
      if (!leaf_allowed_here(*rule)) return layout();
      pending_ = PendingLeaf{rule, std::string_view(), false};
      return {};
    }
    // Extensions are told by a dot in the name and accepted at any depth of the sign-on, FI and
    // STATUS included; elsewhere the same name is a layout failure.
    if (name.find('.') != std::string::npos && in_sign_on()) {
      // Kept in a member because the shared rule has an empty name and the string passed in lives
      // only for this round; the leaf's end tag is compared with it.
      extension_name_ = name;
      pending_ = PendingLeaf{&kSignOnExtension, std::string_view(), false};
      return {};
    }
    return layout();
  }

  bool in_sign_on() const { return std::find(stack_.begin(), stack_.end(), kSignOn) != stack_.end(); }
  std::string_view pending_name() const {
    return pending_->rule == &kSignOnExtension ? std::string_view(extension_name_) : pending_->rule->name;
  }

  Step open_aggregate(const AggregateRule& rule) {
    if (stack_.empty()) {
      // At the top only OFX is accepted, and only once: a second root or another aggregate is
      // malformed rather than a layout failure.
      if (rule.name != "OFX" || root_seen_) return malformed();
      root_seen_ = true;
    } else {
      const std::string& parent = stack_.back();
      if (rule.parent.empty() || (parent != rule.parent && parent != rule.other_parent)) return layout();
    }
    if (rule.name == "STMTTRN") {
      if (transaction_) return malformed();
      transaction_.emplace();
    }
    // Leaves are not counted: STMTTRN is the sixth open aggregate, so a limit of 6 lets it in and
    // 5 stops it.
    if (stack_.size() >= context_.max_xml_depth) return stop(ImportLimitKind::XmlDepthLimit);
    stack_.emplace_back(rule.name);
    return {};
  }

  bool leaf_allowed_here(const LeafRule& rule) const {
    // A leaf outside the root is a layout failure, unlike an aggregate there.
    if (stack_.empty()) return false;
    const std::string& parent = stack_.back();
    switch (rule.place) {
      case Place::AnyAggregate: return true;
      case Place::Sonrs: return parent == "SONRS";
      case Place::Stmtrs: return parent == "STMTRS";
      case Place::BankAcctFrom: return parent == "BANKACCTFROM";
      case Place::BankTranList: return parent == "BANKTRANLIST";
      case Place::Balance: return parent == "LEDGERBAL" || parent == "AVAILCASH" || parent == "AVAILBAL";
      case Place::Transaction: return transaction_.has_value() && parent == "STMTTRN";
    }
    return false;
  }

  // Adds one text run to the pending leaf's value, within the text limit (counted on the raw,
  // untrimmed text). A NAME or MEMO past the limit is only descriptive and is let go; any other
  // value past it stops the import.
  BudgetStep append_sgml_text(std::string_view run) {
    if (!pending_) return {};
    if (pending_->overflowed) return budget_poll(budget_);
    auto step = budget_cell_text(budget_, pending_->value.size(), run.size());
    if (!step) {
      const Field field = pending_->rule->field;
      if (step.error() == ImportLimitKind::CellTextLimit && (field == Field::Name || field == Field::Memo)) {
        pending_->value = {};
        pending_->overflowed = true;
        return {};
      }
      return step;
    }
    // A plain assignment is enough, because the next tag commits the leaf before a second run can
    // arrive.
    pending_->value = run;
    return {};
  }

  // Stores the pending leaf (trimmed; an empty value is still a value) and clears it. False for
  // a field that already holds a value.
  bool commit_sgml_value() {
    // Taken out and cleared first, so no leaf stays pending even when storing fails.
    PendingLeaf leaf = std::move(*pending_);
    pending_.reset();
    const std::string_view value = trim_unicode_space(leaf.value);
    auto store_once = [&](auto& field) {
      // A second value is refused even when the first was empty or the two are equal.
      if (field) return false;
      field.emplace(value);
      return true;
    };
    auto store_first = [&](auto& field) {
      // The first one wins, an empty one included. One that overflowed leaves the field open, so a
      // later NAME or MEMO can still fill it.
      if (!leaf.overflowed && !field) field.emplace(value);
      return true;
    };
    switch (leaf.rule->field) {
      case Field::Dropped: return true;
      case Field::Currency: return store_once(statement_.currency);
      case Field::BankId: return store_once(statement_.bank_id);
      case Field::BranchId: return store_once(statement_.branch_id);
      case Field::AccountId: return store_once(statement_.account_id);
      // transaction_ holds a value here: these leaves are allowed only inside STMTTRN, and its end
      // tag commits the last leaf before the transaction is reset.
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
  OfxStatement statement_;
  std::vector<std::string> stack_;  // open aggregates, innermost last; leaves never go on it
  std::optional<PendingLeaf> pending_;
  std::optional<SgmlTransaction> transaction_;
  std::vector<SgmlTransaction> transactions_;  // in file order
  std::string extension_name_;  // the pending sign-on extension's name
  bool skipping_ = false;
  bool root_seen_ = false;
};

bool holds_forbidden_markup_one_pass(std::string_view text) noexcept {
  // The scan stops only at opening brackets and compares from the second character on; a marker
  // with another first character would be missed, so the build refuses one.
  static_assert(std::all_of(kForbiddenSgmlMarkup.begin(), kForbiddenSgmlMarkup.end(),
                            [](std::string_view markup) { return markup.starts_with('<'); }));
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    const std::string_view rest = text.substr(at);
    for (std::string_view markup : kForbiddenSgmlMarkup) {
      if (rest.size() < markup.size()) continue;
      // The text is raised to upper case and the marker is not, so a marker spelt with a
      // lower-case letter would match nothing.
      std::size_t k = 1;
      while (k < markup.size() && ascii_upper(rest[k]) == markup[k]) ++k;
      if (k == markup.size()) return true;
    }
  }
  return false;
}

}  // namespace

// The order of the checks picks the code when a file has several faults: decoding, a missing root,
// forbidden markup or references, the header, then the body. One budget runs through both reading
// and building.
ImportResult read_ofx_sgml_listed(std::string_view input, std::string_view input_sha256, const SourceMapping& mapping,
                                  const ImportSourceContext& source, const ImportContext& context) {
  ImportBudget budget(context);
  auto decoded = decode_ofx_text(input, mapping, OfxFlavour::Sgml);
  if (!decoded) return failure_outcome(source, ImportSeverity::Adjustable, decoded.error());
  // A view into decoded, which must live until build_ofx_statement returns, as the reader's
  // transactions point into this text.
  const std::string_view text = decoded->text();

  const std::size_t body_start = find_ignoring_ascii_case(text, kBodyStart);
  if (body_start == std::string_view::npos) {
    return failure_outcome(source, ImportSeverity::Unreadable, ImportCode::MalformedOfxSgml);
  }
  // Nothing is ever expanded, so anything that could declare or use an entity is refused outright.
  if (holds_forbidden_markup_one_pass(text) || holds_sgml_reference(text)) {
    // The whole text was searched, header included, so a reference there gives this code and not
    // the header's.
    return failure_outcome(source, ImportSeverity::Unreadable, ImportCode::SgmlEntityForbidden);
  }
  if (!header_acceptable(text.substr(0, body_start))) {
    return failure_outcome(source, ImportSeverity::Adjustable, ImportCode::UnsupportedOfxHeader);
  }

  SgmlBodyReader reader(source, context, budget);
  reader.reserve_transactions(transaction_capacity(text.substr(body_start), context.max_entries));
  if (auto read = reader.read(text.substr(body_start)); !read) return std::move(read.error());
  return build_ofx_statement(
      reader.statement(), reader.transaction_count(),
      [&reader](std::size_t i, OfxTransaction& into) { reader.transaction_into(i, into); }, input_sha256, mapping,
      source, context, budget);
}

}  // namespace ledgrove::engine::testing
