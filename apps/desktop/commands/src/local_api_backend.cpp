// The local API's backend over the import session, the run coordinator and the stored results.
// Every operation first binds the request to the caller's company root; the codes it answers are
// the inner ones, which the routes pass through the public table.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "ledgrove/desktop/commands/frame.hpp"
#include "ledgrove/desktop/commands/local_api.hpp"
#include "ledgrove/desktop/commands/runs.hpp"
#include "ledgrove/desktop/session/preflight.hpp"
#include "ledgrove/desktop/session/prepare.hpp"
#include "ledgrove/desktop/wire/contract_values.hpp"
#include "ledgrove/engine/export/export.hpp"
#include "ledgrove/results/result_reads.hpp"

namespace ledgrove::desktop::commands {
namespace {

using local_api::BackendResult;
constexpr std::string_view kRootMismatch = "LOCAL_READ_ROOT_MISMATCH";
constexpr std::string_view kPreflightTaskFailed = "PREFLIGHT_TASK_FAILED";
constexpr std::string_view kExportTaskFailed = "EXPORT_PUBLICATION_FAILED";
// The state is gone only while the program ends; nothing can be served then.
constexpr std::string_view kStateGone = "SESSION_UNAVAILABLE";

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

local_api::RunState api_state(runs::RunState state) noexcept {
  switch (state) {
    case runs::RunState::Prepared: return local_api::RunState::Prepared;
    case runs::RunState::Running: return local_api::RunState::Running;
    case runs::RunState::FinalizationPending: return local_api::RunState::FinalizationPending;
    case runs::RunState::Completed: return local_api::RunState::Completed;
    case runs::RunState::Cancelled: return local_api::RunState::Cancelled;
    case runs::RunState::Failed: break;
  }
  return local_api::RunState::Failed;
}

engine::ExportFormat engine_format(wire::ExportFormatRequest format) noexcept {
  switch (format) {
    case wire::ExportFormatRequest::Csv: return engine::ExportFormat::Csv;
    case wire::ExportFormatRequest::Xlsx: return engine::ExportFormat::Xlsx;
    case wire::ExportFormatRequest::Json: break;
  }
  return engine::ExportFormat::Json;
}

// Work handed to the pool answers its own result; a closure that never came back answers the
// route's task code instead.
template <class T>
BackendResult<T> flatten(std::expected<BackendResult<T>, std::string> outer) {
  if (!outer) return std::unexpected(std::move(outer).error());
  return std::move(*outer);
}

// An export file seen through its descriptor. The exporters write many small pieces and the
// XLSX writer seeks back to patch its ZIP headers, so writes are gathered into one run of
// contiguous bytes and written with pwrite when the run grows large, when a seek leaves it, or on
// flush. The file starts empty and nobody else writes it, so its length is the furthest write.
class DescriptorSink final : public engine::ExportSink {
 public:
  explicit DescriptorSink(int fd) noexcept : fd_(fd) {}

  engine::IoResult<std::uint64_t> write(std::string_view bytes) override {
    if (!pending_.empty() && position_ != pending_at_ + pending_.size()) {
      if (auto drained = drain(); !drained) return std::unexpected(drained.error());
    }
    if (pending_.empty()) pending_at_ = position_;
    pending_.append(bytes);
    position_ += bytes.size();
    length_ = std::max(length_, position_);
    if (pending_.size() >= kGatherBytes) {
      if (auto drained = drain(); !drained) return std::unexpected(drained.error());
    }
    return bytes.size();
  }

  engine::IoStatus flush() override { return drain(); }

  engine::IoResult<std::uint64_t> seek(engine::SeekFrom target) override {
    std::expected<std::uint64_t, engine::IoError> moved = position_;
    switch (target.origin) {
      case engine::SeekFrom::Origin::Start: moved = target.start_offset; break;
      case engine::SeekFrom::Origin::End: moved = engine::offset_position(length_, target.delta); break;
      case engine::SeekFrom::Origin::Current: moved = engine::offset_position(position_, target.delta); break;
    }
    if (moved) position_ = *moved;
    return moved;
  }

 private:
  static constexpr std::size_t kGatherBytes = 1 << 20;

