#include "engine_job.hpp"

#include <string>
#include <thread>
#include <utility>

#include "ledgrove/contracts/commitments.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/engine/matching/engine.hpp"
#include "ledgrove/worker/protocol/commitment.hpp"
#include "ledgrove/worker/protocol/frames.hpp"

namespace ledgrove::worker {

namespace json = contracts::json;

namespace {

// One message is ever sent; room for it means the engine never waits on the session.
constexpr std::size_t kResultChannelCapacity = 1;

// Where finished reply frames go: each straight to the output (one write and flush a frame), or
// gathered into larger writes.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Takes one frame's JSON text (the line feed is appended); the writer's codes.
  [[nodiscard]] virtual SessionStatus put(std::string& text) = 0;
};

class DirectFrames final : public FrameSink {
 public:
  explicit DirectFrames(OutputStream& output) : output_(output) {}
  SessionStatus put(std::string& text) override { return write_frame_text(output_, text); }

 private:
  OutputStream& output_;
};

// The result's frames follow one another with nothing in between to wait for, so sending them
// one write each only costs a system call per frame on this side and a wake-up per frame on the
// reader's. They are gathered here and go out in writes of about kBatchBytes, the last with
// "completed" when `send` is called: the same bytes in the same order. A frame over the reply
// limit is refused as write_frame_text refuses it, after what was gathered before it has gone
// out, so the output stops at the same byte either way.
class FrameBatch final : public FrameSink {
 public:
  static constexpr std::size_t kBatchBytes = 64 * 1024;

  explicit FrameBatch(OutputStream& output) : output_(output) { gathered_.reserve(kBatchBytes + kMaxReplyBytes + 1); }

  SessionStatus put(std::string& text) override {
    if (text.size() > kMaxReplyBytes) {
      LEDGROVE_TRY(send());
      return std::unexpected(SessionCode::ResponseLimit);
    }
    gathered_ += text;
    gathered_ += '\n';
    if (gathered_.size() >= kBatchBytes) return send();
    return {};
  }

  // Writes and flushes what has gathered.
  [[nodiscard]] SessionStatus send() {
    if (gathered_.empty()) return {};
    const bool written = output_.write(gathered_) && output_.flush();
    gathered_.clear();
    if (!written) return std::unexpected(SessionCode::ResponseWriteFailed);
    return {};
  }

 private:
  OutputStream& output_;
  std::string gathered_;
};

// Writes the "resultPage" frames of one result, each holding one item, into one reused line,
// straight from the records: the members of every object go out in byte order of their names,
// as the frame's value tree is written.
class ResultPageWriter {
 public:
  ResultPageWriter(FrameSink& sink, std::string_view nonce, std::uint64_t page_count)
      : sink_(sink), page_count_(page_count) {
    head_ = "{\"kind\":";
    json::append_string(head_, to_text(ReplyFrameKind::ResultPage));
    head_ += ",\"nonce\":";
    json::append_string(head_, nonce);
    head_ += ",\"page\":{\"allocations\":[";
  }

  SessionStatus allocation(const contracts::Allocation& allocation) {
    start();
    append_allocation_json(line_, allocation);
    line_ += "],\"pendingIds\":[],\"residuals\":{}}";
    return finish();
  }
  // The same pages from an item's JSON made already: an allocation, a pending id's text, or a
  // residual's member ("id":"cents").
  SessionStatus allocation_json(std::string_view json) {
    start();
    line_ += json;
    line_ += "],\"pendingIds\":[],\"residuals\":{}}";
    return finish();
  }
  SessionStatus pending_id_json(std::string_view json) {
    start();
    line_ += "],\"pendingIds\":[";
    line_ += json;
    line_ += "],\"residuals\":{}}";
    return finish();
  }
  SessionStatus residual_json(std::string_view member) {
    start();
    line_ += "],\"pendingIds\":[],\"residuals\":{";
    line_ += member;
    line_ += "}}";
    return finish();
  }
  SessionStatus pending_id(std::string_view id) {
    start();
    line_ += "],\"pendingIds\":[";
    json::append_string(line_, id);
    line_ += "],\"residuals\":{}}";
    return finish();
  }
  SessionStatus residual(std::string_view id, std::string_view cents) {
    start();
    line_ += "],\"pendingIds\":[],\"residuals\":{";
    json::append_string(line_, id);
    line_ += ':';
    json::append_string(line_, cents);
    line_ += "}}";
    return finish();
  }
  SessionStatus empty() {
    start();
    line_ += "],\"pendingIds\":[],\"residuals\":{}}";
    return finish();
  }

 private:
  void start() { line_.assign(head_); }

