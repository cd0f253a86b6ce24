// OFX 2 statements: an XML document whose root is "OFX". Structure is checked loosely (only the
// root and STMTTRN have placement rules; elements are compared by local name, and a name outside
// the vocabulary refuses the file only once the whole document has been read), values strictly:
// they are taken exactly as written, references resolved, nothing trimmed.
//
// Captured values, judged against the element's parent:
//
//   element                            captured when                      stored into
//   TRNTYPE DTPOSTED TRNAMT FITID      a transaction is open, in STMTTRN  the transaction, once
//   NAME MEMO                          a transaction is open, in STMTTRN  the transaction, first kept
//   CURDEF                             in STMTRS                          the statement, once
//   BANKID BRANCHID ACCTID             in BANKACCTFROM                    the statement, once
//
// Every other element of the vocabulary is accepted wherever it stands and its content ignored.
// A PAYEE aggregate of a transaction and a vendor's extension of the sign-on (a name holding a
// ".") are skipped with everything inside them.

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/xml_reader.hpp"
#include "ofx_statement.hpp"
#include "readers.hpp"

namespace ledgrove::engine {
namespace {

constexpr std::size_t kMaxElementNameChars = 32;

// 1 to 32 upper-case ASCII letters, digits or ".".
bool valid_element_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxElementNameChars) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'; });
}

bool in_sign_on(const std::vector<std::string>& stack) {
  return std::find(stack.begin(), stack.end(), "SIGNONMSGSRSV1") != stack.end();
}

