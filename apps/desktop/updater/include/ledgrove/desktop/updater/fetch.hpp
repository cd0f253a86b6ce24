#pragma once
// What the updater needs of an HTTPS client: one GET, its status and headers, and the body as it
// arrives. The feed and the installer download are written against this interface; the program
// plugs in the service client's libcurl wrapper, the tests an in-process stand-in.
//
// A client behind this interface must: send only https URLs, never follow a redirect (a 3xx is
// handed over as it is), use TLS 1.2 or later with the system's trust store, and apply the
// time-outs it is given (connection, whole exchange, and the longest wait for more body bytes).

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ledgrove::desktop {

struct FetchTimeouts {
  std::chrono::seconds connect{10};
  std::chrono::seconds whole{20};
  // Longest wait for the next body bytes (the download's low-speed limit); 0 means none.
  std::chrono::seconds read{0};
};

// The feed client's time-outs, and the download client's (10 s, 900 s, 30 s between reads).
inline constexpr FetchTimeouts kFeedTimeouts{std::chrono::seconds(10), std::chrono::seconds(20), std::chrono::seconds(0)};
inline constexpr FetchTimeouts kDownloadTimeouts{std::chrono::seconds(10), std::chrono::seconds(900),
                                                 std::chrono::seconds(30)};

struct FetchHead {
  int status = 0;
  // In the order received; names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // The declared Content-Length, when there is one.
  std::optional<std::uint64_t> content_length;

  // The first header of that name, compared without regard to ASCII case.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const noexcept;
};

// Receives one response. Returning false from either call stops the exchange at once.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual bool on_head(const FetchHead& head) = 0;
  virtual bool on_chunk(std::span<const std::uint8_t> bytes) = 0;
};

enum class FetchFailure : std::uint8_t {
  Transport,  // no connection, TLS, time-out, a broken body: the service could not be read
  Stopped,    // the sink asked to stop
};

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // GET `url` with no body and no headers of the program's own.
  virtual std::expected<void, FetchFailure> get(std::string_view url, const FetchTimeouts& timeouts,
                                                ResponseSink& sink) = 0;
};

// The parts of a parsed URL (WHATWG URL Standard) that the download rule looks at. The program
// fills it from the service client's URL parser.
struct ParsedUrl {
  std::string scheme;    // lower case, without ":"
  std::string username;  // empty when absent
  std::string password;  // empty when absent
  std::string host;      // serialized: a domain, a dotted IPv4 address or "[" IPv6 "]"
  bool host_is_ip = false;
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  std::string href;                   // the serialized URL
  friend bool operator==(const ParsedUrl&, const ParsedUrl&) = default;
};

class UrlParser {
 public:
  virtual ~UrlParser() = default;
  // An absolute URL, or nothing.
  [[nodiscard]] virtual std::optional<ParsedUrl> parse(std::string_view text) const = 0;
};

}  // namespace ledgrove::desktop
