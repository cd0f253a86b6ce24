/*
 * Sends a run's next unacknowledged control event to the service and marks it acknowledged in the
 * vault once the reply confirms its sequence. post_run_event first matches client, context and
 * current session, then claims the run, loads and checks the stored event, and posts it with a
 * bounded number of tries. A call handles at most one event, so a backlog needs repeated calls.
 * The outbox's in-flight set, guarded by its mutex, keeps two deliveries of the same run from
 * overlapping.
 */
#include "ledgrove/account/run_events.hpp"

#include "ledgrove/contracts/rules.hpp"
#include "ledgrove/contracts/run_events.hpp"
#include "ledgrove/desktop/wire/service_replies.hpp"
#include "ledgrove/vault/vault.hpp"

namespace ledgrove::desktop::account {
namespace {

// Holds a run's place in the in-flight set for one delivery.
class RunClaim {
 public:
  RunClaim(RunEventOutbox& outbox, std::string_view run_id) : outbox_(outbox), run_id_(run_id) {
    std::lock_guard lock(outbox_.in_flight_mutex);
    // emplace reports false when the run is already in the set; the claim then fails at once and
    // does not wait for the other delivery.
    claimed_ = outbox_.in_flight.emplace(run_id_).second;
  }
  ~RunClaim() {
    // Only the claim that inserted the run may erase it. Without this test a refused second claim
    // would free the place while the first delivery is still sending.
    if (!claimed_) return;
    std::lock_guard lock(outbox_.in_flight_mutex);
    outbox_.in_flight.erase(run_id_);
  }
  RunClaim(const RunClaim&) = delete;
  RunClaim& operator=(const RunClaim&) = delete;
  [[nodiscard]] bool claimed() const noexcept { return claimed_; }

