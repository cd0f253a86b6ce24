#pragma once
// The updater's state files, the staged release's metadata, the built-in publisher policy and
// the outcome of the start-up installation check.
//
// Every record is read from one whole text (see record_reader.hpp) with defaults for members that
// may be missing; a member typed "or null" takes null as its default. The array form may stop
// early where every later member has a default. Records are written compactly in declaration
// order with every member present (nulls included) and nothing after the closing brace. Times are
// whole seconds since 1970-01-01T00:00:00 UTC. Read the files with read_state_file
// (state_file.hpp).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ledgrove/desktop/wire/codes.hpp"
#include "ledgrove/desktop/wire/record_reader.hpp"

namespace ledgrove::desktop::wire {

inline constexpr std::string_view kUpdatePrefsFileName = "update-preferences.json";
inline constexpr std::string_view kUpdateCheckStateFileName = "update-check-state.json";
inline constexpr std::string_view kIntegrityStateFileName = "update-integrity-state.json";
inline constexpr std::string_view kInstallFailureStateFileName = "update-install-state.json";
inline constexpr std::string_view kPendingInstallMarkerFileName = "pending-install.json";
inline constexpr std::string_view kReadyFolderName = "release-ready";
inline constexpr std::string_view kReadyMetaFileName = "ready.json";

// The publisher policy built into the program.
inline constexpr std::string_view kBuiltInPublisherPolicy = R"({"mode":"manifest-only"})";

// Undeclared members skipped.
struct UpdatePrefs {
  bool auto_updates_enabled = true;
  std::optional<std::uint64_t> snooze_until;
  friend bool operator==(const UpdatePrefs&, const UpdatePrefs&) = default;
};

struct UpdateCheckState {
  std::optional<std::uint64_t> last_success_at;
  std::uint32_t consecutive_failures = 0;
  friend bool operator==(const UpdateCheckState&, const UpdateCheckState&) = default;
};

struct IntegrityState {
  std::optional<std::string> version;
  std::uint32_t failures = 0;
  friend bool operator==(const IntegrityState&, const IntegrityState&) = default;
};

struct InstallFailureState {
  std::optional<std::string> version;
  std::uint32_t failures = 0;
  std::optional<std::string> attempting;
  friend bool operator==(const InstallFailureState&, const InstallFailureState&) = default;
};

// snake_case keys; undeclared members skipped; `file_name` required.
struct PendingInstallMarker {
  std::string file_name;
  std::optional<std::string> target_version;
  std::optional<std::uint64_t> handoff_at;
  friend bool operator==(const PendingInstallMarker&, const PendingInstallMarker&) = default;
};

// All three members required.
struct ReadyMeta {
  std::string version;
  std::string sha256;
  std::uint64_t downloaded_at = 0;
  friend bool operator==(const ReadyMeta&, const ReadyMeta&) = default;
};

struct WirePublisherPolicy {
  std::string mode;  // "manifest-only" or "authenticode"
  std::optional<std::string> publisher;
  friend bool operator==(const WirePublisherPolicy&, const WirePublisherPolicy&) = default;
};

struct InstallConfirmed {
  std::string version;
  friend bool operator==(const InstallConfirmed&, const InstallConfirmed&) = default;
};
struct InstallInProgress {
  friend bool operator==(const InstallInProgress&, const InstallInProgress&) = default;
};
struct InstallFailed {
  friend bool operator==(const InstallFailed&, const InstallFailed&) = default;
};
using InstallOutcome = std::variant<InstallConfirmed, InstallInProgress, InstallFailed>;

[[nodiscard]] WireResult<UpdatePrefs> parse_update_prefs(std::string_view text);
[[nodiscard]] WireResult<UpdateCheckState> parse_update_check_state(std::string_view text);
[[nodiscard]] WireResult<IntegrityState> parse_integrity_state(std::string_view text);
[[nodiscard]] WireResult<InstallFailureState> parse_install_failure_state(std::string_view text);
[[nodiscard]] WireResult<PendingInstallMarker> parse_pending_install_marker(std::string_view text);
[[nodiscard]] WireResult<ReadyMeta> parse_ready_meta(std::string_view text);
[[nodiscard]] WireResult<WirePublisherPolicy> parse_wire_publisher_policy(std::string_view text);

[[nodiscard]] std::string write_update_prefs(const UpdatePrefs& prefs);
[[nodiscard]] std::string write_update_check_state(const UpdateCheckState& state);
[[nodiscard]] std::string write_integrity_state(const IntegrityState& state);
[[nodiscard]] std::string write_install_failure_state(const InstallFailureState& state);
[[nodiscard]] std::string write_pending_install_marker(const PendingInstallMarker& marker);
[[nodiscard]] std::string write_ready_meta(const ReadyMeta& meta);
// {"kind":"confirmed","version":...}, {"kind":"inProgress"} or {"kind":"failed"}.
[[nodiscard]] std::string write_install_outcome(const InstallOutcome& outcome);

// The command layer's reading of a policy text: "manifest-only" with no publisher, or
// "authenticode" with a publisher of 1 to 256 bytes none below 0x20 nor 0x7F. Anything else,
// a failed read included, is PUBLISHER_POLICY_INVALID.
inline constexpr std::size_t kMaxPublisherBytes = 256;
[[nodiscard]] std::expected<WirePublisherPolicy, WireCode> check_publisher_policy(std::string_view text);

}  // namespace ledgrove::desktop::wire
