/*
 * Builds the status line, headers and JSON bodies of the API's answers. value_response serializes
 * a JSON value after checking that it can be written, and error_response wraps a code and a fresh
 * request id in an object and passes it through the same path. When a body cannot be produced,
 * both keep the requested status and send kFallbackBody.
 */
#include "ledgrove/local_api/response.hpp"

#include <cmath>

#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/desktop/state/random_text.hpp"

namespace ledgrove::desktop::local_api {
namespace {

// JSON has no form for NaN or the infinities, so one such number at any depth makes the whole
// value unwritable. Kinds without a branch here count as writable.
bool writable(const json::Value& value) {
  if (const double* d = value.if_double()) return std::isfinite(*d);
  if (const json::Array* array = value.if_array()) {
    for (const auto& element : *array) {
      if (!writable(element)) return false;
    }
  }
  if (const json::Object* object = value.if_object()) {
    for (const auto& [name, member] : *object) {
      if (!writable(member)) return false;
    }
  }
  if (const json::OrderedObject* ordered = value.if_ordered_object()) {
    for (const auto& [name, member] : *ordered) {
      if (!writable(member)) return false;
    }
  }
  return true;
}

}  // namespace

// A status without a case still gets a phrase, the one for 500, while response_head prints the
// number it was given.
std::string_view reason_phrase(std::uint16_t status) noexcept {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Content";
    case 426: return "Upgrade Required";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}

// `body_length` counts bytes, not characters, and has to match the body sent after this head. The
// empty line at the end closes the headers.
std::string response_head(std::uint16_t status, std::size_t body_length) {
  std::string head;
  head.reserve(192);
  head += "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += reason_phrase(status);
  head +=
      "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\nContent-Length: ";
  head += std::to_string(body_length);
  head += "\r\n\r\n";
  return head;
}

ApiResponse value_response(std::uint16_t status, const json::Value& value) {
  if (!writable(value)) return ApiResponse{.status = status, .body = std::string(kFallbackBody)};
  std::string body;
  body.reserve(128);
  json::write_json(body, value);
  return ApiResponse{.status = status, .body = std::move(body)};
}

ApiResponse error_response(std::string_view code, std::uint16_t status) {
  // Without random text there is no request id, so the answer falls back to the fixed body instead
  // of omitting the field.
  auto request_id = draw_random_text(kRequestIdBytes);
  if (!request_id) return ApiResponse{.status = status, .body = std::string(kFallbackBody)};
  json::Object body;
  body.emplace("code", json::Value(code));
  body.emplace("requestId", json::Value(std::move(*request_id)));
  return value_response(status, json::Value(std::move(body)));
}

}  // namespace ledgrove::desktop::local_api
