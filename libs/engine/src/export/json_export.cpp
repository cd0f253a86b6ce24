/*
 * Streams a result document to a sink as JSON, building the text token by token. The put functions
 * mirror the nesting of the records and append to one JsonOut, which gathers the text and hands it
 * over in larger pieces. They return no status: JsonOut remembers the first failure, the loops
 * over entries and rows poll it, and finish reports it at the end.
 */
#include "export/json_export.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledgrove/contracts/json_write.hpp"

namespace ledgrove::engine {
namespace {

// Output gathers in one string and goes to the sink whenever it passes this size: a write per
// JSON token would cost a virtual call per token on runs of millions of tokens.
constexpr std::size_t kSpillBytes = 8192;

class JsonOut {
 public:
  // Twice the spill size leaves room for a token that crosses the threshold, so the buffer rarely
  // has to grow.
  explicit JsonOut(ExportSink& sink) : sink_(sink) { buffer_.reserve(2 * kSpillBytes); }

  // The text goes in without quoting or escaping, so it must already be valid JSON. Values from
  // the document belong in text.
  void raw(std::string_view text) {
    buffer_.append(text);
    spill_if_full();
  }
  // append_string has to supply the quotes as well, since no caller writes them around a value.
  void text(std::string_view value) {
    contracts::json::append_string(buffer_, value);
    spill_if_full();
  }
  // An absent value becomes null and its member still appears. An empty string stays a string, so
  // the two can be told apart.
  void optional_text(const std::optional<std::string>& value) {
    if (value) {
      text(*value);
    } else {
      raw("null");
    }
  }
  void number(std::uint64_t value) {
    contracts::json::append_unsigned(buffer_, value);
    spill_if_full();
  }

  [[nodiscard]] bool failed() const noexcept { return failure_.has_value(); }

  // The rest of the buffer, then a flush of the sink; the first failure seen on the way.
  [[nodiscard]] ExportStatus finish() {
    // Without this call the tail of the document, up to 8,191 bytes, would never reach the sink.
    if (!failure_ && !buffer_.empty()) spill();
    if (!failure_) {
      if (auto flushed = sink_.flush(); !flushed) failure_ = std::move(flushed).error();
    }
    // The error is moved out of the object, so finish is the last call on a JsonOut and may be
    // made only once.
    if (failure_) return std::unexpected(ExportError::io_error(std::move(*failure_)));
    return {};
  }

 private:
  void spill_if_full() {
    // Pieces vary in size: with 8,000 bytes held, a token of 500 makes one write of 8,500. A token
    // is not split between two writes.
    if (buffer_.size() >= kSpillBytes) spill();
  }
  // After a failure nothing more reaches the sink; the walk notices at its next record.
  void spill() {
    if (failure_) {
      buffer_.clear();
      return;
    }
    // The buffer is cleared even when the sink refuses it, so refused bytes are not offered again.
    if (auto written = sink_.write(buffer_); !written) failure_ = std::move(written).error();
    buffer_.clear();
  }

