#pragma once
// The request head parser and the request guard. Both look at the head alone, before a single
// body byte is read, so a refused request never has its body taken in.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ledgrove/desktop/state/api_tokens.hpp"

namespace ledgrove::desktop::local_api {

inline constexpr std::size_t kMaxRequestLine = 2048;
inline constexpr std::size_t kMaxHeaderLines = 32;
inline constexpr std::uint64_t kMaxPostBody = 262144;

struct RequestHead {
  std::string method;  // as sent
  std::string target;  // as sent: path and any query
  std::map<std::string, std::string, std::less<>> headers;  // lower-cased names, trimmed values

  [[nodiscard]] const std::string* header(std::string_view name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

enum class HeadRefusal : std::uint8_t { Malformed, TooLarge };

// Every byte an HTTP token character (RFC 9110 tchar).
[[nodiscard]] bool is_http_token(std::string_view bytes) noexcept;

// The head without the blank line that ends it.
[[nodiscard]] std::variant<RequestHead, HeadRefusal> parse_request_head(std::string_view head);

// An error code with the status it is answered with.
struct Refusal {
  std::string_view code;
  std::uint16_t status = 0;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

struct GuardPass {
  ApiCaller caller;
  std::uint64_t body_length = 0;  // 0 for GET
};

// Method, host, origin, framing, body length and bearer token, in that order.
[[nodiscard]] std::variant<GuardPass, Refusal> check_local_api_request(const RequestHead& head, std::uint16_t port,
                                                                       ApiTokenRegistry& registry);

// An optional "+" and one or more digits within 64 bits, nothing else.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) noexcept;

inline constexpr std::uint64_t kDrainWithoutLength = 327680;
inline constexpr std::uint64_t kDrainCap = 2097152;
// How many body bytes to read away after refusing a request with this head.
[[nodiscard]] std::uint64_t drain_length_after_reject(const RequestHead& head) noexcept;

}  // namespace ledgrove::desktop::local_api
