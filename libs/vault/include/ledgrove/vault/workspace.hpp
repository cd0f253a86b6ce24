#pragma once
// The workspace folder and its key file, the start-up open-or-create, the verified
// pre-migration copy, and the final move that never replaces.
//
// Key file "workspace.key" (integers little-endian):
//   offset 0, 8 bytes:  magic "WSKEY001"
//   offset 8, 4 bytes:  blob length n, 1 <= n <= 65536
//   offset 12, n bytes: the 32-byte workspace key as protected for the current user
// Nothing follows the blob: the file is exactly 12 + n bytes (13 to 65548).

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "ledgrove/platform/files.hpp"
#include "ledgrove/vault/error.hpp"
#include "ledgrove/vault/key.hpp"
#include "ledgrove/vault/vault.hpp"

namespace ledgrove::vault {

inline constexpr std::string_view kKeyFileName = "workspace.key";
inline constexpr std::string_view kKeyFileMagic = "WSKEY001";
inline constexpr std::uint32_t kMaxProtectedKeyBytes = 65536;
inline constexpr std::string_view kRecoveryFolderName = "recovery";

// The default workspace folder: roaming application data + "dev.varneth.ledgrove"
// (KEY_STORE_FAILED when no data folder can be found).
[[nodiscard]] VaultResult<std::filesystem::path> default_workspace_folder();

// Creates the folder with its missing parents (KEY_STORE_FAILED), restricts it to the current
// user (that error unchanged) and answers the same path.
[[nodiscard]] VaultResult<std::filesystem::path> prepare_workspace_folder(const std::filesystem::path& folder);

// Restricts an existing file or folder to the current user and verifies it; a link, another
// owner or a mode that does not stick is KEY_STORE_FAILED.
[[nodiscard]] VaultStatus restrict_to_current_user(const std::filesystem::path& path);

// Whether this call placed the key file (false: another writer was first; its file is left
// untouched and this write's temporary file removed).
struct KeyFileWrite {
  bool created = false;
};

[[nodiscard]] VaultResult<KeyFileWrite> write_key_file(const std::filesystem::path& path, KeyView key);
// The caller clears the returned key when done with it.
[[nodiscard]] VaultResult<WorkspaceKey> read_key_file(const std::filesystem::path& path);

// 32 bytes from the system's random generator (KEY_GENERATION_FAILED).
[[nodiscard]] VaultResult<WorkspaceKey> draw_key();

// Nanoseconds since 1970-01-01T00:00:00Z from the system clock (RECOVERY_COPY_FAILED before 1970).
[[nodiscard]] VaultResult<std::uint64_t> nanoseconds_since_epoch();

// The start-up open: decides from workspace.key and workspace.db whether to create, reads or
// makes the key, opens the database (with the pre-migration copy) and answers the Vault.
[[nodiscard]] VaultResult<Vault> open_or_create_workspace(const std::filesystem::path& folder);

// The copier given to open_workspace_database: a verified copy of the database as it is, in
// "recovery" beside it, named "pre-migration-v<version>-<nanoseconds>.db". When a copy there
// already holds the same state (same version, same content by digest), that copy's path is the
// answer and nothing is written: a start refused after its copy would otherwise add a full copy
// at every attempt.
[[nodiscard]] VaultResult<std::filesystem::path> make_pre_migration_copy(Connection& connection,
                                                                        const std::filesystem::path& database,
                                                                        KeyView key, std::int64_t version);

// Moves a file to a name nothing has yet (RECOVERY_COPY_FAILED when the move fails or the name
// is taken; KEY_STORE_FAILED when a path is not valid UTF-8).
[[nodiscard]] VaultStatus move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The same in its two steps: the file at its final name, with the identity that name has right
// after the move (what a later removal by identity compares there: on a file system that numbers
// each name itself it is not the old name's), then, with platform::finish_placement, what is left
// in the folder (the old name of a hard link, the folder's flush), which the caller may do after
// it has answered.
[[nodiscard]] VaultResult<platform::Placement> place_file_no_replace(const std::filesystem::path& from,
                                                                    const std::filesystem::path& to);

}  // namespace ledgrove::vault
