/*
 * Maps a request that already has an identified caller to a backend call and turns the outcome
 * into a JSON response or a Refusal. route_local_api_request splits the target, matches method and
 * path, checks the caller's scope and hands over to one route function. The route functions parse
 * their input before they touch the backend, then translate backend error codes through
 * public_refusal. Creating a run is the one flow with several backend steps: prepare, read the
 * state on a replay, start, and read the state again if another start came first.
 */
#include "ledgrove/local_api/routes.hpp"

#include <utility>

#include "ledgrove/contracts/rules.hpp"
#include "ledgrove/contracts/utf8.hpp"
#include "ledgrove/desktop/wire/desktop_codes.hpp"
#include "ledgrove/local_api/export_destination.hpp"

namespace ledgrove::desktop::local_api {
namespace {

constexpr Refusal kMalformed{"MALFORMED_REQUEST", 400};
constexpr Refusal kNotFound{"ROUTE_NOT_FOUND", 404};
constexpr Refusal kScopeRequired{"SCOPE_REQUIRED", 403};
constexpr Refusal kInvalidRunId{"INVALID_RUN_ID", 400};
constexpr Refusal kInvalidRequest{"INVALID_REQUEST", 422};
// Also the answer when preparing a run throws, not only for the preflight route.
constexpr Refusal kPreflightTaskFailed{"PREFLIGHT_TASK_FAILED", 503};
constexpr Refusal kExportTaskFailed{"EXPORT_PUBLICATION_FAILED", 503};
// The closing slash leaves "/v1/runs" itself outside the prefix, so the POST that creates a run is
// matched separately and a GET of it is not found.
constexpr std::string_view kRunsPrefix = "/v1/runs/";

bool has_scope(const ApiCaller& caller, LocalApiScope scope) {
  for (const LocalApiScope held : caller.scopes) {
    if (held == scope) return true;
  }
  return false;
}

json::Value run_state_value(std::string_view run_id, RunState state) {
  json::Object object;
  object.emplace("runId", json::Value(run_id));
  object.emplace("state", json::Value(spelling(state)));
  return json::Value(std::move(object));
}

// All or nothing: the first entry that cannot be read refuses the whole list.
std::expected<std::vector<wire::SourceMappingRequest>, Refusal> read_mappings(const json::Array& values) {
  std::vector<wire::SourceMappingRequest> mappings;
  mappings.reserve(values.size());
  for (const auto& value : values) {
    auto mapping = wire::read_source_mapping_request(value);
    if (!mapping) return std::unexpected(public_refusal("INVALID_MAPPING_REQUEST"));
    mappings.push_back(std::move(*mapping));
  }
  return mappings;
}

// --- application/x-www-form-urlencoded ----------------------------------------------------------

int hex_value(char c) noexcept {
  // Returns 0 to 15, or -1 for a character that is no hex digit; form_decode uses the sign to
  // recognize a valid escape.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" as a blank, percent escapes decoded, then the bytes read as UTF-8 with replacement.
std::string form_decode(std::string_view text) {
  // "a%2Bb+c" becomes "a+b c": the escape gives 2 * 16 + 11 = 43, a plus sign that is not turned
  // into a blank again. A "%" without two hex digits after it is kept as it stands, so "%4" and
  // "%zz" come through unchanged.
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  if (contracts::is_valid_utf8(bytes)) return bytes;
  std::string repaired;
  // Well-formed sequences are copied; each ill-formed stretch becomes one U+FFFD.
  for (std::size_t at = 0; at < bytes.size();) {
    char32_t cp = 0;
    const std::size_t length = contracts::decode_utf8(bytes, at, cp);
    if (length != 0) {
      repaired.append(bytes, at, length);
      at += length;
    } else {
      repaired += "\xEF\xBF\xBD";
      const std::size_t skip = contracts::utf8_maximal_subpart(bytes, at);
      // Moves at least one byte even when the subpart length is zero, otherwise the loop would
      // never end.
      at += skip == 0 ? 1 : skip;
    }
  }
  return repaired;
}

// An unset field means the key was absent; "cursor=" sets the field to an empty string.
struct PageQuery {
  std::optional<std::string> cursor;
  std::optional<std::string> page_size;
};

std::expected<PageQuery, Refusal> read_page_query(std::string_view query) {
  PageQuery read;
  while (true) {
    const std::size_t amp = query.find('&');
    // Without a "&" the length is npos and substr takes the whole remainder. Empty pieces, as in
    // "a=1&&b=2" or after a trailing "&", are skipped.
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      // Keys are compared after decoding, so "page%53ize" is "pageSize" and also counts as a
      // repeat of it. A piece without "=" is a key with an empty value.
      std::string key = form_decode(piece.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
      std::optional<std::string>* slot = nullptr;
      if (key == "cursor") slot = &read.cursor;
      if (key == "pageSize") slot = &read.page_size;
      // An unknown key leaves `slot` null and is refused, as is a second value for the same key.
      if (!slot || slot->has_value()) return std::unexpected(kMalformed);
      *slot = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return read;
}

// --- route bodies --------------------------------------------------------------------------------

RouteResult run_status_route(const LocalApiContext& context, const ApiCaller& caller, const std::string& run_id) {
  auto state = context.backend->run_state(caller, run_id);
  if (!state) return std::unexpected(public_refusal(state.error()));
  return value_response(200, run_state_value(run_id, *state));
}

RouteResult result_page_route(const LocalApiContext& context, const ApiCaller& caller, const std::string& run_id,
                              std::optional<std::string_view> query) {
  PageQuery read;
  if (query) {
    auto parsed = read_page_query(*query);
    if (!parsed) return std::unexpected(parsed.error());
    read = std::move(*parsed);
  }
  // Without a pageSize the largest page is used. A value out of range is refused, not clamped.
  std::size_t page_size = kMaxResultPageRows;
  if (read.page_size) {
    // The text is already form-decoded: "pageSize=+5" arrives as " 5" and is refused, while
    // "pageSize=%2B5" arrives as "+5" and means 5.
    const auto value = parse_unsigned_decimal(*read.page_size);
    if (!value || *value < 1 || *value > kMaxResultPageRows) {
      return std::unexpected(Refusal{"INVALID_RESULT_PAGE_REQUEST", 422});
    }
    page_size = static_cast<std::size_t>(*value);
  }
  auto page = context.backend->result_page(caller, run_id, read.cursor, page_size);
  if (!page) return std::unexpected(public_refusal(page.error()));
  return value_response(200, *page);
}

RouteResult preflight_route(const LocalApiContext& context, const ApiCaller& caller, std::string_view body) {
  auto request = wire::parse_preflight_request(body);
  if (!request) return std::unexpected(kInvalidRequest);
  auto mappings = read_mappings(request->mappings);
  if (!mappings) return std::unexpected(mappings.error());
  // Declared outside the try so that only the backend call is guarded: an exception becomes a 503,
  // while an error the backend returns keeps its own public code.
  BackendResult<wire::PreflightReport> report;
  try {
    report = context.backend->preflight(caller, std::move(*mappings));
  } catch (...) {
    return std::unexpected(kPreflightTaskFailed);
  }
  if (!report) return std::unexpected(public_refusal(report.error()));
  return value_response(200, wire::preflight_report_to_value(*report));
}

// Success guarantees that both bounds are present, which create_run_route relies on when it
// dereferences them. No bound at all has its own code; a single bound is an invalid window.
std::expected<void, Refusal> check_bank_window(const wire::RunRequest& request) {
  const bool has_from = request.window_from.has_value();
  const bool has_to = request.window_to.has_value();
  if (!has_from && !has_to) return std::unexpected(Refusal{"BANK_WINDOW_REQUIRED", 422});
  constexpr Refusal kInvalidWindow{"INVALID_BANK_WINDOW", 422};
  if (!has_from || !has_to) return std::unexpected(kInvalidWindow);
  if (!contracts::check_window(*request.window_from, *request.window_to)) return std::unexpected(kInvalidWindow);
  return {};
}

// Upper-case hex is refused, so one key value has just one accepted spelling.
bool is_idempotency_key(std::string_view key) noexcept {
  if (key.size() != 64) return false;
  for (const char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The start failures that mean the run was no longer a start's to make: it was live, or it had
// left "prepared", when this start looked.
bool is_start_overtaken(const std::string& code) noexcept {
  return code == "RUN_BUSY" || code == "RUN_START_STATE_INVALID";
}

// The key, the body, the window and the mappings are all checked before prepare_run, so a request
// refused for its input never reaches the backend.
RouteResult create_run_route(const LocalApiContext& context, const RequestHead& head, const ApiCaller& caller,
                             std::string_view body) {
  const std::string* key = head.header("idempotency-key");
  if (!key) return std::unexpected(Refusal{"IDEMPOTENCY_KEY_REQUIRED", 400});
  if (!is_idempotency_key(*key)) return std::unexpected(Refusal{"IDEMPOTENCY_KEY_INVALID", 400});
  auto request = wire::parse_run_request(body);
  if (!request) return std::unexpected(kInvalidRequest);
  if (auto window = check_bank_window(*request); !window) return std::unexpected(window.error());
  auto mappings = read_mappings(request->mappings);
  if (!mappings) return std::unexpected(mappings.error());

  BackendResult<PreparedRun> prepared;
  try {
    prepared = context.backend->prepare_run(caller.root, std::move(*mappings), *key, *request->window_from,
                                            *request->window_to);
  } catch (...) {
    return std::unexpected(kPreflightTaskFailed);
  }
  if (!prepared) return std::unexpected(public_refusal(prepared.error()));

  if (prepared->replay) {
    // A repeated key only reports a run that has left "prepared"; a prepared one is started again.
    auto state = context.backend->run_state(caller, prepared->run_id);
    if (!state) return std::unexpected(public_refusal(state.error()));
    // This returns before start_run, so a replay does not start a run that has already moved on.
    if (*state != RunState::Prepared) return value_response(200, run_state_value(prepared->run_id, *state));
  }
  auto started = context.backend->start_run(caller, prepared->run_id);
  if (!started && is_start_overtaken(started.error())) {
    // The other request with the same key started the run before this start. A replay reports
    // the run as a replay that read it a moment later would. The request that created the run
    // answers for the start the run had, whichever request made it: a run that has gone on from
    // "running" was started "running"; a cancelled or failed one may never have run, and is
    // reported as it is. A start of the same run that is under way is waited for by the
    // coordinator, so a run that is still "prepared" was started by nobody (the coordinator
    // refused starts, or the run's lease is held outside the program), and the busy answer stays.
    auto state = context.backend->run_state(caller, prepared->run_id);
    // If this second read fails, or still finds "prepared", `started` keeps its first error and is
    // refused below. If the run reads "completed", a replay answers 200 with "completed".
    if (state && *state != RunState::Prepared) {
      if (prepared->replay) return value_response(200, run_state_value(prepared->run_id, *state));
      const bool may_not_have_run = *state == RunState::Cancelled || *state == RunState::Failed;
      // For the creating request, a run that now reads "completed" is answered as 201 "running",
      // and one that reads "cancelled" as 201 "cancelled".
      started = may_not_have_run ? *state : RunState::Running;
    }
  }
  if (!started) return std::unexpected(public_refusal(started.error()));
  // 201 is kept for the request that created the run; a replay that starts a prepared run still
  // answers 200.
  return value_response(prepared->replay ? 200 : 201, run_state_value(prepared->run_id, *started));
}

RouteResult cancel_route(const LocalApiContext& context, const ApiCaller& caller, const std::string& run_id) {
  auto state = context.backend->cancel_run(caller, run_id);
  if (!state) return std::unexpected(public_refusal(state.error()));
  return value_response(200, run_state_value(run_id, *state));
}

RouteResult export_route(const LocalApiContext& context, const ApiCaller& caller, const std::string& run_id,
                         std::string_view body) {
  auto request = wire::parse_export_request(body);
  if (!request) return std::unexpected(kInvalidRequest);
  const std::string_view format = wire::spelling(request->format);
  std::expected<std::uint64_t, std::string_view> written;
  try {
    // Reading and writing share one try, so an exception from either gives the same 503. A refusal
    // returned by the backend leaves from inside the block with its own code.
    auto renderer = context.backend->read_export(caller, run_id, request->format);
    if (!renderer) return std::unexpected(public_refusal(renderer.error()));
    // The name depends only on the parsed format; the client chooses the destination through a
    // handle and has no say in the file name.
    const std::string file_name = "conciliacao." + std::string(format);
    written = write_export_file(*context.export_destinations, request->destination_handle, file_name, *renderer);
  } catch (...) {
    return std::unexpected(kExportTaskFailed);
  }
  if (!written) return std::unexpected(public_refusal(written.error()));
  json::Object answer;
  answer.emplace("bytes", json::Value::unsigned_integer(*written));
  answer.emplace("destinationHandle", json::Value(request->destination_handle));
  answer.emplace("format", json::Value(format));
  return value_response(200, json::Value(std::move(answer)));
}

}  // namespace

// Failed leaves the switch and shares the final return, which also gives a value outside the
// enumerators a spelling.
std::string_view spelling(RunState state) noexcept {
  switch (state) {
    case RunState::Prepared: return "prepared";
    case RunState::Running: return "running";
    case RunState::FinalizationPending: return "finalizationPending";
    case RunState::Completed: return "completed";
    case RunState::Cancelled: return "cancelled";
    case RunState::Failed: break;
  }
  return "failed";
}

// Backend codes pass through this mapping before they reach a client, so the public code and its
// status are chosen in one place.
Refusal public_refusal(std::string_view inner_code) noexcept {
  const wire::PublicError error = wire::public_error_for_code(inner_code);
  return Refusal{error.code, error.status};
}

// The path is not percent-decoded before this test, so an id written with an escape such as "%41"
// is refused for its "%".
bool is_run_id(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxRunIdLength) return false;
  for (const char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// "/v1/runs/ab-1/result" gives the id "ab-1" and Result. Everything after the first slash is one
// segment, so "result/x" and the empty segment of "ab-1/" match no action. The action is judged
// before the id: a bad id followed by an unknown word is a 404, not a 400.
std::expected<RunPath, Refusal> parse_run_path(std::string_view path) {
  if (!path.starts_with(kRunsPrefix)) return std::unexpected(kNotFound);
  const std::string_view rest = path.substr(kRunsPrefix.size());
  const std::size_t slash = rest.find('/');
  RunPathAction action = RunPathAction::None;
  if (slash != std::string_view::npos) {
    const std::string_view segment = rest.substr(slash + 1);
    if (segment == "cancel") {
      action = RunPathAction::Cancel;
    } else if (segment == "result") {
      action = RunPathAction::Result;
    } else if (segment == "exports") {
      action = RunPathAction::Exports;
    } else {
      return std::unexpected(kNotFound);  // another word, or a third segment
    }
  }
  const std::string_view run_id = rest.substr(0, slash);
  if (!is_run_id(run_id)) return std::unexpected(kInvalidRunId);
  return RunPath{.run_id = std::string(run_id), .action = action};
}

RouteResult route_local_api_request(const LocalApiContext& context, const RequestHead& head, const ApiCaller& caller,
                                    std::string_view body) {
  const std::string_view target = head.target;
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  // A bare "?" still yields a query, an empty one, and routes that take no query refuse it.
  const std::optional<std::string_view> query =
      question == std::string_view::npos ? std::nullopt : std::optional(target.substr(question + 1));

  if (path.empty()) return std::unexpected(kMalformed);
  // Searches the whole target, so a "#" inside the query is refused as well.
  if (target.find('#') != std::string_view::npos) return std::unexpected(kMalformed);
  // Comes before the method and scope checks, so any "/v2/" path reports the version. "/v2"
  // without the closing slash goes on to the ordinary not-found answer.
  if (path.starts_with("/v2/")) return std::unexpected(Refusal{"API_VERSION_UNSUPPORTED", 426});

  if (head.method == "GET") {
    // Answered without a scope check, and a query is ignored.
    if (path == "/v1/capabilities") return build_capabilities();
    if (!path.starts_with(kRunsPrefix)) return std::unexpected(kNotFound);
    // The scope is checked before the path is parsed, so a caller without it gets the same answer
    // for valid and invalid run ids.
    if (!has_scope(caller, LocalApiScope::ResultsRead)) return std::unexpected(kScopeRequired);
    auto run = parse_run_path(path);
    if (!run) return std::unexpected(run.error());
    // "/v1/runs/result" also ends this way, but parses as a run id "result" with no action, and is
    // therefore not found.
    if (path.ends_with("/result")) {
      if (run->action != RunPathAction::Result) return std::unexpected(kNotFound);
      return result_page_route(context, caller, run->run_id, query);
    }
    // A GET on "cancel" or "exports" is a 404, not a 405.
    if (run->action != RunPathAction::None) return std::unexpected(kNotFound);
    if (query) return std::unexpected(kMalformed);
    return run_status_route(context, caller, run->run_id);
  }
  if (head.method != "POST") return std::unexpected(kNotFound);

  if (path == "/v1/runs") {
    if (!has_scope(caller, LocalApiScope::RunsWrite)) return std::unexpected(kScopeRequired);
    if (query) return std::unexpected(kMalformed);
    return create_run_route(context, head, caller, body);
  }
  if (path == "/v1/preflight") {
    if (!has_scope(caller, LocalApiScope::RunsWrite)) return std::unexpected(kScopeRequired);
    if (query) return std::unexpected(kMalformed);
    return preflight_route(context, caller, body);
  }
  // Here parsing has to come before the scope check, because the action decides which scope is
  // needed.
  auto run = parse_run_path(path);
  if (!run) return std::unexpected(run.error());
  switch (run->action) {
    case RunPathAction::Exports:
      if (!has_scope(caller, LocalApiScope::ExportsWrite)) return std::unexpected(kScopeRequired);
      if (query) return std::unexpected(kMalformed);
      return export_route(context, caller, run->run_id, body);
    case RunPathAction::Cancel:
      if (!has_scope(caller, LocalApiScope::RunsWrite)) return std::unexpected(kScopeRequired);
      if (query) return std::unexpected(kMalformed);
      // Cancelling takes no input, so even "{}" is refused.
      if (!body.empty()) return std::unexpected(kInvalidRequest);
      return cancel_route(context, caller, run->run_id);
    // A POST to a run itself or to its result leaves the switch and is not found.
    case RunPathAction::None:
    case RunPathAction::Result:
      break;
  }
  return std::unexpected(kNotFound);
}

}  // namespace ledgrove::desktop::local_api
