#pragma once
// What every exchange with the control service shares: the built-in https origin and the rule an
// origin must satisfy, the session-bound ControlClient, the bounded reading of a reply body, the
// pause between two attempts, and the session lookup.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "ledgrove/account/clock.hpp"
#include "ledgrove/account/codes.hpp"
#include "ledgrove/account/https_client.hpp"
#include "ledgrove/account/session_port.hpp"
#include "ledgrove/account/url.hpp"
#include "ledgrove/desktop/wire/service_replies.hpp"

namespace ledgrove::desktop::account {

// The maker's service, as the program carries it.
inline constexpr std::string_view kServiceOriginText = "https://control.ledgrove.app/";

// Where the service calls go. A release build always uses the default value: nothing reads these
// fields from a file, the environment or a setting; only tests construct another.
struct ServiceConfig {
  std::string origin_text{kServiceOriginText};
  std::optional<std::filesystem::path> ca_file;
};

inline constexpr std::size_t kControlBodyLimit = 1024;
inline constexpr std::size_t kSessionBodyLimit = 8192;
inline constexpr std::chrono::milliseconds kControlConnectTimeout{15000};
inline constexpr std::chrono::milliseconds kControlTotalTimeout{15000};
inline constexpr std::chrono::milliseconds kRetryPauseStep{250};

// Scheme "https", a host, no user name or password, path "/", no query, no fragment; any port.
[[nodiscard]] std::expected<void, AccountCode> check_service_origin(const Url& origin);
// Parses the configured origin text on every call and applies the rule: AccountOriginInvalid.
[[nodiscard]] std::expected<Url, AccountCode> service_origin(const ServiceConfig& config = {});

// The control-service client settings (15 s connect, 15 s in all) with the config's trust.
[[nodiscard]] HttpClientSettings control_client_settings(const ServiceConfig& config);

// A client bound to one session; never changed after construction.
struct ControlClient {
  Url origin;
  Authorization authorization;  // the session's bearer token, built once
  SessionWithToken session;
  std::shared_ptr<HttpClient> http;

  ControlClient() = default;
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;
};

// Fails (ControlClientInvalid) on an origin that breaks the rule, an empty token or a client
// that cannot be built. `http` may be given to share a pool; otherwise one is built.
[[nodiscard]] std::expected<std::shared_ptr<const ControlClient>, AccountCode> new_control_client(
    const Url& origin, const SessionWithToken& session, const ServiceConfig& config = {},
    std::shared_ptr<HttpClient> http = nullptr);

enum class BodyFailure : std::uint8_t { ReadFailed = 0, TooLarge = 1 };

// The reply's body within `limit` bytes: TooLarge when the reply announced more or more arrived.
[[nodiscard]] std::expected<std::string, BodyFailure> read_control_body(const HttpResponse& reply,
                                                                        std::size_t limit = kControlBodyLimit);

// Waits (attempt + 1) x 250 ms: attempt is the 0-based number of the attempt that just failed.
void pause_before_retry(Clock& clock, std::uint8_t attempt);

// GET "/api/control/v1/session" once with the bearer token: ControlUrlInvalid,
// SessionLookupFailed, SessionLookupRejected or SessionLookupInvalid. Stores nothing.
[[nodiscard]] std::expected<wire::SessionResponse, AccountCode> lookup_session(HttpClient& http, const Url& origin,
                                                                               std::string_view token);

// The Authorization header value "Bearer " and the token, in a zeroing buffer of its exact size;
// and the JSON content type of every body sent.
[[nodiscard]] Authorization bearer_authorization(std::string_view token);
[[nodiscard]] HttpHeader json_content_type();

}  // namespace ledgrove::desktop::account