  SessionStatus finish() {
    line_ += ",\"pageCount\":";
    json::append_unsigned(line_, page_count_);
    line_ += ",\"pageIndex\":";
    json::append_unsigned(line_, page_index_);
    line_ += ",\"version\":";
    json::append_unsigned(line_, kProtocolVersion);
    line_ += '}';
    LEDGROVE_TRY(sink_.put(line_));
    ++page_index_;
    return {};
  }

  FrameSink& sink_;
  std::uint64_t page_count_;
  std::uint64_t page_index_ = 0;
  std::string head_;
  std::string line_;
};

// One item a page, so no frame grows with the size of the result.
std::uint64_t result_page_count(const contracts::ReconciliationResult& result) noexcept {
  const std::uint64_t items = result.allocations.size() + result.pending_ids.size() + result.residuals.size();
  return items == 0 ? 1 : items;
}

// The result's canonical JSON (members in byte order of their names, no whitespace) streamed
// into its commitment's hash: the commitment domain, one 0x00 byte, then the text in pieces of
// about kHashChunkBytes. Each item's JSON is handed in as the pages are written, so it is made
// once for both.
class CanonicalHash {
 public:
  static constexpr std::size_t kHashChunkBytes = 64 * 1024;

  CanonicalHash() {
    static constexpr unsigned char kDomainSeparator = 0x00;
    hasher_.update(contracts::kResultCommitmentDomain);
    hasher_.update(&kDomainSeparator, 1);
    text_.reserve(kHashChunkBytes + kMaxReplyBytes);
    text_ += "{\"allocations\":[";
  }

  // Closes the list or object before and opens the next: "pendingIds", then "residuals".
  void pending_ids() { open("],\"pendingIds\":["); }
  void residuals() { open("],\"residuals\":{"); }

  void item(std::string_view json) {
    if (!first_) text_ += ',';
    first_ = false;
    text_ += json;
    if (text_.size() >= kHashChunkBytes) {
      hasher_.update(text_);
      text_.clear();
    }
  }

  [[nodiscard]] std::string finish(const contracts::ReconciliationResult& result) {
    text_ += "},\"revision\":";
    json::append_unsigned(text_, result.revision);
    text_ += ",\"runId\":";
    json::append_string(text_, result.run_id);
    text_ += '}';
    hasher_.update(text_);
    return contracts::to_hex(hasher_.finish());
  }

 private:
  void open(std::string_view opener) {
    text_ += opener;
    first_ = true;
  }

  contracts::Sha256 hasher_;
  std::string text_;
  bool first_ = true;
};

// The pages of a checked result with its commitment taken on the way: each item's JSON goes to
// the hash and into its page.
SessionStatus write_pages_hashed(FrameSink& sink, std::string_view nonce, const contracts::ReconciliationResult& result,
                                 CanonicalHash& hash) {
  ResultPageWriter pages(sink, nonce, result_page_count(result));
  std::string item;
  for (const contracts::Allocation& allocation : result.allocations) {
    item.clear();
    append_allocation_json(item, allocation);
    hash.item(item);
    LEDGROVE_TRY(pages.allocation_json(item));
  }
  hash.pending_ids();
  for (const std::string& id : result.pending_ids) {
    item.clear();
    json::append_string(item, id);
    hash.item(item);
    LEDGROVE_TRY(pages.pending_id_json(item));
  }
  hash.residuals();
  for (const auto& [id, cents] : result.residuals) {
    item.clear();
    json::append_string(item, id);
    item += ':';
    json::append_string(item, cents);
    hash.item(item);
    LEDGROVE_TRY(pages.residual_json(item));
  }
  if (result.allocations.empty() && result.pending_ids.empty() && result.residuals.empty()) {
    LEDGROVE_TRY(pages.empty());
  }
  return {};
}

SessionStatus write_pages(FrameSink& sink, std::string_view nonce, const contracts::ReconciliationResult& result) {
  ResultPageWriter pages(sink, nonce, result_page_count(result));
  for (const contracts::Allocation& allocation : result.allocations) LEDGROVE_TRY(pages.allocation(allocation));
  for (const std::string& id : result.pending_ids) LEDGROVE_TRY(pages.pending_id(id));
  // The map holds the residuals in ascending byte order of entry id, the order they go out in.
  for (const auto& [id, cents] : result.residuals) LEDGROVE_TRY(pages.residual(id, cents));
  if (result.allocations.empty() && result.pending_ids.empty() && result.residuals.empty()) {
    LEDGROVE_TRY(pages.empty());
  }
  return {};
}

}  // namespace

