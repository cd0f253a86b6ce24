#include "engine_job.hpp"

#include <string>
#include <thread>
#include <utility>

#include "ledgrove/contracts/commitments.hpp"
#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/engine/matching/engine.hpp"
#include "ledgrove/worker/protocol/frames.hpp"

namespace ledgrove::worker {

namespace json = contracts::json;

namespace {

// One message is ever sent; room for it means the engine never waits on the session.
constexpr std::size_t kResultChannelCapacity = 1;

json::Value make_page(json::Array allocations, json::Array pending_ids, json::Object residuals) {
  json::Object page;
  page.emplace("allocations", json::Value(std::move(allocations)));
  page.emplace("pendingIds", json::Value(std::move(pending_ids)));
  page.emplace("residuals", json::Value(std::move(residuals)));
  return json::Value(std::move(page));
}

SessionStatus write_result(OutputStream& output, std::string_view nonce, const contracts::ReconciliationResult& result) {
  auto commitment = contracts::compute_result_commitment(result);
  if (!commitment) return std::unexpected(SessionCode::InvalidResult);

  // One item a page, so no frame grows with the size of the result.
  const std::uint64_t items = result.allocations.size() + result.pending_ids.size() + result.residuals.size();
  const std::uint64_t page_count = items == 0 ? 1 : items;
  std::uint64_t page_counter = 0;

  for (const contracts::Allocation& allocation : result.allocations) {
    json::Array one;
    one.push_back(contracts::allocation_to_value(allocation));
    LEDGROVE_TRY(write_result_page(output, nonce, page_counter, page_count, make_page(std::move(one), {}, {})));
  }
  for (const std::string& id : result.pending_ids) {
    json::Array one;
    one.emplace_back(id);
    LEDGROVE_TRY(write_result_page(output, nonce, page_counter, page_count, make_page({}, std::move(one), {})));
  }
  // The map holds the residuals in ascending byte order of entry id, the order they go out in.
  for (const auto& [id, cents] : result.residuals) {
    json::Object one;
    one.emplace(id, json::Value(cents));
    LEDGROVE_TRY(write_result_page(output, nonce, page_counter, page_count, make_page({}, {}, std::move(one))));
  }
  if (items == 0) LEDGROVE_TRY(write_result_page(output, nonce, page_counter, page_count, make_page({}, {}, {})));

  return write_frame_line(output, completed_frame(nonce, page_count, *commitment, result.revision, result.run_id));
}

}  // namespace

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

EngineHandle start_engine_thread(const contracts::RunManifest& manifest, const std::vector<contracts::Entry>& entries,
                                 EngineRunner runner) {
  auto [sender, receiver] = make_channel<EngineOutcome>(kResultChannelCapacity);
  engine::CancelToken token = engine::new_cancel_token();
  EngineJob job{manifest, entries, token, std::move(sender), std::move(runner)};
  std::thread(run_engine_job, std::move(job)).detach();
  return EngineHandle{std::move(receiver), std::move(token), false};
}

EnginePoll poll_engine(EngineHandle& handle) {
  Received<EngineOutcome> received = handle.receiver.try_recv();
  switch (received.status) {
    case RecvStatus::Value: return EnginePoll{EngineState::Done, std::move(received.value)};
    case RecvStatus::Closed: return EnginePoll{EngineState::Gone, std::nullopt};
    case RecvStatus::Empty: break;
  }
  return EnginePoll{EngineState::Pending, std::nullopt};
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
