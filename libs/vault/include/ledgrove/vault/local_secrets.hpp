#pragma once
// What the three per-user protected files share: the data folder, plain entries (no links at
// any level), the reading open, the temporary names and the write-then-replace, and the two
// result enumerations.
//
// Data folder: local application data + "Varneth" / "Ledgrove" / "v1". The files lie directly in
// it. Each file holds the protected form of: purpose tag (ASCII) + 0x00 + payload.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string_view>

#include "ledgrove/platform/files.hpp"
#include "ledgrove/platform/secret_bytes.hpp"

namespace ledgrove::vault {

// Members in declaration order; callers tell apart only the ones they need.
enum class LocalSecretError : std::uint8_t {
  FolderUnavailable,
  NotPlain,
  Absent,
  ReadFailed,
  WriteFailed,
  DeleteFailed,
  ProtectionFailed,
  InvalidContent,
};

enum class SessionSecretError : std::uint8_t {
  EmptySecret,
  EmptyBlob,
  SecretTooLarge,
  BlobTooLarge,
  ProtectFailed,
  UnprotectFailed,
  WrongPurpose,
  FolderUnavailable,
  NotPlain,
  Absent,
  ReadFailed,
  WriteFailed,
  DeleteFailed,
};

[[nodiscard]] std::string_view debug_name(LocalSecretError error) noexcept;
[[nodiscard]] std::string_view debug_name(SessionSecretError error) noexcept;

// The members both enumerations have (FolderUnavailable, NotPlain, Absent, ReadFailed,
// WriteFailed, DeleteFailed) carried over by name; any other member becomes ReadFailed.
[[nodiscard]] SessionSecretError to_session_error(LocalSecretError error) noexcept;

template <class T>
using LocalSecretResult = std::expected<T, LocalSecretError>;
template <class T>
using SessionSecretResult = std::expected<T, SessionSecretError>;

inline constexpr std::string_view kVendorFolder = "Varneth";
inline constexpr std::string_view kProductFolder = "Ledgrove";
inline constexpr std::string_view kVersionFolder = "v1";

// The data folder, each level made a plain directory (created one by one when missing).
[[nodiscard]] SessionSecretResult<std::filesystem::path> data_folder();
[[nodiscard]] LocalSecretResult<std::filesystem::path> local_app_data_folder();
// The same for a given base instead of local application data.
[[nodiscard]] LocalSecretResult<std::filesystem::path> data_folder_under(const std::filesystem::path& base);

// The same path found without creating anything, for a program that may never write there:
// each level that exists must be a plain directory (NotPlain, FolderUnavailable as above); the
// first missing level ends the look, as nothing can lie below it.
[[nodiscard]] SessionSecretResult<std::filesystem::path> locate_data_folder();
[[nodiscard]] LocalSecretResult<std::filesystem::path> locate_local_app_data_folder();
[[nodiscard]] LocalSecretResult<std::filesystem::path> locate_data_folder_under(const std::filesystem::path& base);
// Creates what is missing of a folder the locate functions answered, before a file is written
// there: its base and the three levels, one by one and each checked, as data_folder_under does.
[[nodiscard]] LocalSecretResult<void> make_data_folder(const std::filesystem::path& folder);

// Accepts an existing real directory; creates a missing one (one level; the parent must exist)
// and checks it again. A link, a file or anything else is NotPlain; a failure to look or to
// create is FolderUnavailable.
[[nodiscard]] LocalSecretResult<void> ensure_plain_directory(const std::filesystem::path& path);

// Opens a plain file for reading: missing is Absent, a directory or link NotPlain (before and
// after the open), any other failure ReadFailed.
[[nodiscard]] LocalSecretResult<platform::File> open_plain_file(const std::filesystem::path& path);

// Nanoseconds since 1970 from the system clock, or from the clock set for tests; WriteFailed
// before 1970.
[[nodiscard]] LocalSecretResult<std::uint64_t> secret_clock_now();
// Replaces the clock (tests); nullptr restores the system clock. The clock is held in an atomic,
// so a call may race with readers on other threads: each read sees the old clock or the new one.
using SecretClock = LocalSecretResult<std::uint64_t> (*)();
void set_secret_clock(SecretClock clock) noexcept;

// "." + file name + "." + process id + "." + timestamp + ".tmp".
[[nodiscard]] std::filesystem::path temporary_path(const std::filesystem::path& folder, std::string_view file_name,
                                                   std::uint64_t timestamp);
// The first free name for timestamp + 0 .. timestamp + 15 (the probe follows links; a name
// whose entry cannot be looked at counts as free); WriteFailed after sixteen taken names.
[[nodiscard]] LocalSecretResult<std::filesystem::path> pick_temporary_path(const std::filesystem::path& folder,
                                                                          std::string_view file_name,
                                                                          std::uint64_t timestamp);
// Creates the temporary file as new, writes, flushes, closes and moves it over the target in
// one step; any failure removes the temporary file and is WriteFailed.
[[nodiscard]] LocalSecretResult<void> write_file_atomically(const std::filesystem::path& temporary,
                                                            const std::filesystem::path& target,
                                                            std::span<const std::uint8_t> bytes);

// --- shared by the three files' readers and writers ------------------------------------------

// The writers' look at the target's own entry: missing or a regular file is fine (it will be
// replaced); a directory, a link, anything else, or a failure to look is NotPlain.
[[nodiscard]] LocalSecretResult<void> check_replaceable_target(const std::filesystem::path& target);

// Removes a file after a look at its own entry: missing is success; a directory or a link is
// NotPlain (left in place); a failure to look is ReadFailed; a failed removal DeleteFailed.
[[nodiscard]] LocalSecretResult<void> remove_plain_file(const std::filesystem::path& path);

// The envelope's plaintext: tag + 0x00 + the payload chunks one after another, in one
// allocation that is zeroed when released.
[[nodiscard]] platform::SecretBytes seal_envelope(std::string_view tag,
                                                  std::initializer_list<std::span<const std::uint8_t>> payload);
// Whether the plaintext begins with tag + 0x00 (a plaintext of exactly those bytes does).
[[nodiscard]] bool has_envelope_tag(std::span<const std::uint8_t> plaintext, std::string_view tag) noexcept;

}  // namespace ledgrove::vault