 private:
  RunEventOutbox& outbox_;
  std::string run_id_;
  bool claimed_ = false;
};

bool same_session(const SessionWithToken& a, const SessionWithToken& b) {
  return a.token == b.token && a.root == b.root && a.installation_id == b.installation_id &&
         a.generation == b.generation;
}

// Done means the reply matched and the store recorded it; Failed ends the delivery at once; Retry
// allows another try while any remain.
enum class Attempt : std::uint8_t { Done, Failed, Retry };

}  // namespace

std::optional<RunEventStore::RunIdentity> VaultRunEventStore::load_run(std::string_view run_id) {
  auto snapshot = vault::load_run_snapshot(vault_, run_id);
  if (!snapshot) return std::nullopt;
  return RunIdentity{snapshot->manifest.run_id, snapshot->manifest.root};
}

// Two levels of optional: an empty outer value means the lookup failed, an empty inner one means
// no event is waiting.
std::optional<std::optional<vault::ControlEvent>> VaultRunEventStore::next_unacknowledged(std::string_view run_id,
                                                                                          std::uint64_t generation) {
  // The vault takes signed 64-bit numbers, so a larger value is refused here and not turned
  // negative by the cast.
  if (generation > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  auto event = vault::next_unacknowledged_control_event(vault_, run_id, static_cast<std::int64_t>(generation));
  if (!event) return std::nullopt;
  return std::move(*event);
}

bool VaultRunEventStore::acknowledge(std::string_view run_id, std::uint64_t generation, std::uint64_t sequence) {
  if (generation > static_cast<std::uint64_t>(INT64_MAX) || sequence > static_cast<std::uint64_t>(INT64_MAX))
    return false;
  return vault::acknowledge_control_event(vault_, run_id, static_cast<std::int64_t>(generation),
                                          static_cast<std::int64_t>(sequence))
      .has_value();
}

DeliveryOutcome post_run_event(RunEventOutbox& outbox, SessionSource& state, const ControlClient& client,
                               const RunEventContext& context, Clock& clock) {
  constexpr DeliveryOutcome kFailed = DeliveryOutcome::Failed;
  auto current = state.current_session();
  if (!current) return kFailed;
  if (!same_session(client.session, *current)) return kFailed;  // signed out or in again since the client was built
  if (context.root != current->root || context.installation_id != current->installation_id) return kFailed;

  // Held until the function returns, pauses between tries included, so a second call for this run
  // fails meanwhile and cannot post the same event alongside.
  RunClaim claim(outbox, context.run_id);
  if (!claim.claimed()) return kFailed;

  auto run = outbox.store.load_run(context.run_id);
  // The context's root was matched to the session above; matching the run to it as well keeps one
  // root's run from being sent under another root's session.
  if (!run || run->run_id != context.run_id || run->root != context.root) return kFailed;
  auto next = outbox.store.next_unacknowledged(context.run_id, context.generation);
  if (!next) return kFailed;
  // Nothing left to send counts as success, so calling again after the last acknowledgement is
  // harmless.
  if (!next->has_value()) return DeliveryOutcome::Delivered;
  const vault::ControlEvent& stored = **next;
  if (stored.generation != context.generation) return kFailed;

  contracts::RunEvent event{1, stored.generation, stored.sequence, stored.kind, stored.result_commitment};
  auto body = contracts::encode_run_event(event);
  if (!body) return kFailed;
  // The stored wire bytes are what was committed; a row that no longer encodes to them is not sent.
  if (std::string_view(reinterpret_cast<const char*>(stored.wire.data()), stored.wire.size()) != *body)
    return kFailed;
  if (!contracts::is_identifier(context.run_id)) return kFailed;
  if (body->size() > contracts::kMaxRunEventTextBytes) return kFailed;
  // The run id is inserted as it is: an identifier needs no escaping.
  auto url = parse_url("/api/control/v1/runs/" + context.run_id + "/events", &client.origin);
  if (!url) return kFailed;

  // Built once outside the attempt, so every retry posts the same bytes with the same sequence.
  HttpRequest request;
  request.method = "POST";
  request.url = url->serialize();
  request.headers = {json_content_type()};
  request.authorization = client.authorization;
  request.body = *body;
  request.body_limit = kControlBodyLimit;

  auto attempt_once = [&]() -> Attempt {
    auto reply = client.http->send(request);
    if (!reply) return Attempt::Retry;
    const long status = reply->status;
    if (status >= 200 && status <= 299) {
      auto ack_body = read_control_body(*reply);
      // A reply cut off while being read leaves it unknown whether the event was accepted, so it
      // is sent again; other body failures are final.
      if (!ack_body) return ack_body.error() == BodyFailure::ReadFailed ? Attempt::Retry : Attempt::Failed;
      auto ack = contracts::parse_run_event_acknowledgement(*ack_body);
      // An acknowledgement for a different sequence does not count, and the stored event stays
      // unacknowledged.
      if (!ack || ack->acknowledged_sequence != stored.sequence) return Attempt::Failed;
      return outbox.store.acknowledge(context.run_id, stored.generation, stored.sequence) ? Attempt::Done
                                                                                          : Attempt::Failed;
    }
    if (status == 401 || status == 403) {
      // Names the session this client was built with, so the callee can tell it from one that
      // began during the send.
      state.clear_session_if_current(client.session);
      return Attempt::Failed;
    }
    if (status == 409) {
      // Stale generation or another conflict: neither is retried; the kind only matters to logs.
      auto error_body = read_control_body(*reply);
      bool stale = error_body && wire::run_event_error_code(*error_body) == std::optional<std::string>("STALE_GENERATION");
      (void)stale;
      return Attempt::Failed;
    }
    if (status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504)
      return Attempt::Retry;
    return Attempt::Failed;
  };

  DeliveryOutcome outcome = kFailed;
  for (std::uint8_t n = 0; n < kRunEventAttempts; ++n) {
    Attempt result = attempt_once();
    if (result == Attempt::Done) {
      outcome = DeliveryOutcome::Delivered;
      break;
    }
    // The last try ends without a pause. With a limit of 3, the loop would pause after n = 0 and n
    // = 1 and stop at n = 2.
    if (result == Attempt::Failed || n + 1 >= kRunEventAttempts) break;
    pause_before_retry(clock, n);
  }
  return outcome;
}

}  // namespace ledgrove::desktop::account
