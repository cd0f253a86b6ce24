#pragma once
// What the store's operations run their bodies through: the Vault's state (folder, key, mutex,
// poison flag, connection) and locked(), the one place the mutex is taken for a body.

#include <concepts>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#include "ledgrove/platform/secret_bytes.hpp"
#include "ledgrove/vault/error.hpp"
#include "ledgrove/vault/vault.hpp"
#include "sql/statement.hpp"
#include "store/allocation_index.hpp"

namespace ledgrove::vault {

struct Vault::State {
  std::filesystem::path folder;
  // The key the connection was opened with, for the backup's own connection to the same file,
  // which reads the workspace without the mutex; set by the opens that answer a Vault (one made
  // around a connection by hand keeps none) and never changed after. Zeroed when the Vault goes.
  platform::SecretBytes key;
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex
  Connection connection;
  AllocationIndexCache allocation_index;  // guarded by mutex, like the connection it describes
};

inline Vault::State& state_of(Vault& vault) noexcept { return *vault.state_; }

// The Vault around an opened workspace connection, keeping the key it was opened with.
inline Vault keyed_vault(const std::filesystem::path& folder, Connection connection, KeyView key) {
  Vault vault(folder, std::move(connection));
  state_of(vault).key = platform::SecretBytes(key);
  return vault;
}

inline Connection& connection_of(ReadTransaction& transaction) noexcept { return *transaction.connection_; }
inline AllocationIndexCache* allocation_cache_of(ReadTransaction& transaction) noexcept {
  return transaction.allocations_;
}

// Runs `body(Connection&)` under the mutex. The body answers std::expected<T, VaultError>.
template <class Body>
  requires std::invocable<Body&, Connection&>
[[nodiscard]] std::invoke_result_t<Body&, Connection&> locked(Vault& vault, Body&& body) {
  using R = std::invoke_result_t<Body&, Connection&>;
  auto& state = state_of(vault);
  std::unique_lock lock(state.mutex);
  if (state.poisoned) return R(std::unexpected(VaultError(VaultErrorCode::Busy)));
  try {
    return std::invoke(body, state.connection);
  } catch (...) {
    // Nothing thrown leaves the store; what the body left half done stays behind the poison.
    state.poisoned = true;
    return R(std::unexpected(VaultError(VaultErrorCode::Busy)));
  }
}

}  // namespace ledgrove::vault
