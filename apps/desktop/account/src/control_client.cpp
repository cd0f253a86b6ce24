/*
 * Builds authorised HTTP access to the control service and looks up the session behind a token.
 * Configuration text becomes a checked origin, and the origin and a token become either a shared
 * client or a single lookup request. A successful lookup reply passes through a body check with a
 * size limit before it is parsed. Failures come back as account codes.
 */
#include "ledgrove/account/control_client.hpp"

#include <thread>

namespace ledgrove::desktop::account {

// Demands a bare https origin: a path such as "/app", a query or a user name fails, because
// requests resolve absolute paths such as /api/control/v1/session against it.
std::expected<void, AccountCode> check_service_origin(const Url& origin) {
  bool ok = origin.scheme == "https" && !origin.host.empty() && origin.username.empty() && origin.password.empty() &&
            origin.pathname() == "/" && !origin.query && !origin.fragment;
  if (!ok) return std::unexpected(AccountCode::AccountOriginInvalid);
  return {};
}

std::expected<Url, AccountCode> service_origin(const ServiceConfig& config) {
  auto origin = parse_url(config.origin_text);
  if (!origin) return std::unexpected(AccountCode::AccountOriginInvalid);
  if (auto ok = check_service_origin(*origin); !ok) return std::unexpected(ok.error());
  return std::move(*origin);
}

HttpClientSettings control_client_settings(const ServiceConfig& config) {
  HttpClientSettings settings;
  settings.connect_timeout = kControlConnectTimeout;
  settings.total_timeout = kControlTotalTimeout;
  settings.ca_file = config.ca_file;
  return settings;
}

std::expected<std::shared_ptr<const ControlClient>, AccountCode> new_control_client(const Url& origin,
                                                                                    const SessionWithToken& session,
                                                                                    const ServiceConfig& config,
                                                                                    std::shared_ptr<HttpClient> http) {
  if (!check_service_origin(origin) || session.token.empty()) return std::unexpected(AccountCode::ControlClientInvalid);
  auto client = std::make_shared<ControlClient>();
  client->authorization = bearer_authorization(session.token);
  // A client passed in is used as it is; the timeouts and the CA file from the configuration apply
  // just to one built here.
  if (!http) {
    auto built = make_https_client(control_client_settings(config));
    if (!built) return std::unexpected(AccountCode::ControlClientInvalid);
    http = std::move(*built);
  }
  client->origin = origin;
  client->session = session;
  client->http = std::move(http);
  return std::shared_ptr<const ControlClient>(std::move(client));
}

// Size is judged before read failure, so a body that is both too large and broken counts as
// TooLarge. A declared length over the limit is enough: 9000 declared against 8192 fails even if
// fewer bytes arrived.
std::expected<std::string, BodyFailure> read_control_body(const HttpResponse& reply, std::size_t limit) {
  if (reply.declared_length && *reply.declared_length > limit) return std::unexpected(BodyFailure::TooLarge);
  if (reply.body_state == BodyState::TooLarge || reply.body.size() > limit)
    return std::unexpected(BodyFailure::TooLarge);
  if (reply.body_state == BodyState::ReadFailed) return std::unexpected(BodyFailure::ReadFailed);
  return reply.body;
}

// Attempts count from zero and the pause grows linearly: attempt 0 waits one kRetryPauseStep,
// attempt 2 waits three.
void pause_before_retry(Clock& clock, std::uint8_t attempt) {
  clock.sleep_for(kRetryPauseStep * (static_cast<int>(attempt) + 1));
}

Authorization bearer_authorization(std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  auto value = std::make_shared<platform::SecretString>();
  value->reserve(kScheme.size() + token.size());  // one allocation: nothing to release on the way
  value->append(kScheme);
  value->append(token);
  return value;
}
HttpHeader json_content_type() { return {"content-type", "application/json"}; }

std::expected<wire::SessionResponse, AccountCode> lookup_session(HttpClient& http, const Url& origin,
                                                                 std::string_view token) {
  auto url = parse_url("/api/control/v1/session", &origin);
  if (!url) return std::unexpected(AccountCode::ControlUrlInvalid);
  HttpRequest request;
  request.method = "GET";
  request.url = url->serialize();
  request.authorization = bearer_authorization(token);
  request.body_limit = kSessionBodyLimit;
  auto reply = http.send(request);
  if (!reply) return std::unexpected(AccountCode::SessionLookupFailed);
  // A 2xx reply with an unusable body is SessionLookupInvalid. 401 and 403 mean that the service
  // refused the token, while another status, 500 for instance, is a failed lookup that says
  // nothing about the token.
  if (reply->status >= 200 && reply->status <= 299) {
    auto body = read_control_body(*reply, kSessionBodyLimit);
    if (!body) return std::unexpected(AccountCode::SessionLookupInvalid);
    auto parsed = wire::parse_session_response(*body);
    if (!parsed) return std::unexpected(AccountCode::SessionLookupInvalid);
    return std::move(*parsed);
  }
  if (reply->status == 401 || reply->status == 403) return std::unexpected(AccountCode::SessionLookupRejected);
  return std::unexpected(AccountCode::SessionLookupFailed);
}

}  // namespace ledgrove::desktop::account
