// The recovery key text and the writing of a portable backup.

#include <array>
#include <string>
#include <utility>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/platform/files.hpp"
#include "ledgrove/platform/secret_bytes.hpp"
#include "ledgrove/vault/backup.hpp"
#include "ledgrove/vault/schema.hpp"
#include "ledgrove/vault/workspace.hpp"
#include "utf8.hpp"
#include "workspace_internal.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeyDigits = 2 * kKeyBytes;

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

char to_upper_hex(char c) noexcept { return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c; }

DatabaseResult<bool> read_any_row(const Row&) { return true; }

// The work of export_into_backup on the workspace connection, the mutex held.
VaultStatus export_locked(Connection& connection, const fs::path& temporary, KeyView key,
                          const fs::path& destination) {
  if (!detail::is_valid_utf8(temporary.native())) return std::unexpected(VaultErrorCode::InvalidRecoveryDestination);

  {
    std::string text = key_text(key);
    const platform::ZeroOnExit clear_text(text);
    const SqlParameter parameters[] = {SqlParameter::text(temporary.native()), SqlParameter::text(text)};
    if (auto attached = execute_statement(connection, "ATTACH DATABASE ?1 AS backup KEY ?2", parameters); !attached)
      return std::unexpected(map_database_error(std::move(attached).error()));
  }

  // From here on the alias is detached on every path, so that the next backup can attach again.
  VaultStatus outcome;
  if (auto begun = execute_statement(connection, "BEGIN IMMEDIATE"); !begun) {
    outcome = std::unexpected(map_database_error(std::move(begun).error()));
  } else {
    VaultStatus filled = mapped_status(query_one_row(connection, "SELECT sqlcipher_export('backup')", {}, read_any_row));
    if (filled) {
      // Only the copy is touched: the workspace keeps its unsent run events.
      std::string batch = "DELETE FROM backup.control_events; DELETE FROM backup.outbox; PRAGMA backup.user_version = ";
      batch += std::to_string(kSchemaVersion);
      batch += ';';
      filled = mapped(execute_script(connection, batch));
    }
    if (filled) {
      outcome = mapped_status(execute_statement(connection, "COMMIT"));
    } else {
      outcome = std::move(filled);
    }
    // A failed COMMIT can leave the transaction open, and an open transaction keeps the alias
    // from being detached; its rollback's outcome is never reported.
    if (connection.in_transaction()) (void)execute_statement(connection, "ROLLBACK");
  }
  auto detached = mapped_status(execute_statement(connection, "DETACH DATABASE backup"));
  if (!outcome) return outcome;
  if (!detached) return detached;

  LEDGROVE_TRY(reopen_and_check(temporary, key, kSchemaVersion));
  return move_file_no_replace(temporary, destination);
}

}  // namespace

// --- recovery key text ----------------------------------------------------------------------------

RecoveryKey& RecoveryKey::operator=(RecoveryKey&& other) noexcept {
  if (this != &other) {
    clear();
    text_ = std::move(other.text_);
    clear_secret(other.text_);
  }
  return *this;
}

RecoveryKey format_recovery_key(KeyView key) {
  std::string digits = hex_encode_key(key);
  const platform::ZeroOnExit clear_digits(digits);
  std::string text;
  text.reserve(kRecoveryKeyLength);  // one allocation: no stray copy of the digits is left behind
  for (std::size_t group = 0; group < kRecoveryKeyGroups; ++group) {
    if (group != 0) text += '-';
    for (std::size_t i = 0; i < kRecoveryKeyGroupDigits; ++i)
      text += to_upper_hex(digits[group * kRecoveryKeyGroupDigits + i]);
  }
  return RecoveryKey(std::move(text));
}

VaultResult<WorkspaceKey> parse_recovery_key(std::string_view text) {
  const auto refused = [] { return std::unexpected(VaultError(VaultErrorCode::InvalidRecoveryKey)); };
  if (text.empty() || text.find("--") != std::string_view::npos) return refused();
  const auto is_separator = [](char c) { return c == ' ' || c == '-'; };
  if (is_separator(text.front()) || is_separator(text.back())) return refused();

  // Only " " and "-" are skipped; a tab, a line break or any other byte stays and is refused below.
  std::array<char, kKeyDigits> digits{};
  const platform::ZeroOnExit clear_digits(digits);
  std::size_t count = 0;
  for (const char c : text) {
    if (is_separator(c)) continue;
    if (count == kKeyDigits || hex_value(c) < 0) return refused();
    digits[count++] = c;
  }
  if (count != kKeyDigits) return refused();

  WorkspaceKey key{};
  const platform::ZeroOnExit clear_key(key);
  for (std::size_t i = 0; i < kKeyBytes; ++i)
    key[i] = static_cast<std::uint8_t>((hex_value(digits[2 * i]) << 4) | hex_value(digits[2 * i + 1]));
  return key;  // copied into the result before the local is zeroed
}

// --- portable backup ------------------------------------------------------------------------------

platform::FileStatus sync_and_close(platform::File file) noexcept {
  auto synced = file.sync();
  auto closed = file.close();
  if (!synced) return synced;
  return closed;
}

VaultResult<WorkspaceKey> create_backup(Vault& vault, const fs::path& destination) {
  const auto invalid = [] { return std::unexpected(VaultError(VaultErrorCode::InvalidRecoveryDestination)); };
  // A destination that is there is never overwritten; one that cannot even be looked at is left
  // to the final move, which never replaces either.
  if (auto found = platform::inspect_entry(destination, platform::Follow::Yes);
      found && *found != platform::EntryKind::Absent)
    return invalid();
  const fs::path folder = destination.parent_path();
  if (folder.empty()) return invalid();
  if (auto kind = platform::inspect_entry(folder, platform::Follow::Yes);
      !kind || *kind != platform::EntryKind::Directory)
    return invalid();

  auto drawn = draw_key();
  if (!drawn) return std::unexpected(std::move(drawn).error());
  WorkspaceKey key = *drawn;
  platform::secure_zero(*drawn);
  const platform::ZeroOnExit clear_key(key);  // the caller gets its own copy on success

  const fs::path name = destination.filename();
  if (name.empty() || !detail::is_valid_utf8(name.native())) return invalid();

  auto now = nanoseconds_since_epoch();
  if (!now) return std::unexpected(std::move(now).error());
  const fs::path temporary = folder / ("." + name.native() + "." + std::to_string(*now) + ".partial");

  auto created = platform::create_new_file(temporary);
  if (!created) return std::unexpected(VaultErrorCode::RecoveryCopy);  // not ours: left alone
  if (!sync_and_close(std::move(*created))) {
    detail::remove_database_leftovers(temporary);
    return std::unexpected(VaultErrorCode::RecoveryCopy);
  }

  if (auto exported = export_into_backup(vault, temporary, key, destination); !exported) {
    detail::remove_database_leftovers(temporary);
    return std::unexpected(std::move(exported).error());
  }
  return key;
}

VaultStatus export_into_backup(Vault& vault, const fs::path& temporary, KeyView key, const fs::path& destination) {
  return vault.locked(
      [&](Connection& connection) -> VaultStatus { return export_locked(connection, temporary, key, destination); });
}

}  // namespace ledgrove::vault
