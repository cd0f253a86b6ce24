/*
 * Checks JSON diagnostic events against fixed lists of codes and stages, and passes accepted ones
 * to a sink that can be installed once per process. The login failure built here takes the same
 * path through check_diagnostic_event, so it meets the same rules as an event from elsewhere. The
 * sink lives in one mutex-guarded slot; an event checked before it is installed is still validated
 * and returned, but reaches no sink.
 */
#include "ledgrove/account/diagnostics.hpp"

#include <array>
#include <mutex>

#include "ledgrove/desktop/wire/worker_probe.hpp"

namespace ledgrove::desktop::account {
namespace {

constexpr std::array<std::string_view, 11> kCodes = {
    "RUN_FAILED",      "LOGIN_FAILED",      "IMPORT_FAILED",      "RUN_COMPLETED",         "CRASH_REPORTED",
    "SETUP_CONFIRMED", "UPDATE_DEFERRED",   "INSTALL_CONFIRMED",  "DOWNLOAD_REQUESTED",    "COMPATIBILITY_CHECKED",
    "REVIEW_DURATION_RECORDED"};
constexpr std::array<std::string_view, 11> kStages = {"run",    "setup",  "crash",   "import",  "review",       "export",
                                                      "update", "landing", "account", "install", "compatibility"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view text) {
  for (std::string_view item : list)
    if (item == text) return true;
  return false;
}

struct SinkSlot {
  std::mutex mutex;
  DiagnosticSink sink;
  // Kept apart from the sink itself: installing an empty sink also counts, and later calls then
  // change nothing.
  bool set = false;
};
SinkSlot& slot() {
  static SinkSlot s;
  return s;
}

}  // namespace

bool is_valid_event_version(std::string_view version) noexcept {
  int pieces = 1;
  std::size_t run = 0;
  for (char c : version) {
    if (c == '.') {
      if (run == 0) return false;
      ++pieces;
      run = 0;
    } else if (c >= '0' && c <= '9') {
      ++run;
    } else {
      return false;
    }
  }
  return pieces == 3 && run > 0;
}

bool is_valid_opaque_id(const std::optional<std::string_view>& id) noexcept {
  if (!id || id->size() < 8 || id->size() > 64) return false;
  for (char c : *id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<DiagnosticEvent> check_diagnostic_event(const contracts::json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto text = [&](std::string_view name) -> const std::string* {
    const contracts::json::Value* member = value.find(name);
    return member == nullptr ? nullptr : member->if_string();
  };
  const std::string* code = text("code");
  const std::string* version = text("version");
  const std::string* stage = text("stage");
  if (code == nullptr || version == nullptr || stage == nullptr) return std::nullopt;
  if (!listed(kCodes, *code) || !listed(kStages, *stage) || !is_valid_event_version(*version)) return std::nullopt;
  DiagnosticEvent event{*code, *version, *stage, std::nullopt};
  // The id may be absent, but one that is present and malformed, or not a string, rejects the
  // whole event.
  if (const contracts::json::Value* opaque = value.find("opaqueId")) {
    const std::string* id = opaque->if_string();
    if (id == nullptr || !is_valid_opaque_id(std::string_view(*id))) return std::nullopt;
    event.opaque_id = *id;
  }
  DiagnosticSink sink;
  {
    // The sink is copied under the lock and called after its release, so a sink that reports an
    // event itself does not deadlock here.
    std::lock_guard lock(slot().mutex);
    sink = slot().sink;
  }
  if (sink) sink(event);
  return event;
}

void set_diagnostic_sink(DiagnosticSink sink) {
  std::lock_guard lock(slot().mutex);
  if (slot().set) return;
  slot().sink = std::move(sink);
  slot().set = true;
}

void report_login_failure() {
  contracts::json::Object event;
  event.emplace("code", "LOGIN_FAILED");
  event.emplace("version", std::string(wire::kDesktopAppVersion));
  event.emplace("stage", "account");
  (void)check_diagnostic_event(contracts::json::Value(std::move(event)));
}

}  // namespace ledgrove::desktop::account
