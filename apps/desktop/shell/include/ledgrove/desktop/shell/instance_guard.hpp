#pragma once
// One instance per user: the first process takes an exclusive lock on "instance.lock" in the
// user's local application-data folder and keeps it for its life; a later process finds it held,
// asks the holder over the activation socket to show its window and ends with exit code 0, or,
// when no holder answered before its deadline, says so ("error: INSTANCE_NOT_REACHED") and ends
// with exit code 1.
//
// The activation socket is a Unix stream socket in $XDG_RUNTIME_DIR (the user's private runtime
// folder), named after the application identifier and a key derived from the user's identity.
// There is no fallback to a folder shared between users: without a usable runtime folder the
// program runs without activation. The holder removes the socket's file on its way out
// (ActivationSocketFile); one left by a process killed outright is replaced at the next start.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "ledgrove/platform/lock_file.hpp"

namespace ledgrove::desktop::shell {

inline constexpr std::string_view kActivateRequest = "activate\n";
inline constexpr std::string_view kActivateReply = "ok\n";

// local application data / dev.varneth.ledgrove / instance.lock
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> instance_lock_path();

// "dev.varneth.ledgrove|" + lowercase("<domain>\<user>|<local app data>").
[[nodiscard]] std::string activation_key_text();
// The first 8 bytes of the key text's SHA-256, 16 lowercase hexadecimal digits.
[[nodiscard]] std::string activation_key(std::string_view key_text);
// "dev.varneth.ledgrove.<kind>.<key>" with the key of activation_key_text(): the name of one of
// this instance's files in the runtime folder. Each data folder's instance has names of its own,
// and a second start over the same data folder derives the same ones.
[[nodiscard]] std::string instance_runtime_name(std::string_view kind);
// $XDG_RUNTIME_DIR/dev.varneth.ledgrove.activate.<key>; nullopt when the runtime folder is not
// set, not absolute, not a folder owned by this user, or open to others.
[[nodiscard]] std::optional<std::filesystem::path> activation_socket_path();
// The folder of the tray icon's picture: dev.varneth.ledgrove.tray.<key> in the runtime folder
// ($XDG_RUNTIME_DIR, or the system's temporary folder without one).
[[nodiscard]] std::filesystem::path tray_icon_folder_path();

// One activation attempt bounded by `limit` as a whole: connect, send the request, read the
// 3-byte reply. The failure names what stopped it.
[[nodiscard]] std::expected<void, std::string> send_activate(const std::filesystem::path& socket,
                                                             std::chrono::milliseconds limit);

enum class GuardOutcome {
  Held,         // this process holds the lock
  Handed,       // another instance acknowledged the activation: exit 0
  GaveUp,       // another instance holds the lock but never answered in time: exit 1
  Unavailable,  // the lock could not be taken for another reason: exit 1
};

struct GuardTiming {
  std::chrono::milliseconds deadline{10'000};
  std::chrono::milliseconds attempt{2'000};
  std::chrono::milliseconds pause{150};
};

struct GuardResult {
  GuardOutcome outcome = GuardOutcome::Unavailable;
  platform::LockFile lock;  // held when outcome is Held
};

[[nodiscard]] GuardResult acquire_instance_guard(const std::filesystem::path& lock_path,
                                                 const std::optional<std::filesystem::path>& socket,
                                                 const GuardTiming& timing = {});

// The process-wide slot of the held lock.
void keep_instance_guard(platform::LockFile lock);
[[nodiscard]] bool instance_guard_held();

}  // namespace ledgrove::desktop::shell
