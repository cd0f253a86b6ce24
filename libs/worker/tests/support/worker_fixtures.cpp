/*
 * Supplies the worker tests with in-memory streams and with ready-made records and frame lines. A
 * test joins the line builders' text into an input, a session reads it through one of the two
 * input streams, and the capturing output keeps what the session writes until the test splits it
 * into lines and parses them. The text input is fixed from the start, while the fed one blocks its
 * reader until another thread pushes bytes or closes it. The builders share one manifest and one
 * default nonce, so their lines fit together into a session.
 */
#include "support/worker_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/engine/matching/limits.hpp"

namespace ledgrove::worker {
// GoogleTest finds PrintTo through the namespace of the argument's type, so these stay outside the
// nested testing namespace. Without them a failed check would print a code as a bare number or
// bytes.
void PrintTo(SessionCode code, std::ostream* out) { *out << to_text(code); }
void PrintTo(ProbeCode code, std::ostream* out) { *out << to_text(code); }
}  // namespace ledgrove::worker

namespace ledgrove::worker::testing {

using contracts::Entry;
using contracts::SourceRole;

// Returning 0 means the end of input, so the chunk size must be above zero or unread text would
// look finished. The end, or the chosen error, repeats on every later call.
std::expected<std::size_t, StreamFailure> StringInput::read(std::span<char> buffer) {
  if (position_ == text_.size()) {
    if (fail_at_end_) return std::unexpected(StreamFailure{});
    return 0;
  }
  // The smallest limit wins: with a 4,096-byte buffer, a chunk of 5 and 3 bytes left, it hands out
  // 3.
  const std::size_t n = std::min({buffer.size(), chunk_, text_.size() - position_});
  std::memcpy(buffer.data(), text_.data() + position_, n);
  position_ += n;
  return n;
}

void FeedInput::push(std::string_view bytes) {
  {
    std::lock_guard lock(mutex_);
    pending_.append(bytes);
  }
  ready_.notify_all();
}

void FeedInput::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::expected<std::size_t, StreamFailure> FeedInput::read(std::span<char> buffer) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before sleeping, so bytes pushed before the read aren't missed, and a
  // spurious wake-up goes back to waiting.
  ready_.wait(lock, [&] { return !pending_.empty() || closed_; });
  // Reached with nothing pending only after close, so bytes pushed before closing are still
  // delivered ahead of the end.
  if (pending_.empty()) return 0;
  const std::size_t n = std::min(buffer.size(), pending_.size());
  std::memcpy(buffer.data(), pending_.data(), n);
  pending_.erase(0, n);
  return n;
}

// There are two optional budgets: one counts write calls and refuses a call whole, the other
// counts bytes and can cut a call short.
std::expected<void, StreamFailure> CaptureOutput::write(std::string_view bytes) {
  if (allowed_ && writes_ >= *allowed_) return std::unexpected(StreamFailure{});
  ++writes_;
  // The stored text never grows past the byte budget, so the subtraction can't wrap. With a budget
  // of 10 and 8 bytes held, a 5-byte write stores 2 and fails.
  if (bytes_allowed_ && bytes.size() > *bytes_allowed_ - text_.size()) {
    text_.append(bytes.substr(0, *bytes_allowed_ - text_.size()));
    return std::unexpected(StreamFailure{});
  }
  text_.append(bytes);
  return {};
}

