#pragma once
// Diagnostic events: a closed list of codes and stages, a dotted version and an optional opaque
// id. Anything else is dropped without a word.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ledgrove/contracts/json.hpp"

namespace ledgrove::desktop::account {

struct DiagnosticEvent {
  std::string code;
  std::string version;
  std::string stage;
  std::optional<std::string> opaque_id;
  friend bool operator==(const DiagnosticEvent&, const DiagnosticEvent&) = default;
};

// Three non-empty runs of ASCII digits joined by two ".".
[[nodiscard]] bool is_valid_event_version(std::string_view version) noexcept;
// 8 to 64 bytes of A-Z, a-z, 0-9, "-" and "_".
[[nodiscard]] bool is_valid_opaque_id(const std::optional<std::string_view>& id) noexcept;

// The accepted event, after handing it to the process-wide sink; nothing for any other value.
[[nodiscard]] std::optional<DiagnosticEvent> check_diagnostic_event(const contracts::json::Value& value);

// The process-wide sink: the first setting wins, later ones are dropped. Without one, events go
// nowhere.
using DiagnosticSink = std::function<void(const DiagnosticEvent&)>;
void set_diagnostic_sink(DiagnosticSink sink);

// {"code":"LOGIN_FAILED","version":<program version>,"stage":"account"} through the check.
void report_login_failure();

}  // namespace ledgrove::desktop::account