  ExportSink& sink_;
  std::string buffer_;
  std::optional<IoError> failure_;
};

// Here and in the functions below, member names and their order sit in the string literals. A new
// member has to be placed by hand where the byte order of its name puts it.
void put_ref(JsonOut& out, const contracts::Ref& ref) {
  out.raw("{\"fileId\":");
  out.text(ref.file_id);
  out.raw(",\"row\":");
  out.number(ref.row);
  out.raw(",\"sheet\":");
  out.optional_text(ref.sheet);
  out.raw(",\"sourceId\":");
  out.text(ref.source_id);
  out.raw("}");
}

void put_component(JsonOut& out, const contracts::EntryComponent& component) {
  out.raw("{\"cents\":");
  // Amounts are written as JSON strings, exactly as they are stored, so no reader rounds them as
  // floating-point numbers.
  out.text(component.cents);
  out.raw(",\"kind\":");
  out.text(contracts::spelling(component.kind));
  out.raw(",\"origin\":");
  put_ref(out, component.origin);
  out.raw("}");
}

// put is called with the output and one item, so the put functions can be passed as they are. An
// empty list gives []. Failures are not polled here: a list inside a record runs to its end.
template <class T, class Put>
void put_list(JsonOut& out, const std::vector<T>& list, Put put) {
  out.raw("[");
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out.raw(",");
    put(out, list[i]);
  }
  out.raw("]");
}

// Serves both the top-level list and the entry inside each row, so the two always have the same
// form.
void put_entry(JsonOut& out, const contracts::Entry& entry) {
  out.raw("{\"accountId\":");
  out.text(entry.account_id);
  out.raw(",\"cents\":");
  out.text(entry.cents);
  out.raw(",\"components\":");
  put_list(out, entry.components, put_component);
  out.raw(",\"date\":");
  out.text(entry.date);
  out.raw(",\"establishment\":");
  out.text(entry.establishment);
  out.raw(",\"id\":");
  out.text(entry.id);
  out.raw(",\"origin\":");
  put_ref(out, entry.origin);
  out.raw(",\"reference\":");
  out.optional_text(entry.reference);
  out.raw(",\"role\":");
  out.text(contracts::spelling(entry.role));
  out.raw(",\"root\":");
  out.text(entry.root);
  out.raw("}");
}

void put_input_digest(JsonOut& out, const contracts::InputDigest& digest) {
  out.raw("{\"fileId\":");
  out.text(digest.file_id);
  out.raw(",\"sha256\":");
  out.text(digest.sha256);
  out.raw(",\"sourceId\":");
  out.text(digest.source_id);
  out.raw("}");
}

void put_manifest(JsonOut& out, const contracts::RunManifest& manifest) {
  out.raw("{\"engineVersion\":");
  out.text(manifest.engine_version);
  out.raw(",\"inputDigests\":");
  put_list(out, manifest.input_digests, put_input_digest);
  out.raw(",\"mappingVersion\":");
  out.text(manifest.mapping_version);
  out.raw(",\"root\":");
  out.text(manifest.root);
  out.raw(",\"ruleVersion\":");
  out.text(manifest.rule_version);
  out.raw(",\"runId\":");
  out.text(manifest.run_id);
  out.raw(",\"version\":");
  out.number(manifest.version);
  out.raw(",\"window\":");
  if (manifest.window) {
    out.raw("{\"from\":");
    out.text(manifest.window->from);
    out.raw(",\"to\":");
    out.text(manifest.window->to);
    out.raw("}");
  } else {
    // A run without a window keeps the member, with null as its value.
    out.raw("null");
  }
  out.raw("}");
}

void put_reason_code(JsonOut& out, contracts::ReasonCode code) { out.text(contracts::spelling(code)); }

void put_allocation(JsonOut& out, const contracts::Allocation& allocation) {
  out.raw("{\"cents\":");
  out.text(allocation.cents);
  out.raw(",\"evidence\":{\"origins\":");
  put_list(out, allocation.evidence.origins, put_ref);
  out.raw(",\"reasonCodes\":");
  put_list(out, allocation.evidence.reason_codes, put_reason_code);
  out.raw(",\"ruleId\":");
  out.text(allocation.evidence.rule_id);
  // The first brace closes the evidence object that was opened together with its origins above, so
  // these two literals have to change together.
  out.raw("},\"leftId\":");
  out.text(allocation.left_id);
  out.raw(",\"rightId\":");
  out.text(allocation.right_id);
  out.raw(",\"stage\":");
  out.text(contracts::spelling(allocation.stage));
  out.raw("}");
}

void put_row(JsonOut& out, const contracts::LocalReadRow& row) {
  out.raw("{\"allocations\":");
  put_list(out, row.allocations, put_allocation);
  out.raw(",\"entry\":");
  // The whole entry is repeated here, not just its id, so a row can be read without looking into
  // the entries list.
  put_entry(out, row.entry);
  out.raw(",\"residualCents\":");
  out.text(row.residual_cents);
  out.raw(",\"revision\":");
  out.number(row.revision);
  out.raw(",\"state\":");
  out.text(contracts::spelling(row.state));
  out.raw("}");
}

}  // namespace

ExportStatus write_json_export(const ExportDocument& document, ExportSink& sink) {
  JsonOut out(sink);
  out.raw("{\"entries\":[");
  // After a failure no further entry is started. The tokens that follow the loop are still
  // formatted, but spill drops them.
  for (std::size_t i = 0; i < document.entries.size() && !out.failed(); ++i) {
    if (i != 0) out.raw(",");
    put_entry(out, document.entries[i]);
  }
  out.raw("],\"manifest\":");
  put_manifest(out, document.manifest);
  const contracts::LocalReadProjection& projection = document.projection;
  out.raw(",\"projection\":{\"nextCursor\":");
  // Written as it stands. In an export through export_checked_result this is null, since a
  // remaining cursor is refused there.
  out.optional_text(projection.next_cursor);
  out.raw(",\"rows\":[");
  for (std::size_t i = 0; i < projection.rows.size() && !out.failed(); ++i) {
    if (i != 0) out.raw(",");
    put_row(out, projection.rows[i]);
  }
  out.raw("],\"runId\":");
  out.text(projection.run_id);
  // The first brace closes the projection, the last one the document.
  out.raw("},\"version\":1}");
  return out.finish();
}

}  // namespace ledgrove::engine