std::vector<std::string> CaptureOutput::lines() const {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text_.size()) {
    const std::size_t end = text_.find('\n', start);
    // An unfinished last line is kept as an entry, so a cut-off frame is visible to the tests:
    // "a\nb" gives "a" and "b", and so does "a\nb\n".
    if (end == std::string::npos) {
      out.push_back(text_.substr(start));
      break;
    }
    out.push_back(text_.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

contracts::RunManifest manifest() {
  contracts::RunManifest m;
  m.version = 1;
  m.run_id = "run-1";
  m.root = "12ABC345";
  // Ascending by source: bank, erp, sales, settlement.
  for (SourceRole role : {SourceRole::Bank, SourceRole::Erp, SourceRole::Sales, SourceRole::Settlement}) {
    const std::string source(contracts::spelling(role));
    m.input_digests.push_back({source, source + "-file", std::string(64, 'a')});
  }
  m.mapping_version = "sha256:" + std::string(64, 'b');
  // Derived from the default limits instead of being written out, so it follows any change to
  // them.
  m.rule_version = engine::matching_config_fingerprint(engine::MatchingLimits{});
  m.engine_version = "1.0.0";
  return m;
}

Entry entry(std::string id, SourceRole role, std::string cents, std::optional<std::string> reference,
            std::uint32_t row) {
  Entry e;
  e.id = std::move(id);
  e.role = role;
  e.root = "12ABC345";
  e.establishment = "12ABC34501DE35";
  e.account_id = "acc-1";
  e.date = "2024-03-01";
  e.cents = std::move(cents);
  e.reference = std::move(reference);
  const std::string source(contracts::spelling(role));
  e.origin = contracts::Ref{source, source + "-file", std::nullopt, row};
  return e;
}

// E1 and B1 agree in amount and reference and can be matched, while E2 has no partner. One run
// thus yields both an allocation and a leftover.
std::vector<Entry> small_run_entries() {
  return {entry("E1", SourceRole::Erp, "1000", "NF-1", 1), entry("B1", SourceRole::Bank, "1000", "NF-1", 2),
          entry("E2", SourceRole::Erp, "250", "NF-2", 3)};
}

std::vector<Entry> many_entries(std::size_t count, std::size_t first) {
  std::vector<Entry> out;
  out.reserve(count);
  for (std::size_t i = first; i < first + count; ++i) {
    std::string id = std::to_string(i);
    // Pads the number to five digits, so 7 becomes "E-00007" and ids sort as text in numeric order
    // up to 99999. The min keeps the unsigned subtraction from wrapping for longer numbers.
    id.insert(0, 5 - std::min<std::size_t>(5, id.size()), '0');
    out.push_back(entry("E-" + id, SourceRole::Erp, std::to_string(100 + i), std::nullopt,
                        static_cast<std::uint32_t>(i + 1)));
  }
  return out;
}

std::string entry_json(const Entry& e) {
  std::string out;
  contracts::write_entry_json(e, out);
  return out;
}

std::string manifest_json(const contracts::RunManifest& m) {
  std::string out;
  contracts::write_manifest_json(m, out);
  return out;
}

// The members are deliberately in another order than in the replies, where they are sorted. The
// nonce goes in unescaped.
std::string start_line_with(std::string_view nonce, const contracts::RunManifest& m) {
  return R"({"version":1,"kind":"start","nonce":")" + std::string(nonce) + R"(","manifest":)" + manifest_json(m) +
         "}\n";
}

std::string start_line(std::string_view nonce) { return start_line_with(nonce, manifest()); }

// An empty list gives a well-formed frame with "entries":[], which the tests use as filler.
std::string entries_line(const std::vector<Entry>& entries, std::string_view nonce) {
  std::string line = R"({"version":1,"kind":"entries","nonce":")" + std::string(nonce) + R"(","entries":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) line += ',';
    contracts::write_entry_json(entries[i], line);
  }
  line += "]}\n";
  return line;
}

std::string execute_line(std::string_view nonce) {
  return R"({"version":1,"kind":"execute","nonce":")" + std::string(nonce) + "\"}\n";
}

std::string cancel_line(std::string_view nonce) {
  return R"({"version":1,"kind":"cancel","nonce":")" + std::string(nonce) + "\"}\n";
}

// The spaces go in before the last character, taken to be the line feed, so the JSON stays valid.
// The line must not be empty, and one already at or over the size comes back unchanged.
std::string padded(std::string line, std::size_t size) {
  if (line.size() < size) line.insert(line.size() - 1, size - line.size(), ' ');
  return line;
}

contracts::json::Value reply(std::string_view line) {
  auto value = contracts::json::read_strict_json(line);
  // EXPECT is used because ASSERT can't appear in a function that returns a value; after a failure
  // the caller gets a default Value.
  EXPECT_TRUE(value.has_value()) << "reply does not read: " << line;
  return value ? std::move(*value) : contracts::json::Value();
}

}  // namespace ledgrove::worker::testing
