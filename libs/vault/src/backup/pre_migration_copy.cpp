// The verified copy of a workspace database that is about to be migrated, made in "recovery"
// beside it before the migration touches anything.

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "backup/attached_copy.hpp"
#include "backup/backup_internal.hpp"
#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/utf8.hpp"
#include "ledgrove/platform/files.hpp"
#include "ledgrove/vault/workspace.hpp"
#include "sql/connection.hpp"
#include "store/workspace_internal.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;

// "pre-migration-v" + version + "-" + nanoseconds + ".db"
std::string copy_file_name(std::int64_t version, std::uint64_t nanoseconds) {
  return "pre-migration-v" + std::to_string(version) + "-" + std::to_string(nanoseconds) + ".db";
}

bool is_copy_name(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".db";
  if (name.size() <= prefix.size() + kSuffix.size() || !name.starts_with(prefix) || !name.ends_with(kSuffix))
    return false;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
  return std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<fs::path> find_identical_copy(const fs::path& recovery, KeyView key, std::int64_t version,
                                            const contracts::Sha256Digest& digest) {
  const std::string prefix = "pre-migration-v" + std::to_string(version) + "-";
  std::error_code error;
  fs::directory_iterator entries(recovery, error);
  if (error) return std::nullopt;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::path path = entries->path();
    if (!is_copy_name(path.filename().native(), prefix)) continue;
    // Only a plain file: a link could lead anywhere.
    if (auto kind = platform::inspect_entry(path, platform::Follow::No); !kind || *kind != platform::EntryKind::File)
      continue;
    // Read-only and never created: a copy removed meanwhile must not come back empty.
    auto opened = open_connection(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!opened) continue;
    Connection candidate = std::move(*opened);
    if (!unlock_backup_connection(candidate, key)) continue;
    if (const auto found = content_digest(candidate); found && *found == digest) return path;
  }
  return std::nullopt;  // a listing that broke off only costs the saving
}

VaultResult<fs::path> make_pre_migration_copy(Connection& connection, const fs::path& database, KeyView key,
                                              std::int64_t version) {
  const fs::path parent = database.parent_path();
  if (parent.empty()) return std::unexpected(VaultErrorCode::InvalidRecoveryDestination);
  const fs::path recovery = parent / kRecoveryFolderName;
  std::error_code error;
  fs::create_directories(recovery, error);
  if (error) return std::unexpected(VaultErrorCode::RecoveryCopy);
  LEDGROVE_TRY(restrict_to_current_user(recovery));

  // A start that is refused after the copy (a migration that can never succeed) comes back with
  // the same state every time: one kept copy of that state is enough. A digest that cannot be
  // taken only costs the saving; the copy is still made.
  if (const auto digest = content_digest(connection)) {
    if (auto kept = find_identical_copy(recovery, key, version, *digest)) return *std::move(kept);
  }

  LEDGROVE_TRY_ASSIGN(const std::uint64_t now, nanoseconds_since_epoch());
  fs::path destination = recovery / copy_file_name(version, now);
  LEDGROVE_TRY(write_verified_copy(connection, destination, key, version));
  return destination;
}

VaultStatus write_verified_copy(Connection& connection, const fs::path& destination, KeyView key,
                                std::int64_t version) {
  // Not even a link may hold the name: the copy is only ever placed under a free one.
  if (auto found = platform::inspect_entry(destination, platform::Follow::No);
      found && *found != platform::EntryKind::Absent)
    return std::unexpected(VaultErrorCode::InvalidRecoveryDestination);
  const fs::path folder = destination.parent_path();
  const fs::path file_name = destination.filename();
  if (folder.empty() || file_name.empty() || !contracts::is_valid_utf8(file_name.native()))
    return std::unexpected(VaultErrorCode::InvalidRecoveryDestination);
  if (auto kind = platform::inspect_entry(folder, platform::Follow::Yes);
      !kind || *kind != platform::EntryKind::Directory)
    return std::unexpected(VaultErrorCode::InvalidRecoveryDestination);

  LEDGROVE_TRY_ASSIGN(const std::uint64_t now, nanoseconds_since_epoch());
  const fs::path temporary = folder / ("." + file_name.native() + "." + std::to_string(now) + ".partial");
  {
    auto created = platform::create_new_file(temporary);
    if (!created) return std::unexpected(VaultErrorCode::RecoveryCopy);
    if (!created->sync() || !created->close()) {
      detail::remove_database_leftovers(temporary);
      return std::unexpected(VaultErrorCode::RecoveryCopy);
    }
  }

  const auto fail = [&temporary](VaultError error) -> VaultStatus {
    detail::remove_database_leftovers(temporary);
    return std::unexpected(std::move(error));
  };
  if (auto exported = export_into_copy(connection, temporary, key, version); !exported)
    return fail(std::move(exported).error());
  // The copy gets its final name only once it has proved to open with the key and be sound.
  if (auto checked = reopen_and_check(temporary, key, version); !checked) return fail(std::move(checked).error());
  if (auto moved = move_file_no_replace(temporary, destination); !moved) return fail(std::move(moved).error());
  return {};
}

VaultStatus export_into_copy(Connection& connection, const fs::path& temporary, KeyView key, std::int64_t version) {
  if (!contracts::is_valid_utf8(temporary.native()))
    return std::unexpected(VaultErrorCode::InvalidRecoveryDestination);
  const AttachedCopy copy{
      .file = temporary.native(), .alias = "recovery", .transaction = CopyTransaction::None, .attach_refused = {}};
  return with_attached_copy(connection, copy, key, [version](Connection& attached) -> VaultStatus {
    LEDGROVE_TRY(export_schema(attached, "recovery"));
    const std::string stamp = "PRAGMA recovery.user_version = " + std::to_string(version);
    return mapped(execute_script(attached, stamp));
  });
}

}  // namespace ledgrove::vault
