/*
 * Reads the bodies of service replies into records through rule tables, and picks the error code
 * out of a run event's body. The three record parsers report why a body failed, while the error
 * code lookup just yields nothing. ConsumeResponse holds a secret token, so its assignments and
 * destructor overwrite the old token before its memory is reused or released.
 */
#include "ledgrove/desktop/wire/service_replies.hpp"

#include "ledgrove/contracts/json_read.hpp"

namespace ledgrove::desktop::wire {
namespace {

// Used both to read a role and to spell one by its numeric value, so the order must follow
// AccountRole.
constexpr std::string_view kAccountRoleTexts[] = {"owner", "operator"};

constexpr MemberRule<BeginResponse> kBeginMembers[] = {
    {"attemptId", Presence::Required, [](const json::Value& v, BeginResponse& r) { return read_text(v, r.attempt_id); }},
    {"nonce", Presence::Required, [](const json::Value& v, BeginResponse& r) { return read_text(v, r.nonce); }},
    {"state", Presence::Required, [](const json::Value& v, BeginResponse& r) { return read_text(v, r.state); }},
    {"approvalUrl", Presence::Required, [](const json::Value& v, BeginResponse& r) { return read_text(v, r.approval_url); }},
};
constexpr RecordRules<BeginResponse> kBeginRules{"BeginResponse", kBeginMembers};

// `token` is the one member marked Secret. Its ValueMode is written out because it comes before
// the secrecy in the rule, although Typed is what the other rules here get by default.
constexpr MemberRule<ConsumeResponse> kConsumeMembers[] = {
    {"token", Presence::Required, [](const json::Value& v, ConsumeResponse& r) { return read_text(v, r.token); },
     ValueMode::Typed, Secrecy::Secret},
    {"expiresAt", Presence::Required, [](const json::Value& v, ConsumeResponse& r) { return read_text(v, r.expires_at); }},
};
constexpr RecordRules<ConsumeResponse> kConsumeRules{"ConsumeResponse", kConsumeMembers};

// `generation` must fit 32 bits: 4294967296 fails the whole reply. The expiry stays a text and is
// not parsed.
constexpr MemberRule<SessionResponse> kSessionMembers[] = {
    {"actorId", Presence::Required, [](const json::Value& v, SessionResponse& r) { return read_text(v, r.actor_id); }},
    {"root", Presence::Required, [](const json::Value& v, SessionResponse& r) { return read_text(v, r.root); }},
    {"role", Presence::Required, [](const json::Value& v, SessionResponse& r) { return read_enum(v, kAccountRoleTexts, r.role); }},
    {"installationId", Presence::Required,
     [](const json::Value& v, SessionResponse& r) { return read_text(v, r.installation_id); }},
    {"generation", Presence::Required, [](const json::Value& v, SessionResponse& r) { return read_u32(v, r.generation); }},
    {"expiresAt", Presence::Required, [](const json::Value& v, SessionResponse& r) { return read_text(v, r.expires_at); }},
};
constexpr RecordRules<SessionResponse> kSessionRules{"SessionResponse", kSessionMembers};

}  // namespace

ConsumeResponse& ConsumeResponse::operator=(const ConsumeResponse& other) {
  // Without this test, assigning an object to itself would wipe the token before copying it.
  if (this != &other) {
    // Comes before the assignment, which may release the old buffer or, for a shorter token, leave
    // the tail of the old one in it.
    detail::zero_text(token);
    token = other.token;
    expires_at = other.expires_at;
  }
  return *this;
}

ConsumeResponse& ConsumeResponse::operator=(ConsumeResponse&& other) noexcept {
  if (this != &other) {
    detail::zero_text(token);
    // Whatever the move leaves behind in other.token is overwritten when `other` is destroyed,
    // since zero_text covers the capacity and not just the size.
    token = std::move(other.token);
    expires_at = std::move(other.expires_at);
  }
  return *this;
}

ConsumeResponse::~ConsumeResponse() { detail::zero_text(token); }

// The mask keeps the index at 0 or 1, so a value of 2 would be spelled "owner". It fits a table of
// exactly two texts; a third role needs a different bound.
std::string_view spelling(AccountRole role) noexcept { return kAccountRoleTexts[static_cast<std::size_t>(role) & 1U]; }

WireResult<BeginResponse> parse_begin_response(std::string_view body) { return read_record_text(body, kBeginRules); }
WireResult<ConsumeResponse> parse_consume_response(std::string_view body) { return read_record_text(body, kConsumeRules); }
WireResult<SessionResponse> parse_session_response(std::string_view body) { return read_record_text(body, kSessionRules); }

// Looks at `code` alone, without a rule table, so the other members of the body do not matter. A
// body that is not JSON, has no code or has one that is not a text gives nullopt.
std::optional<std::string> run_event_error_code(std::string_view body) {
  auto value = json::read_json(body);
  if (!value) return std::nullopt;
  const json::Value* code = value->find("code");
  if (code == nullptr || !code->is_string()) return std::nullopt;
  return *code->if_string();
}

}  // namespace ledgrove::desktop::wire
