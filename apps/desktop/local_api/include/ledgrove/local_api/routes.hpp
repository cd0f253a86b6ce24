#pragma once
// The route table: one authenticated request (its head has passed the guard and its body has
// been read) becomes one answer or one route error. Stateless.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ledgrove/desktop/state/desktop_state.hpp"
#include "ledgrove/local_api/backend.hpp"
#include "ledgrove/local_api/request_head.hpp"
#include "ledgrove/local_api/response.hpp"

namespace ledgrove::desktop::local_api {

// What the routes reach the program through; shared by every connection of a server.
struct LocalApiContext {
  std::shared_ptr<LocalApiBackend> backend;
  std::shared_ptr<ExportDestinations> export_destinations;
  // Asked once the guard has accepted a token, before the body is read: false answers
  // UNAUTHENTICATED. None: every live token is served.
  std::function<bool(const ApiCaller&)> caller_allowed;
};

using RouteResult = std::expected<ApiResponse, Refusal>;

enum class RunPathAction : std::uint8_t { None, Cancel, Result, Exports };
struct RunPath {
  std::string run_id;
  RunPathAction action = RunPathAction::None;
};

inline constexpr std::size_t kMaxRunIdLength = 128;
inline constexpr std::size_t kMaxResultPageRows = 100;
inline constexpr std::uint64_t kExportByteCap = 104857600;

[[nodiscard]] std::expected<RunPath, Refusal> parse_run_path(std::string_view path);
[[nodiscard]] bool is_run_id(std::string_view text) noexcept;

// GET /v1/capabilities: the same bytes on every call.
[[nodiscard]] ApiResponse build_capabilities();

// The public form of an inner code (the internal code itself but for MALFORMED_REQUEST, which
// is REQUEST_REJECTED 400; anything unlisted is REQUEST_REJECTED 422).
[[nodiscard]] Refusal public_refusal(std::string_view inner_code) noexcept;

[[nodiscard]] RouteResult route_local_api_request(const LocalApiContext& context, const RequestHead& head,
                                                  const ApiCaller& caller, std::string_view body);

}  // namespace ledgrove::desktop::local_api
