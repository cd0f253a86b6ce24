#pragma once
// The one HTTPS client of the desktop program: every request to the control service, the
// release feed and the testimonial service goes through it.
//
// Settings that every client has: redirects are never followed (a 3xx is an ordinary reply), no
// header is added (curl's "Accept:" and "Expect:" are removed, no user agent), TLS verification is
// the library's default against the system trust store. Whatever held a request's Authorization
// header or a reply's body (the client's own buffers and the library's) is zeroed before it is
// freed. Each request states how many body bytes
// it accepts: a reply announcing more is not read, and counting stops at the first byte over.
// TLS 1.2 is the oldest version spoken.
//
// `send` buffers the body; `stream` hands over the final reply's head (status and every header
// in the order received) and then the body chunk by chunk as it arrives, so a large download is
// never held in memory and its receiver can stop it at any point.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ledgrove/platform/secret_string.hpp"

namespace ledgrove::desktop::account {

struct HttpHeader {
  std::string name;
  std::string value;
};

// The value of an Authorization header ("Bearer " and the token), built once in a buffer that is
// zeroed when its last holder lets it go; every request that carries it shares that buffer.
using Authorization = std::shared_ptr<const platform::SecretString>;

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;             // an https URL, already serialized
  std::vector<HttpHeader> headers;
  Authorization authorization;  // none: no Authorization header
  std::optional<std::string> body;  // sent as is (POST)
  std::size_t body_limit = 0;       // most body bytes accepted
};

// How far the body got.
enum class BodyState : std::uint8_t {
  Complete = 0,
  TooLarge = 1,    // announced or received more than the request's limit; `body` is partial
  ReadFailed = 2,  // the connection failed or timed out after the head arrived
};

struct HttpResponse {
  long status = 0;
  std::optional<std::uint64_t> declared_length;  // Content-Length of the final reply
  std::string body;
  BodyState body_state = BodyState::Complete;
};

// No reply: the connection, TLS or the time-out failed before a whole head arrived.
enum class TransportError : std::uint8_t { Failed = 0, TimedOut = 1 };

struct HttpClientSettings {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds total_timeout{15000};  // from the start of the request to the reply's end
  // The longest wait for more body bytes once the reply has begun; zero means no such limit.
  std::chrono::seconds read_timeout{0};
  // A certificate authority to trust instead of the system's; set only by code (tests), never
  // read from a file, the environment or a setting.
  std::optional<std::filesystem::path> ca_file;
  // Connection routes "HOST:PORT:ADDRESS:PORT" (a name reached at another address and port, with
  // the name kept for TLS and the Host header); set only by code (tests), like `ca_file`.
  std::vector<std::string> connect_to;
};

// The head of the final reply (1xx heads are skipped).
struct HttpReplyHead {
  long status = 0;
  std::vector<HttpHeader> headers;               // as received, names as sent
  std::optional<std::uint64_t> declared_length;  // Content-Length
};

// Receives one streamed reply; returning false from either call ends the transfer at once.
class HttpStreamSink {
 public:
  virtual ~HttpStreamSink() = default;
  virtual bool on_head(const HttpReplyHead& head) = 0;
  virtual bool on_chunk(std::span<const std::uint8_t> bytes) = 0;
};

// How a streamed transfer ended short of its end.
enum class StreamError : std::uint8_t {
  Failed = 0,    // no whole head: connection, TLS or a time-out
  TimedOut = 1,  // as Failed, by a time-out
  BodyFailed = 2,  // after the head: the body broke off, timed out or stalled past the read limit
  Stopped = 3,   // the sink asked to stop
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Safe to call from several threads; requests of one client share its connection pool.
  [[nodiscard]] virtual std::expected<HttpResponse, TransportError> send(const HttpRequest& request) = 0;
  // The request's body limit is not applied: the sink decides what it accepts. The default, for
  // clients that only buffer, replays a buffered reply.
  [[nodiscard]] virtual std::expected<void, StreamError> stream(const HttpRequest& request, HttpStreamSink& sink);
};

// Fails only when the library cannot make a handle.
[[nodiscard]] std::expected<std::shared_ptr<HttpClient>, TransportError> make_https_client(
    const HttpClientSettings& settings);

}  // namespace ledgrove::desktop::account
