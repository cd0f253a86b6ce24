/*
 * Reads and writes the worker's probe response, and writes activity events. accept_probe_reply is
 * the strict entry point: it bounds the reply's size, parses it through the rule table, and hands
 * back the value only when the version and ok flag are right.
 */
#include "ledgrove/desktop/wire/worker_probe.hpp"

#include "compact.hpp"

namespace ledgrove::desktop::wire {
namespace {

constexpr std::uint8_t kProbeProtocolVersion = 1;

constexpr MemberRule<WorkerResponse> kResponseMembers[] = {
    {"version", Presence::Required, [](const json::Value& v, WorkerResponse& r) { return read_u8(v, r.version); }},
    {"ok", Presence::Required, [](const json::Value& v, WorkerResponse& r) { return read_bool(v, r.ok); }},
    {"value", Presence::Required, [](const json::Value& v, WorkerResponse& r) { return read_i64(v, r.value); }},
};
constexpr RecordRules<WorkerResponse> kResponseRules{"WorkerResponse", kResponseMembers, Undeclared::Refuse,
                                                     ArrayForm::MayEndEarly};

}  // namespace

WireResult<WorkerResponse> parse_worker_response(std::string_view reply) { return read_record_text(reply, kResponseRules); }

std::string write_worker_response(const WorkerResponse& response) {
  std::string out;
  compact::Object object(out);
  object.unsigned_integer("version", response.version);
  object.boolean("ok", response.ok);
  object.signed_integer("value", response.value);
  object.finish();
  // The newline ends the reply as one line; the activity event below is written without it.
  out.push_back('\n');
  return out;
}

std::expected<std::int64_t, WireCode> accept_probe_reply(std::string_view reply) {
  // The size is checked before parsing, so an oversized reply costs no parsing work and gets its
  // own code.
  if (reply.size() > kMaxProbeReplyBytes) return std::unexpected(WireCode::WorkerResponseTooLarge);
  auto response = parse_worker_response(reply);
  // The order matters, since response may be read only once it is known to hold a value. A
  // well-formed reply with "ok":false ends in the same error as unreadable text.
  if (!response || response->version != kProbeProtocolVersion || !response->ok) {
    return std::unexpected(WireCode::WorkerProtocolError);
  }
  return response->value;
}

std::string write_activity_event(const ActivityEvent& event) {
  std::string out;
  compact::Object object(out);
  object.text("kind", event.kind);
  object.text("sessionId", event.session_id);
  object.text("appVersion", event.app_version);
  object.unsigned_integer("engagedMs", event.engaged_ms);
  object.finish();
  return out;
}

}  // namespace ledgrove::desktop::wire
