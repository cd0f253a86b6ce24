#pragma once
// What the routes ask of the rest of the desktop program: one operation per piece of work, each
// bound to the caller's company root. The operations answer inner code texts; the routes turn
// them into public codes and statuses. The program's adapter calls the import session, the run
// coordinator and the result reads exactly as the window's commands do.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/desktop/state/api_tokens.hpp"
#include "ledgrove/desktop/wire/api_requests.hpp"
#include "ledgrove/desktop/wire/mapping_request.hpp"
#include "ledgrove/desktop/wire/preflight.hpp"

namespace ledgrove::desktop::local_api {

namespace json = contracts::json;

enum class RunState : std::uint8_t { Prepared, Running, FinalizationPending, Completed, Cancelled, Failed };
[[nodiscard]] std::string_view spelling(RunState state) noexcept;

struct PreparedRun {
  std::string run_id;
  std::uint64_t entry_count = 0;
  std::string window_from;
  std::string window_to;
  bool replay = false;  // the key was already bound to a run of the same content
};

template <class T>
using BackendResult = std::expected<T, std::string>;  // an inner code text

// Renders one export document into the open file `fd`, after checking that the rendering stays
// within `cap` bytes (nothing is written otherwise); false on any refusal or failure. It neither
// flushes nor closes the file.
using ExportRenderer = std::function<bool(int fd, std::uint64_t cap)>;

class LocalApiBackend {
 public:
  virtual ~LocalApiBackend() = default;

  // The signed-in session must belong to the caller's root; then the sources are read and
  // checked as the window's preflight does. Runs to its end on the calling thread.
  virtual BackendResult<wire::PreflightReport> preflight(const ApiCaller& caller,
                                                         std::vector<wire::SourceMappingRequest> mappings) = 0;
  // The signed-in session must belong to `root`; creates the prepared run bound to the key, or
  // finds the run the key is already bound to (replay).
  virtual BackendResult<PreparedRun> prepare_run(std::string root, std::vector<wire::SourceMappingRequest> mappings,
                                                 std::string idempotency_key, std::string window_from,
                                                 std::string window_to) = 0;
  // The stored local-read identity must belong to the caller's root; then the run's state.
  virtual BackendResult<RunState> run_state(const ApiCaller& caller, std::string_view run_id) = 0;
  // The signed-in session must belong to the caller's root; starts a prepared run and answers
  // its state after the start.
  virtual BackendResult<RunState> start_run(const ApiCaller& caller, std::string_view run_id) = 0;
  // Stops the run (live or not) of the caller's root and answers its state afterwards.
  virtual BackendResult<RunState> cancel_run(const ApiCaller& caller, std::string_view run_id) = 0;
  // At most `page_size` rows after `cursor`, as {"nextCursor","rows","runId"}.
  virtual BackendResult<json::Value> result_page(const ApiCaller& caller, std::string_view run_id,
                                                 const std::optional<std::string>& cursor,
                                                 std::size_t page_size) = 0;
  // The run's whole result read for an export, ready to be rendered in `format`.
  virtual BackendResult<ExportRenderer> read_export(const ApiCaller& caller, std::string_view run_id,
                                                    wire::ExportFormatRequest format) = 0;
};

}  // namespace ledgrove::desktop::local_api