  engine::IoStatus drain() {
    std::size_t done = 0;
    while (done < pending_.size()) {
      const ssize_t wrote = ::pwrite(fd_, pending_.data() + done, pending_.size() - done,
                                     static_cast<off_t>(pending_at_ + done));
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(engine::IoError{engine::IoErrorKind::Other, "export write failed"});
      }
      done += static_cast<std::size_t>(wrote);
    }
    pending_.clear();
    return {};
  }

  int fd_;
  std::string pending_;
  std::uint64_t pending_at_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t length_ = 0;
};

class RunBackend final : public local_api::LocalApiBackend {
 public:
  RunBackend(std::weak_ptr<DesktopState> state, LocalApiCommandDeps deps)
      : state_(std::move(state)), deps_(std::move(deps)) {}

  BackendResult<wire::PreflightReport> preflight(const ApiCaller& caller,
                                                 std::vector<wire::SourceMappingRequest> mappings) override {
    auto state = state_.lock();
    if (!state) return fail(kStateGone);
    return flatten(run_blocking(
        *deps_.pool,
        [&]() -> BackendResult<wire::PreflightReport> {
          if (auto session = session_of_root(*state, caller.root); !session) return std::unexpected(session.error());
          auto report = session::preflight_sources_blocking(*state, mappings, deps_.import);
          if (!report) return fail(report.error().text());
          return std::move(*report);
        },
        kPreflightTaskFailed));
  }

  BackendResult<local_api::PreparedRun> prepare_run(std::string root, std::vector<wire::SourceMappingRequest> mappings,
                                                    std::string idempotency_key, std::string window_from,
                                                    std::string window_to) override {
    auto state = state_.lock();
    if (!state) return fail(kStateGone);
    return flatten(run_blocking(
        *deps_.pool,
        [&]() -> BackendResult<local_api::PreparedRun> {
          // The sign-in epoch read here is checked again under the session gate when the run is
          // bound to the key, so a sign-out in between prepares nothing.
          auto epoch = state->session_for_root(root);
          if (!epoch) return fail(to_text(epoch.error()));
          const std::optional<std::string> from(window_from);
          const std::optional<std::string> to(window_to);
          auto prepared = session::prepare_sources(*state, *deps_.preparer, root, mappings, from, to,
                                                   std::optional<std::string>(idempotency_key), *epoch, deps_.import);
          if (!prepared) return std::unexpected(prepare_error_text(prepared.error()));
          return local_api::PreparedRun{
              .run_id = std::move(prepared->run.run_id),
              .entry_count = prepared->run.entry_count,
              .window_from = window_from,
              .window_to = window_to,
              .replay = prepared->existing,
          };
        },
        kPreflightTaskFailed));
  }

  BackendResult<local_api::RunState> run_state(const ApiCaller& caller, std::string_view run_id) override {
    auto state = state_.lock();
    if (!state) return fail(kStateGone);
    auto identity = identity_of_root(*state, caller.root);
    if (!identity) return std::unexpected(identity.error());
    auto status = deps_.coordinator->run_status(identity->root, run_id);
    if (!status) return fail(runs::status_error_code(status.error()));
    return api_state(*status);
  }

  BackendResult<local_api::RunState> start_run(const ApiCaller& caller, std::string_view run_id) override {
    auto state = state_.lock();
    if (!state) return fail(kStateGone);
    if (auto session = session_of_root(*state, caller.root); !session) return std::unexpected(session.error());
    // The run's "started" event must reach the control service; without a client for the
    // session the run is left prepared, and the same request can start it later.
    if (!deps_.services->control_client()) return fail(runs::kControlUnavailable);
    auto started = deps_.coordinator->start_run_driver(run_id);
    if (!started) return std::unexpected(std::move(started).error());
    return api_state(*started);
  }