bool is_xml_blank(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

bool is_transaction_value(std::string_view name) noexcept {
  return name == "TRNTYPE" || name == "DTPOSTED" || name == "TRNAMT" || name == "FITID" || name == "NAME" ||
         name == "MEMO";
}

// Whether the value of `name`, on top of `stack`, is one the statement keeps.
bool is_captured_ofx_value(std::string_view name, const std::vector<std::string>& stack, bool transaction_open) {
  if (stack.size() < 2) return false;
  const std::string_view parent = stack[stack.size() - 2];
  if (is_transaction_value(name)) return transaction_open && parent == "STMTTRN";
  if (name == "CURDEF") return parent == "STMTRS";
  if (name == "BANKID" || name == "BRANCHID" || name == "ACCTID") return parent == "BANKACCTFROM";
  return false;
}

ImportOutcome xml_failure_outcome(const ImportSourceContext& source, XmlAppendFailure kind) {
  switch (kind) {
    case XmlAppendFailure::UndecodableText: return failure_outcome(source, ImportSeverity::Unreadable, ImportCode::MalformedOfxXml);
    case XmlAppendFailure::ForbiddenReference:
      return failure_outcome(source, ImportSeverity::Unreadable, ImportCode::XmlEntityForbidden);
    case XmlAppendFailure::Cancelled: return limit_outcome(source, ImportLimitKind::Cancelled);
    case XmlAppendFailure::DeadlineExceeded: return limit_outcome(source, ImportLimitKind::DeadlineExceeded);
    case XmlAppendFailure::CellTextLimit: return limit_outcome(source, ImportLimitKind::CellTextLimit);
  }
  return failure_outcome(source, ImportSeverity::Unreadable, ImportCode::MalformedOfxXml);
}

using Step = std::expected<void, ImportOutcome>;

class OfxXmlReader {
 public:
  OfxXmlReader(const ImportSourceContext& source, const ImportContext& context, ImportBudget& budget)
      : source_(source), context_(context), budget_(budget) {
    text_budget_.max_cell_text_bytes = context.max_cell_text_bytes;
    text_budget_.poll = [&context]() -> std::optional<XmlStop> {
      if (context.cancelled()) return XmlStop::Cancelled;
      if (context.deadline_passed()) return XmlStop::DeadlineExceeded;
      return std::nullopt;
    };
  }

  Step read(std::string_view text) {
    XmlReaderOptions options;
    // The depth limit is counted here, so that the checks of a start tag come before it; the
    // reader's own limit sits one above and never fires first.
    options.max_depth = context_.max_xml_depth >= std::numeric_limits<std::size_t>::max() - 1
                            ? std::numeric_limits<std::size_t>::max()
                            : static_cast<std::size_t>(context_.max_xml_depth) + 1;
    // Attributes play no part in a statement and are never looked at.
    options.attribute_check = XmlAttributeCheck::OnLookup;
    XmlReader reader(text, options);
    for (;;) {
      if (auto step = budget_poll(budget_); !step) return stop(step.error());
      auto event = reader.next();
      if (!event) {
        if (event.error().kind == XmlErrorKind::DoctypeForbidden) return unreadable(ImportCode::XmlDoctypeForbidden);
        return malformed();
      }
      Step step;
      switch (event->kind) {
        case XmlEventKind::StartTag: step = on_start(event->local_name()); break;
        case XmlEventKind::EndTag: step = on_end(event->local_name()); break;
        case XmlEventKind::EmptyElement: step = on_empty(event->local_name()); break;
        case XmlEventKind::Text: step = on_text(event->text, false); break;
        case XmlEventKind::CData: step = on_text(event->text, true); break;
        case XmlEventKind::Reference: step = on_reference(event->name); break;
        case XmlEventKind::Doctype: return unreadable(ImportCode::XmlDoctypeForbidden);
        case XmlEventKind::Comment:
        case XmlEventKind::Declaration:
        case XmlEventKind::ProcessingInstruction: break;
        case XmlEventKind::NeedInput:  // a reader over a whole document never asks for more
        case XmlEventKind::EndOfInput: return on_end_of_input();
      }
      if (!step) return step;
    }
  }

  OfxStatement take_statement() { return std::move(statement_); }

  void reserve_transactions(std::size_t count) { reserve_in_huge_pages(statement_.transactions, count); }

 private:
  struct Capture {
    std::string name;
    std::string value;
    bool overflowed = false;  // a NAME or MEMO past the text limit: dropped, never stored
  };

  Step on_start(std::string_view name) {
    if (capture_) return malformed();
    if (skip_depth_ > 0) {
      ++skip_depth_;
      stack_.emplace_back(name);
      if (stack_.size() > context_.max_xml_depth) return stop(ImportLimitKind::XmlDepthLimit);
      return {};
    }
    if (!valid_element_name(name)) return layout();
    if (stack_.empty()) {
      if (name != "OFX" || root_seen_) return malformed();
      root_seen_ = true;
    }
    const bool payee = name == "PAYEE" && transaction_ && stack_.back() == "STMTTRN";
    const bool extension = name.find('.') != std::string_view::npos && in_sign_on(stack_);
    if (payee || extension) {
      skip_depth_ = 1;
      stack_.emplace_back(name);
      if (stack_.size() > context_.max_xml_depth) return stop(ImportLimitKind::XmlDepthLimit);
      return {};
    }
    if (!is_ofx_element(name)) outside_vocabulary_ = true;
    if (name == "STMTTRN") {
      if (stack_.empty() || stack_.back() != "BANKTRANLIST" || transaction_) return layout();
      transaction_.emplace();
    }
    stack_.emplace_back(name);
    if (stack_.size() > context_.max_xml_depth) return stop(ImportLimitKind::XmlDepthLimit);
    if (is_captured_ofx_value(name, stack_, transaction_.has_value())) capture_ = Capture{std::string(name), {}, false};
    return {};
  }

  Step on_end(std::string_view name) {
    if (stack_.empty() || stack_.back() != name) return malformed();
    if (skip_depth_ > 0) {
      --skip_depth_;
      stack_.pop_back();
      return {};
    }
    if (capture_) {
      Capture capture = std::move(*capture_);
      capture_.reset();
      if (!capture.overflowed && !store(capture.name, std::move(capture.value))) {
        return failure(ImportSeverity::Adjustable, ImportCode::DuplicateOfxField);
      }
    }
    if (name == "STMTTRN") {
      if (!transaction_) return malformed();
      if (statement_.transactions.size() >= context_.max_entries) return stop(ImportLimitKind::EntryLimit);
      statement_.transactions.push_back(std::move(*transaction_));
      transaction_.reset();
    }
    stack_.pop_back();
    if (stack_.empty()) root_closed_ = true;
    return {};
  }

  Step on_empty(std::string_view name) {
    if (capture_) return malformed();
    if (skip_depth_ > 0) return {};
    if (!valid_element_name(name)) return layout();
    if (stack_.empty()) {
      if (name != "OFX" || root_seen_) return malformed();
      root_seen_ = true;
      root_closed_ = true;
      return {};
    }
    if (name.find('.') != std::string_view::npos && in_sign_on(stack_)) return {};
    if (!is_ofx_element(name)) outside_vocabulary_ = true;
    if (name == "NAME" || name == "MEMO") return {};
    if (name == "STMTTRN") return failure(ImportSeverity::Adjustable, ImportCode::MissingRequiredField);
    // Judged as if it were a start tag here: an empty element cannot stand for a required value.
    stack_.emplace_back(name);
    const bool captured = is_captured_ofx_value(name, stack_, transaction_.has_value());
    stack_.pop_back();
    if (captured) return failure(ImportSeverity::Adjustable, ImportCode::MissingRequiredField);
    return {};
  }

  // Text and CDATA. Text is unescaped; a CDATA section is taken literally.
  Step on_text(std::string_view text, bool literal) {
    if (!capture_) {
      if (stack_.empty() && !is_xml_blank(text)) return malformed();
      return {};
    }
    if (capture_->overflowed) return {};
    if (literal) {
      if (auto step = budget_cell_text(budget_, capture_->value.size(), text.size()); !step) {
        if (step.error() == ImportLimitKind::CellTextLimit) return on_value_overflow();
        return stop(step.error());
      }
      capture_->value.append(text);
      return {};
    }
    return appended(append_xml_text(capture_->value, text, text_budget_));
  }

  Step on_reference(std::string_view name) {
    if (!capture_) {
      if (stack_.empty()) return unreadable(ImportCode::XmlEntityForbidden);
      // Not kept, but a reference the statement could not have used is still refused.
      scratch_.clear();
      if (auto step = append_xml_reference(scratch_, name, text_budget_); !step) {
        return std::unexpected(xml_failure_outcome(source_, step.error()));
      }
      return {};
    }
    if (capture_->overflowed) return {};
    return appended(append_xml_reference(capture_->value, name, text_budget_));
  }

  Step appended(XmlStep step) {
    if (step) return {};
    if (step.error() == XmlAppendFailure::CellTextLimit) return on_value_overflow();
    return std::unexpected(xml_failure_outcome(source_, step.error()));
  }

  // A NAME or MEMO past the limit is only descriptive and is let go; any other value stops.
  Step on_value_overflow() {
    if (capture_->name == "NAME" || capture_->name == "MEMO") {
      capture_->value.clear();
      capture_->value.shrink_to_fit();
      capture_->overflowed = true;
      return {};
    }
    return stop(ImportLimitKind::CellTextLimit);
  }

  // False for a field that must appear once and already holds a value.
  bool store(std::string_view name, std::string value) {
    auto once = [&value](std::optional<std::string>& field) {
      if (field) return false;
      field = std::move(value);
      return true;
    };
    auto first = [&value](std::optional<std::string>& field) {
      if (!field) field = std::move(value);
      return true;
    };
    if (name == "CURDEF") return once(statement_.currency);
    if (name == "BANKID") return once(statement_.bank_id);
    if (name == "BRANCHID") return once(statement_.branch_id);
    if (name == "ACCTID") return once(statement_.account_id);
    if (!transaction_) return true;
    if (name == "TRNTYPE") return once(transaction_->transaction_type);
    if (name == "DTPOSTED") return once(transaction_->posted);
    if (name == "TRNAMT") return once(transaction_->amount);
    if (name == "FITID") return once(transaction_->fitid);
    if (name == "NAME") return first(transaction_->name);
    if (name == "MEMO") return first(transaction_->memo);
    return true;
  }

  Step on_end_of_input() {
    if (!root_seen_ || !root_closed_ || !stack_.empty() || capture_ || transaction_) return malformed();
    if (outside_vocabulary_) return layout();
    return {};
  }

  std::unexpected<ImportOutcome> failure(ImportSeverity severity, ImportCode code) const {
    return std::unexpected(failure_outcome(source_, severity, code));
  }
  std::unexpected<ImportOutcome> unreadable(ImportCode code) const {
    return failure(ImportSeverity::Unreadable, code);
  }
  std::unexpected<ImportOutcome> malformed() const { return unreadable(ImportCode::MalformedOfxXml); }
  std::unexpected<ImportOutcome> layout() const { return failure(ImportSeverity::Adjustable, ImportCode::UnsupportedOfxLayout); }
  std::unexpected<ImportOutcome> stop(ImportLimitKind kind) const {
    return std::unexpected(limit_outcome(source_, kind));
  }

  const ImportSourceContext& source_;
  const ImportContext& context_;
  ImportBudget& budget_;
  XmlTextBudget text_budget_;
  OfxStatement statement_;
  std::vector<std::string> stack_;  // local names of the open elements, innermost last
  std::optional<Capture> capture_;
  std::optional<OfxTransaction> transaction_;
  std::string scratch_;
  bool root_seen_ = false;
  bool root_closed_ = false;
  bool outside_vocabulary_ = false;
  std::size_t skip_depth_ = 0;  // open elements of a skipped aggregate, itself included
};

}  // namespace

ImportResult read_ofx_xml_source(std::string_view input, std::string_view input_sha256, const SourceMapping& mapping,
                                 const ImportSourceContext& source, const ImportContext& context) {
  ImportBudget budget(context);
  auto decoded = decode_ofx_text(input, mapping, OfxFlavour::Xml);
  if (!decoded) return failure_outcome(source, ImportSeverity::Adjustable, decoded.error());

  OfxXmlReader reader(source, context, budget);
  reader.reserve_transactions(transaction_capacity(*decoded, context.max_entries));
  if (auto read = reader.read(*decoded); !read) return std::move(read.error());
  return build_ofx_statement(reader.take_statement(), input_sha256, mapping, source, context, budget);
}

}  // namespace ledgrove::engine
