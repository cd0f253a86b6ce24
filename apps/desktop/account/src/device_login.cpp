/*
 * Signs this device in through the browser. A sign-in takes the state's login attempt, opens a
 * loopback listener, registers a public key and a PKCE challenge with the control service, proves
 * possession of the key with a signature and opens the approval page. The browser's callback
 * brings a code, which is exchanged together with the verifier for a token; the token is used for
 * a session lookup before the session is stored. The order matters: the callback's port is part of
 * what is registered and signed, and the attempt must still be held when the session is stored.
 */
#include "ledgrove/account/device_login.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "ledgrove/account/diagnostics.hpp"
#include "ledgrove/desktop/core/live_threads.hpp"
#include "ledgrove/account/session_checks.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/platform/random.hpp"

extern char** environ;

namespace ledgrove::desktop::account {
namespace {

namespace json = contracts::json;

// 48 bytes are sixteen groups of three, so base64url turns them into a verifier of 64 characters
// without padding.
inline constexpr std::size_t kVerifierRandomBytes = 48;
inline constexpr std::size_t kMaxApprovalUrlBytes = 256;
inline constexpr std::size_t kLoginBodyLimit = 8192;
inline constexpr std::string_view kApprovalPath = "/conta/dispositivos/autorizar";

bool is_url_safe(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

HttpRequest post_json(const Url& url, std::string body, std::size_t body_limit) {
  HttpRequest request;
  request.method = "POST";
  request.url = url.serialize();
  request.headers = {json_content_type()};
  request.body = std::move(body);
  request.body_limit = body_limit;
  return request;
}

std::expected<LoginMaterial, AccountCode> material_from(vault::LocalSecretResult<std::optional<vault::InstallationKey>> read) {
  std::array<std::uint8_t, kVerifierRandomBytes> random{};
  if (!platform::fill_random(random)) return std::unexpected(AccountCode::KeyEncodingFailed);
  std::string verifier = base64url(random);
  std::fill(random.begin(), random.end(), std::uint8_t{0});
  auto key = vault::installation_key_for_sign_in(std::move(read));
  if (!key) return std::unexpected(AccountCode::KeyEncodingFailed);
  return LoginMaterial(std::move(verifier), std::move(*key));
}

}  // namespace

std::expected<LoginMaterial, AccountCode> prepare_login_material(const std::optional<std::filesystem::path>& data_folder,
                                                                 std::string_view root) {
  // Without a data folder no stored key is looked up; the sign-in also passes none on purpose, to
  // get a fresh key after a refusal.
  if (!data_folder) return material_from(std::optional<vault::InstallationKey>());
  return material_from(vault::read_installation_key(*data_folder, root));
}

std::expected<void, AccountCode> check_begin_response(const wire::BeginResponse& reply) {
  // The attempt id is later appended to a request path, so it must be a UUID. The state must have
  // 43 characters here because check_callback_request accepts no other length when it comes back.
  if (!is_uuid_text(reply.attempt_id) || !is_url_safe(reply.nonce, 43) || !is_url_safe(reply.state, 43) ||
      reply.approval_url.size() > kMaxApprovalUrlBytes)
    return std::unexpected(AccountCode::LoginBeginInvalid);
  return {};
}

// The page to be opened must lie on the service's own origin and path and carry exactly this
// attempt: two pairs, each name once. "state" given twice passes the count of two but fails on the
// second, as state_seen is already true.
std::expected<void, AccountCode> check_approval_url(const Url& origin, const Url& approval,
                                                    const wire::BeginResponse& reply) {
  constexpr auto kInvalid = AccountCode::ApprovalUrlInvalid;
  if (!approval.same_origin(origin) || approval.pathname() != kApprovalPath || approval.fragment)
    return std::unexpected(kInvalid);
  FormPairs pairs = parse_form_urlencoded(approval.query.value_or(""));
  if (pairs.size() != 2) return std::unexpected(kInvalid);
  bool state_seen = false, attempt_seen = false;
  for (const auto& [name, value] : pairs) {
    if (name == "state" && !state_seen && value == reply.state) state_seen = true;
    else if (name == "attempt" && !attempt_seen && value == reply.attempt_id) attempt_seen = true;
    else return std::unexpected(kInvalid);
  }
  return {};
}

// Makes two requests: the first registers the key, challenge and callback, the second sends the
// signature over them. KeyRefused is a result, not an error, so that the caller can try again with
// another key.
BeginOutcome begin_device_approval(const LoginMaterial& material, std::string_view root, std::string_view callback_url,
                                   const Url& origin, HttpClient& http) {
  const auto& installation_id = material.key.key.installation_id();
  auto public_key = encode_public_key(material.key.key.signing_key());
  if (!public_key) return std::unexpected(public_key.error());
  auto challenge = derive_pkce_challenge(material.verifier);
  if (!challenge) return std::unexpected(challenge.error());
  auto begin_url = parse_url("/api/control/v1/device-approvals", &origin);
  if (!begin_url) return std::unexpected(AccountCode::ControlUrlInvalid);

  json::Object body;
  body.emplace("callback", std::string(callback_url));
  body.emplace("challenge", *challenge);
  if (installation_id) body.emplace("installationId", *installation_id);
  body.emplace("publicKey", *public_key);
  body.emplace("root", std::string(root));
  auto reply = http.send(post_json(*begin_url, json::to_json(json::Value(std::move(body))), kLoginBodyLimit));
  if (!reply) return std::unexpected(AccountCode::LoginBeginFailed);
  // 403 is taken as a refusal of the stored key just when an installation id was sent; without one
  // it is a plain rejection on the next line.
  if (reply->status == 403 && installation_id) return KeyRefused{};
  if (reply->status != 201) return std::unexpected(AccountCode::LoginBeginRejected);
  auto text = read_control_body(*reply, kLoginBodyLimit);
  if (!text) return std::unexpected(AccountCode::LoginBeginInvalid);
  auto begin = wire::parse_begin_response(*text);
  if (!begin) return std::unexpected(AccountCode::LoginBeginInvalid);
  if (auto checked = check_begin_response(*begin); !checked) return std::unexpected(checked.error());

  auto approval = parse_url(begin->approval_url, &origin);
  if (!approval) return std::unexpected(AccountCode::ApprovalUrlInvalid);
  if (auto checked = check_approval_url(origin, *approval, *begin); !checked) return std::unexpected(checked.error());

  // The signed message repeats the values of the first request and adds the attempt id and state
  // from its reply, so the signature binds this attempt to the same root, key, challenge and
  // callback.
  std::string message = format_device_proof(begin->attempt_id, root, installation_id.value_or(""), *public_key,
                                            *challenge, begin->state, callback_url);
  auto signature = sign_device_proof(material.key.key.signing_key(), message);
  if (!signature) return std::unexpected(signature.error());
  auto proof_url = parse_url("/api/control/v1/device-approvals/" + begin->attempt_id, &origin);
  if (!proof_url) return std::unexpected(AccountCode::ControlUrlInvalid);
  json::Object proof;
  proof.emplace("action", "proof");
  proof.emplace("signature", *signature);
  proof.emplace("state", begin->state);
  // The expected answer is 204, which has no body, so the body limit is 0.
  auto proof_reply = http.send(post_json(*proof_url, json::to_json(json::Value(std::move(proof))), 0));
  if (!proof_reply) return std::unexpected(AccountCode::LoginProofFailed);
  if (proof_reply->status != 204) return std::unexpected(AccountCode::LoginProofRejected);
  return ApprovedBegin{std::move(*begin), std::move(*approval)};
}

bool XdgOpener::open(const std::string& url) {
  std::string program = "xdg-open";
  std::vector<char*> argv = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  // The URL is one argument of the new process, and no shell reads it. A true result means that
  // the process was started, not that a page was shown.
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ) != 0) return false;
  // xdg-open hands the URL over and exits; reap it without holding up the sign-in.
  std::thread([live = desktop::count_live_thread(), pid]() mutable {
    int status = 0;
    // waitpid is repeated when a signal interrupts it; without the wait the finished child would
    // stay a zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    live.leave();
  }).detach();
  return true;
}

