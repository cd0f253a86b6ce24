#pragma once
// Memory streams and request builders for the worker tests: a session runs in process over these
// streams exactly as it runs over the program's standard input and output.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/records.hpp"
#include "ledgrove/worker/protocol/codes.hpp"
#include "ledgrove/worker/protocol/streams.hpp"
#include "probe.hpp"

namespace ledgrove::worker {
void PrintTo(SessionCode code, std::ostream* out);
void PrintTo(ProbeCode code, std::ostream* out);
}  // namespace ledgrove::worker

namespace ledgrove::worker::testing {

inline constexpr std::string_view kNonce = "nonce-0123456789abcdef";  // 22 characters

// A fixed text handed out in pieces of at most `chunk` bytes, then the end (or a read failure).
class StringInput final : public InputStream {
 public:
  explicit StringInput(std::string text, std::size_t chunk = 4096, bool fail_at_end = false)
      : text_(std::move(text)), chunk_(chunk), fail_at_end_(fail_at_end) {}
  std::expected<std::size_t, StreamFailure> read(std::span<char> buffer) override;

 private:
  std::string text_;
  std::size_t chunk_;
  bool fail_at_end_;
  std::size_t position_ = 0;
};

// An input the test feeds while the session runs: reads wait for pushed bytes or the close.
class FeedInput final : public InputStream {
 public:
  void push(std::string_view bytes);
  void close();
  std::expected<std::size_t, StreamFailure> read(std::span<char> buffer) override;

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::string pending_;
  bool closed_ = false;
};

// Collects what is written; with a write budget, every write after the first `writes_allowed`
// fails (a reader that went away). With a byte budget, the write that would pass `bytes_allowed`
// puts down the bytes up to it and fails, and so does every later one (a reader that went away
// in the middle of a write, whatever the writes' sizes).
class CaptureOutput final : public OutputStream {
 public:
  explicit CaptureOutput(std::optional<std::size_t> writes_allowed = std::nullopt) : allowed_(writes_allowed) {}
  [[nodiscard]] static CaptureOutput with_byte_budget(std::size_t bytes_allowed) {
    CaptureOutput output;
    output.bytes_allowed_ = bytes_allowed;
    return output;
  }
  std::expected<void, StreamFailure> write(std::string_view bytes) override;
  std::expected<void, StreamFailure> flush() override { return {}; }
  [[nodiscard]] const std::string& text() const { return text_; }
  // The written lines, line feeds removed.
  [[nodiscard]] std::vector<std::string> lines() const;

 private:
  std::optional<std::size_t> allowed_;
  std::optional<std::size_t> bytes_allowed_;
  std::size_t writes_ = 0;
  std::string text_;
};

// --- records ------------------------------------------------------------------------------
// Run "run-1" with one input file per role ("<role>"/"<role>-file") and no window.
[[nodiscard]] contracts::RunManifest manifest();
// A valid entry of `role` whose origin row is `row` (rows must differ between entries).
[[nodiscard]] contracts::Entry entry(std::string id, contracts::SourceRole role, std::string cents,
                                     std::optional<std::string> reference, std::uint32_t row);
// An ERP line and a bank line that match by reference, and one ERP line that finds nothing.
[[nodiscard]] std::vector<contracts::Entry> small_run_entries();
// `count` ERP entries E-00000, E-00001, ... (compact, so 200 fit one frame).
[[nodiscard]] std::vector<contracts::Entry> many_entries(std::size_t count, std::size_t first = 0);

// --- request lines (each ends with a line feed) -------------------------------------------
[[nodiscard]] std::string start_line(std::string_view nonce = kNonce);
[[nodiscard]] std::string start_line_with(std::string_view nonce, const contracts::RunManifest& manifest);
[[nodiscard]] std::string entries_line(const std::vector<contracts::Entry>& entries, std::string_view nonce = kNonce);
[[nodiscard]] std::string execute_line(std::string_view nonce = kNonce);
[[nodiscard]] std::string cancel_line(std::string_view nonce = kNonce);
// `line` (ending in a line feed) with spaces before the line feed up to `size` bytes in all.
[[nodiscard]] std::string padded(std::string line, std::size_t size);

// The compact JSON of an entry, of a manifest.
[[nodiscard]] std::string entry_json(const contracts::Entry& entry);
[[nodiscard]] std::string manifest_json(const contracts::RunManifest& manifest);

// A reply line read back (strictly); fails the test when it does not read.
[[nodiscard]] contracts::json::Value reply(std::string_view line);

}  // namespace ledgrove::worker::testing