SessionStatus write_result_pages(OutputStream& output, std::string_view nonce,
                                 const contracts::ReconciliationResult& result) {
  DirectFrames frames(output);
  return write_pages(frames, nonce, result);
}

SessionStatus write_result(OutputStream& output, std::string_view nonce, const contracts::ReconciliationResult& result) {
  // The commitment fails only on the result's own rules, checked here before anything is
  // written; once they hold, the hash taken along the pages is the commitment.
  if (!check_result_fields(result)) return std::unexpected(SessionCode::InvalidResult);
  FrameBatch frames(output);
  CanonicalHash hash;
  LEDGROVE_TRY(write_pages_hashed(frames, nonce, result, hash));
  const std::string commitment = hash.finish(result);
  std::string completed;
  json::write_json(completed,
                   completed_frame(nonce, result_page_count(result), commitment, result.revision, result.run_id));
  LEDGROVE_TRY(frames.put(completed));
  return frames.send();
}

SessionStatus write_result_frame_by_frame(OutputStream& output, std::string_view nonce,
                                          const contracts::ReconciliationResult& result) {
  auto commitment = result_commitment(result);
  if (!commitment) return std::unexpected(SessionCode::InvalidResult);
  LEDGROVE_TRY(write_result_pages(output, nonce, result));
  return write_frame_line(output,
                          completed_frame(nonce, result_page_count(result), *commitment, result.revision, result.run_id));
}

engine::MatchingLimits worker_matching_limits() noexcept { return engine::MatchingLimits{}; }

EngineOutcome run_engine(const contracts::RunManifest& manifest, std::span<const contracts::Entry> entries,
                         const engine::CancelToken& token) {
  auto outcome = engine::run_matching_with_token(manifest, entries, worker_matching_limits(), token);
  if (!outcome) return std::unexpected(SessionCode::EngineFailed);
  return std::move(outcome->result);
}

void run_engine_job(EngineJob job) noexcept {
  try {
    std::optional<EngineOutcome> outcome =
        job.runner ? job.runner(job.manifest, job.entries, job.token)
                   : std::optional<EngineOutcome>(run_engine(job.manifest, job.entries, job.token));
    if (outcome) (void)job.sender.send(std::move(*outcome));  // a session that has gone drops it
  } catch (...) {
    // Out of memory inside the run: the thread ends without an outcome and the session
    // reports the engine as lost rather than the process dying.
  }
}

EngineHandle start_engine_thread(const contracts::RunManifest& manifest, std::vector<contracts::Entry> entries,
                                 EngineRunner runner) {
  auto [sender, receiver] = make_channel<EngineOutcome>(kResultChannelCapacity);
  engine::CancelToken token = engine::new_cancel_token();
  EngineJob job{manifest, std::move(entries), token, std::move(sender), std::move(runner)};
  std::thread(run_engine_job, std::move(job)).detach();
  return EngineHandle{std::move(receiver), std::move(token), false};
}

namespace {
EnginePoll engine_poll_of(Received<EngineOutcome> received) {
  switch (received.status) {
    case RecvStatus::Value: return EnginePoll{EngineState::Done, std::move(received.value)};
    case RecvStatus::Closed: return EnginePoll{EngineState::Gone, std::nullopt};
    case RecvStatus::Empty: break;
  }
  return EnginePoll{EngineState::Pending, std::nullopt};
}
}  // namespace

EnginePoll poll_engine(EngineHandle& handle) { return engine_poll_of(handle.receiver.try_recv()); }

EnginePoll wait_engine(EngineHandle& handle, std::chrono::milliseconds timeout) {
  return engine_poll_of(handle.receiver.recv_for(timeout));
}

SessionStatus finish_engine_run(OutputStream& output, std::string_view nonce, EngineHandle& handle,
                                EnginePoll polled) {
  if (polled.state != EngineState::Done || !polled.outcome) {
    return write_frame_line(output, failed_frame(nonce, SessionCode::EngineDisconnected));
  }
  // A result that arrived after a stop was asked for is dropped: the stop wins.
  if (handle.cancel_requested) return write_frame_line(output, failed_frame(nonce, SessionCode::Cancelled));
  if (!*polled.outcome) return write_frame_line(output, failed_frame(nonce, SessionCode::EngineFailed));
  return write_result(output, nonce, **polled.outcome);
}

SessionStatus write_result_page(OutputStream& output, std::string_view nonce, std::uint64_t& page_counter,
                                std::uint64_t page_count, json::Value page) {
  LEDGROVE_TRY(write_frame_line(output, result_page_frame(nonce, page_counter, page_count, std::move(page))));
  ++page_counter;
  return {};
}

}  // namespace ledgrove::worker
