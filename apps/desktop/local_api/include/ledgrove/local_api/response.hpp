#pragma once
// One local API answer: a status and one compact JSON text, sent under exactly five headers.

#include <cstdint>
#include <string>
#include <string_view>

#include "ledgrove/contracts/json.hpp"

namespace ledgrove::desktop::local_api {

namespace json = contracts::json;

struct ApiResponse {
  std::uint16_t status = 0;
  std::string body;
  friend bool operator==(const ApiResponse&, const ApiResponse&) = default;
};

// What every answer falls back to when its value cannot be written.
inline constexpr std::string_view kFallbackBody = R"({"code":"MALFORMED_REQUEST","requestId":"unavailable"})";
inline constexpr std::size_t kRequestIdBytes = 12;  // 16 characters

[[nodiscard]] std::string_view reason_phrase(std::uint16_t status) noexcept;

// The status line and the five headers, ending with the blank line.
[[nodiscard]] std::string response_head(std::uint16_t status, std::size_t body_length);

// The value written compactly (members in byte order of their keys); the fallback body when it
// cannot be written (a number that is not finite).
[[nodiscard]] ApiResponse value_response(std::uint16_t status, const json::Value& value);

// {"code":...,"requestId":...} with a fresh request id: 12 random bytes, URL-safe Base64.
[[nodiscard]] ApiResponse error_response(std::string_view code, std::uint16_t status);

}  // namespace ledgrove::desktop::local_api