namespace {

// The sign-in after the login-in-progress flag is held; `failed` tells whether a failure is
// reported as a failed login.
struct Flow {
  std::string_view root;
  LoginEnvironment& env;
  Clock& clock;
  bool report_failure = false;

  // Reports according to the flag's value at the time of the call, so run() switches it as it
  // passes from step to step.
  std::expected<wire::LoginStarted, AccountCode> fail(AccountCode code) {
    if (report_failure) report_login_failure();
    return std::unexpected(code);
  }

  std::expected<wire::LoginStarted, AccountCode> run(const LoginAttempt& attempt) {
    auto origin = service_origin(env.config);
    if (!origin) return std::unexpected(origin.error());
    // The start step: every failure from here to the proof is a failed login.
    report_failure = true;
    if (!check_service_origin(*origin)) return fail(AccountCode::AccountOriginInvalid);
    if (!check_root(root)) return fail(AccountCode::RootInvalid);
    // Bound before the service hears of the sign-in, because the port chosen here goes into the
    // callback URL: port 40123 gives ":40123/b1/callback" after the host. A callback that arrives
    // before wait_for_callback starts then waits in the listen queue.
    auto listener = CallbackListener::bind();
    if (!listener) return fail(listener.error());
    const std::string callback_text = "http://127.0.0.1:" + std::to_string((*listener)->port()) + "/b1/callback";
    auto callback_url = parse_url(callback_text);
    if (!callback_url) return fail(AccountCode::CallbackBindFailed);

    auto material = prepare_login_material(env.data_folder, root);
    if (!material) return fail(material.error());
    auto http = make_https_client(control_client_settings(env.config));
    if (!http) return fail(AccountCode::HttpClientUnavailable);

    auto begun = begin_device_approval(*material, root, callback_text, *origin, **http);
    if (begun && std::holds_alternative<KeyRefused>(*begun)) {
      // The service no longer accepts the stored key: once more with a new key and no id.
      auto fresh = prepare_login_material(std::nullopt, root);
      if (!fresh) return fail(fresh.error());
      material = std::move(fresh);
      begun = begin_device_approval(*material, root, callback_text, *origin, **http);
      if (begun && std::holds_alternative<KeyRefused>(*begun)) return fail(AccountCode::LoginBeginRejected);
    }
    if (!begun) return fail(begun.error());
    ApprovedBegin approved = std::get<ApprovedBegin>(std::move(*begun));
    auto public_key = encode_public_key(material->key.key.signing_key());
    if (!public_key) return fail(public_key.error());

    report_failure = false;
    if (!env.browser.open(approved.approval_url.serialize())) return std::unexpected(AccountCode::BrowserOpenFailed);

    // The callback step.
    report_failure = true;
    auto callback = (*listener)->wait_for_callback(*callback_url, approved.reply.state, env.timings);
    if (!callback) return fail(callback.error());
    auto consume_url = parse_url("/api/control/v1/device-approvals/" + approved.reply.attempt_id, &*origin);
    if (!consume_url) return fail(AccountCode::ControlUrlInvalid);
    json::Object consume;
    consume.emplace("action", "consume");
    consume.emplace("callback", callback_text);
    consume.emplace("code", callback->code);
    consume.emplace("nonce", approved.reply.nonce);
    consume.emplace("publicKey", *public_key);
    consume.emplace("state", approved.reply.state);
    // Under PKCE the service can derive the challenge from this verifier and compare it with the
    // one registered at the start; no earlier request reveals the verifier.
    consume.emplace("verifier", material->verifier);
    std::string consume_body = json::to_json(json::Value(std::move(consume)));
    auto reply = (*http)->send(post_json(*consume_url, consume_body, kLoginBodyLimit));
    wipe(consume_body);
    if (!reply) return fail(AccountCode::LoginConsumeFailed);
    // Declared after `reply` so that it is destroyed before the body it refers to.
    struct WipeBody {
      std::string& body;
      ~WipeBody() { wipe(body); }
    } wipe_body{reply->body};  // it holds the token, on every path
    if (reply->status < 200 || reply->status > 299) return fail(AccountCode::LoginConsumeRejected);
    auto text = read_control_body(*reply, kLoginBodyLimit);
    if (!text) return fail(AccountCode::LoginConsumeInvalid);
    auto consumed = wire::parse_consume_response(*text);
    // read_control_body returned a second copy of the body, token included, which needs its own
    // wipe.
    wipe(*text);
    if (!consumed) return fail(AccountCode::LoginConsumeInvalid);
    std::string token = std::move(consumed->token);
    struct Wipe {
      std::string& secret;
      ~Wipe() { wipe(secret); }
    } wipe_token{token};
    if (consumed->expires_at.empty() || !check_token_shape(token) || !parse_expiry_timestamp(consumed->expires_at))
      return fail(AccountCode::LoginConsumeInvalid);

    // The new token has to work on the session endpoint before anything is stored, and the session
    // it returns goes through check_session_match with this root, the announced expiry and the
    // current time.
    auto session_reply = lookup_session(**http, *origin, token);
    if (!session_reply) return fail(session_reply.error());
    auto session = check_session_match(*session_reply, root, consumed->expires_at, clock.unix_ms());
    if (!session) return fail(AccountCode::SessionLookupInvalid);
    const auto& stored_id = material->key.key.installation_id();
    // A stored id must agree with the session's; when the key has none, the id from the service is
    // taken.
    if (stored_id && *stored_id != session->installation_id) return fail(AccountCode::SessionLookupInvalid);

    // The installation key, under the id the service confirmed; a failure here never fails the sign-in.
    if (env.data_folder) {
      auto to_store = vault::installation_key_to_store(material->key, session->installation_id);
      if (to_store && *to_store) (void)vault::write_installation_key(*env.data_folder, root, **to_store);
    }
    listener->reset();

    // A session that cannot be stored is returned as an error without a failed-login report, and
    // the observer hears of the sign-in after the store has succeeded.
    report_failure = false;
    auto stored = env.state.store_session(attempt, *session, std::move(token));
    if (!stored) return std::unexpected(stored.error());
    if (env.observer != nullptr) env.observer->signed_in(*session);
    return wire::LoginStarted{"opened"};
  }
};

}  // namespace

// The root is checked before the attempt is taken, so a bad root leaves nothing to release. run()
// returns its failures as values, so the release below is reached after them too, and a session is
// stored while the attempt is still held.
std::expected<wire::LoginStarted, AccountCode> run_device_login(std::string_view root, LoginEnvironment& environment) {
  if (!check_root(root)) return std::unexpected(AccountCode::RootInvalid);
  auto attempt = environment.state.login_in_progress_flag();
  if (!attempt) return std::unexpected(attempt.error());
  Flow flow{root, environment, environment.clock != nullptr ? *environment.clock : system_clock()};
  auto outcome = flow.run(*attempt);
  environment.state.release_login_attempt(*attempt);
  return outcome;
}

}  // namespace ledgrove::desktop::account