  BackendResult<local_api::RunState> cancel_run(const ApiCaller& caller, std::string_view run_id) override {
    auto state = state_.lock();
    if (!state) return fail(kStateGone);
    auto identity = identity_of_root(*state, caller.root);
    if (!identity) return std::unexpected(identity.error());
    // The stop itself judges the run by the identity the coordinator's services read; the run
    // is first held to the caller's root here, live or not, so no other company's run is touched.
    if (auto owned = deps_.coordinator->check_run_root(identity->root, run_id); !owned) {
      return fail(runs::stop_error_code(owned.error()));
    }
    if (auto stopped = deps_.coordinator->stop_local_run(run_id); !stopped) {
      return std::unexpected(std::move(stopped).error());
    }
    auto status = deps_.coordinator->run_status(identity->root, run_id);
    if (!status) return fail(runs::status_error_code(status.error()));
    return api_state(*status);
  }

  BackendResult<json::Value> result_page(const ApiCaller& caller, std::string_view run_id,
                                         const std::optional<std::string>& cursor, std::size_t page_size) override {
    auto state = state_.lock();
    if (!state) return fail(kStateGone);
    auto identity = identity_of_root(*state, caller.root);
    if (!identity) return std::unexpected(identity.error());
    auto page = results::read_result_page(deps_.coordinator->store(), run_id, *identity, cursor, page_size);
    if (!page) return fail(results::result_read_code(page.error()));
    return wire::projection_to_api_value(*page);
  }

  BackendResult<local_api::ExportRenderer> read_export(const ApiCaller& caller, std::string_view run_id,
                                                       wire::ExportFormatRequest format) override {
    auto state = state_.lock();
    if (!state) return fail(kStateGone);
    auto snapshot = flatten(run_blocking(
        *deps_.pool,
        [&]() -> BackendResult<std::shared_ptr<const results::ExportSnapshot>> {
          // The identity and the whole snapshot are read under one hold of the session gate, so
          // a sign-in of someone else cannot land between the root check and the read.
          BackendResult<std::shared_ptr<const results::ExportSnapshot>> read = fail(kRootMismatch);
          auto held = state->with_local_read_identity([&](const vault::LocalReadIdentity& identity) {
            if (identity.root != caller.root) return;
            auto whole = results::read_export_snapshot(deps_.coordinator->store(), run_id, identity);
            if (!whole) {
              read = fail(results::result_read_code(whole.error()));
            } else {
              read = std::make_shared<const results::ExportSnapshot>(std::move(*whole));
            }
          });
          if (!held) return fail(to_text(held.error()));
          return read;
        },
        kExportTaskFailed));
    if (!snapshot) return std::unexpected(std::move(snapshot).error());
    return local_api::ExportRenderer(
        [whole = std::move(*snapshot), format = engine_format(format)](int fd, std::uint64_t cap) {
          const engine::ExportDocument document{whole->manifest, whole->entries, whole->result};
          DescriptorSink sink(fd);
          return engine::export_checked_result(document, format, sink, cap).has_value() && sink.flush().has_value();
        });
  }

 private:
  // The signed-in session, which must be of the caller's root.
  static BackendResult<void> session_of_root(DesktopState& state, std::string_view root) {
    auto session = state.current_session();
    if (!session) return fail(to_text(session.error()));
    if (session->root != root) return fail(kRootMismatch);
    return {};
  }

  // The stored local-read identity, which must be of the caller's root.
  static BackendResult<vault::LocalReadIdentity> identity_of_root(DesktopState& state, std::string_view root) {
    auto identity = state.local_read_identity();
    if (!identity) return fail(to_text(identity.error()));
    if (identity->root != root) return fail(kRootMismatch);
    return std::move(*identity);
  }

  std::weak_ptr<DesktopState> state_;
  LocalApiCommandDeps deps_;
};

}  // namespace

std::string prepare_error_text(const session::PrepareError& error) {
  if (const auto* code = std::get_if<session::SessionError>(&error)) return std::string(code->text());
  // One table for the window's prepare and the local API's.
  return std::string(prepare_error_text(std::get<RunFault>(error)));
}

std::shared_ptr<local_api::LocalApiBackend> make_local_api_backend(std::weak_ptr<DesktopState> state,
                                                                   LocalApiCommandDeps deps) {
  return std::make_shared<RunBackend>(std::move(state), std::move(deps));
}

}  // namespace ledgrove::desktop::commands
