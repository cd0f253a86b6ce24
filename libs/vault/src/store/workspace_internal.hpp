#pragma once
// Helpers of the workspace folder and its open that the library's own files share, and that the
// tests reach to line up leftovers and races.

#include <cstdint>
#include <filesystem>

#include "sql/connection.hpp"
#include "ledgrove/vault/backup.hpp"
#include "ledgrove/vault/error.hpp"

namespace ledgrove::vault::detail {

// The counter value the next key-file temporary name will take (nothing is taken by asking).
[[nodiscard]] std::uint64_t peek_key_file_counter() noexcept;

// The key of a workspace that has neither file: draws a key and writes the key file; when a
// faster writer placed one meanwhile, its key is read and the drawn one discarded.
[[nodiscard]] VaultResult<WorkspaceKey> create_workspace_key(const std::filesystem::path& key_file);

// Removes a database file left by a failed copy together with the companions SQLite may have
// made beside it; what is missing or cannot be removed is ignored.
void remove_database_leftovers(const std::filesystem::path& database) noexcept;

}  // namespace ledgrove::vault::detail
