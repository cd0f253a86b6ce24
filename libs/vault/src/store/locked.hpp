#pragma once
// What the store's operations run their bodies through: the Vault's state (folder, mutex,
// poison flag, connection) and locked(), the one place the mutex is taken for a body.

#include <concepts>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#include "ledgrove/vault/error.hpp"
#include "ledgrove/vault/vault.hpp"
#include "sql/statement.hpp"
#include "store/allocation_index.hpp"

namespace ledgrove::vault {

struct Vault::State {
  std::filesystem::path folder;
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex
  Connection connection;
  AllocationIndexCache allocation_index;  // guarded by mutex, like the connection it describes
};

inline Vault::State& state_of(Vault& vault) noexcept { return *vault.state_; }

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
