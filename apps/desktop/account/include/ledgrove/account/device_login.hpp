#pragma once
// Sign-in by browser device approval: the login material (installation key and PKCE pair), the
// begin and device-proof requests, the approval URL check, the loopback callback listener, the
// consume request, the session lookup and checks, and the hand-over to the desktop state.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ledgrove/account/clock.hpp"
#include "ledgrove/account/codes.hpp"
#include "ledgrove/account/control_client.hpp"
#include "ledgrove/account/https_client.hpp"
#include "ledgrove/account/session_port.hpp"
#include "ledgrove/account/url.hpp"
#include "ledgrove/desktop/wire/command_results.hpp"
#include "ledgrove/desktop/wire/service_replies.hpp"
#include "ledgrove/vault/installation_key.hpp"

namespace ledgrove::desktop::account {

// --- encodings and the device proof -------------------------------------------------------------

// URL-safe Base64 without padding.
[[nodiscard]] std::string base64url(std::span<const std::uint8_t> bytes);

// SHA-256 of the verifier's characters in URL-safe Base64; PkceInvalid unless the verifier has
// 43 to 128 characters of A-Z, a-z, 0-9, "-", ".", "_" and "~".
[[nodiscard]] std::expected<std::string, AccountCode> derive_pkce_challenge(std::string_view verifier);

// The Ed25519 public key of a 32-byte seed as a DER SubjectPublicKeyInfo in URL-safe Base64
// (59 characters): KeyEncodingFailed.
[[nodiscard]] std::expected<std::string, AccountCode> encode_public_key(std::span<const std::uint8_t, 32> seed);

// Pure Ed25519 signature of `message` in URL-safe Base64 (86 characters).
[[nodiscard]] std::expected<std::string, AccountCode> sign_device_proof(std::span<const std::uint8_t, 32> seed,
                                                                        std::string_view message);

// "ledgrove-device-approval-v1" and seven fields, each after one "|", nothing escaped.
[[nodiscard]] std::string format_device_proof(std::string_view attempt_id, std::string_view root,
                                              std::string_view installation_id, std::string_view public_key,
                                              std::string_view challenge, std::string_view state,
                                              std::string_view callback_url);

// --- material and the begin step ----------------------------------------------------------------

struct LoginMaterial {
  std::string verifier;  // 64 characters
  vault::SignInKey key;
  LoginMaterial(std::string v, vault::SignInKey k) : verifier(std::move(v)), key(std::move(k)) {}
  LoginMaterial(LoginMaterial&&) noexcept = default;
  LoginMaterial& operator=(LoginMaterial&&) noexcept = default;
  ~LoginMaterial() { wipe(verifier); }
};

// A stored key of the root when the folder holds a readable one, else a new key; fails only when
// the random generator does.
[[nodiscard]] std::expected<LoginMaterial, AccountCode> prepare_login_material(
    const std::optional<std::filesystem::path>& data_folder, std::string_view root);

// LoginBeginInvalid unless the attempt id is a UUID text, nonce and state are 43 URL-safe
// characters and the approval URL has at most 256 bytes.
[[nodiscard]] std::expected<void, AccountCode> check_begin_response(const wire::BeginResponse& reply);

// ApprovalUrlInvalid unless the URL is on the service origin, at "/conta/dispositivos/autorizar",
// without fragment, with exactly the pairs state and attempt of the reply.
[[nodiscard]] std::expected<void, AccountCode> check_approval_url(const Url& origin, const Url& approval,
                                                                  const wire::BeginResponse& reply);

struct ApprovedBegin {
  wire::BeginResponse reply;
  Url approval_url;
};
struct KeyRefused {};
using BeginOutcome = std::expected<std::variant<ApprovedBegin, KeyRefused>, AccountCode>;

[[nodiscard]] BeginOutcome begin_device_approval(const LoginMaterial& material, std::string_view root,
                                                 std::string_view callback_url, const Url& origin, HttpClient& http);

// --- the callback -------------------------------------------------------------------------------

inline constexpr std::size_t kCallbackHeadLimit = 8192;
inline constexpr std::size_t kCallbackReadChunk = 1024;
// Connections served at once; more wait in the listen queue until one of these ends.
inline constexpr std::size_t kMaxCallbackConnections = 32;
inline constexpr std::string_view kCallbackAccepted = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kCallbackRefused = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";

struct CallbackTimings {
  std::chrono::milliseconds wait{120000};      // the whole wait for the browser's callback
  std::chrono::milliseconds connection{5000};  // one connection's read and answer
};

// The line without one trailing LF or CR LF.
[[nodiscard]] std::string_view trim_line_end(std::string_view line) noexcept;

struct CallbackHead {
  std::string target;
  std::string host;
};
// The request line and the one Host header of a head that ends with CR LF CR LF; nothing for
// anything else.
[[nodiscard]] std::optional<CallbackHead> parse_callback_request(std::string_view bytes);

struct CallbackParameters {
  std::string code;
  std::string state;
};
// The callback URL's own form, the Host, the path and exactly the pairs code and state.
[[nodiscard]] std::optional<CallbackParameters> check_callback_request(const Url& callback_url,
                                                                       const CallbackHead& head);

// The loopback listener of one sign-in: bound on 127.0.0.1 at a port the system picks.
class CallbackListener {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<CallbackListener>, AccountCode> bind();
  virtual ~CallbackListener() = default;
  [[nodiscard]] virtual std::uint16_t port() const noexcept = 0;
  // Answers the first request that passes every check, with `state` compared in constant time;
  // every other request is answered 400 and the wait goes on. CallbackTimeout when the wait ends,
  // CallbackAcceptFailed on an accept error.
  [[nodiscard]] virtual std::expected<CallbackParameters, AccountCode> wait_for_callback(
      const Url& callback_url, std::string_view state, const CallbackTimings& timings) = 0;
};

// --- the whole flow -----------------------------------------------------------------------------

// Hands a URL to the system's default handler.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  [[nodiscard]] virtual bool open(const std::string& url) = 0;
};
// posix_spawnp("xdg-open", url): never through a shell.
class XdgOpener final : public UrlOpener {
 public:
  bool open(const std::string& url) override;
};

// What follows a stored session: binding usage activity to the new identity and starting the
// reconciliation of the root's runs.
class SignInObserver {
 public:
  virtual ~SignInObserver() = default;
  virtual void signed_in(const ValidatedSession& session) = 0;
};

struct LoginEnvironment {
  LoginSessionSink& state;
  UrlOpener& browser;
  SignInObserver* observer = nullptr;
  std::optional<std::filesystem::path> data_folder;  // per-user folder; none: a new key
  ServiceConfig config{};
  CallbackTimings timings{};
  Clock* clock = nullptr;  // the system clock when none
};

// The body of begin_login after the caller check: {"state":"opened"} or one code.
[[nodiscard]] std::expected<wire::LoginStarted, AccountCode> run_device_login(std::string_view root,
                                                                              LoginEnvironment& environment);

}  // namespace ledgrove::desktop::account
