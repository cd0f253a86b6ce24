#pragma once
// The open workspace store: the workspace folder and one SQLCipher connection to its
// workspace.db, behind one mutex.
//
// Every store operation runs its body through locked(): it takes the mutex (waiting as long as
// it takes), runs the body on the connection and releases it. A body that ends abnormally (an
// exception unwinding out of it) poisons the mutex; from then on every locked operation answers
// DATABASE_BUSY without touching the connection, for the rest of the process.

#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ledgrove/platform/lock_file.hpp"
#include "ledgrove/vault/connection.hpp"
#include "ledgrove/vault/error.hpp"
#include "ledgrove/vault/statement.hpp"

namespace ledgrove::vault {

inline constexpr std::string_view kDatabaseFileName = "workspace.db";

// A run's lease: the open lease file. The lease lasts exactly as long as this value holds it.
class RunLease {
 public:
  RunLease() = default;
  explicit RunLease(platform::LockFile file) noexcept : file_(std::move(file)) {}
  [[nodiscard]] bool is_held() const noexcept { return file_.is_held(); }
  void release() noexcept { file_.release(); }

 private:
  platform::LockFile file_;
};

// The name of a run's lease file in the workspace folder: ".run-" + run id + ".lease".
[[nodiscard]] std::string lease_file_name(std::string_view run_id);

class Vault {
 public:
  // Wraps a configured connection to `folder`/workspace.db; the mutex starts free.
  Vault(std::filesystem::path folder, Connection connection);
  // Movable so that it can be returned by value; a moved-from Vault must not be used, and no
  // Vault may be moved while another thread uses it.
  Vault(Vault&&) noexcept = default;
  Vault& operator=(Vault&&) noexcept = default;
  ~Vault() = default;

  [[nodiscard]] const std::filesystem::path& folder() const noexcept { return state_->folder; }
  [[nodiscard]] std::filesystem::path database_path() const { return state_->folder / kDatabaseFileName; }

  // Runs `body(Connection&)` under the mutex. The body answers std::expected<T, VaultError>.
  template <class Body>
    requires std::invocable<Body&, Connection&>
  [[nodiscard]] std::invoke_result_t<Body&, Connection&> locked(Body&& body) {
    using R = std::invoke_result_t<Body&, Connection&>;
    std::unique_lock lock(state_->mutex);
    if (state_->poisoned) return R(std::unexpected(VaultError(VaultErrorCode::Busy)));
    try {
      return std::invoke(body, state_->connection);
    } catch (...) {
      // Nothing thrown leaves the store; what the body left half done stays behind the poison.
      state_->poisoned = true;
      return R(std::unexpected(VaultError(VaultErrorCode::Busy)));
    }
  }

  // The full integrity check of the connection, under the mutex.
  [[nodiscard]] VaultStatus verify_integrity();

  // The exit path's checkpoint: never waits. When another thread holds the mutex, or it is
  // poisoned, succeeds at once without a checkpoint; otherwise runs checkpoint_connection.
  [[nodiscard]] VaultStatus checkpoint_wal();

  // Opens the run's lease file exclusively. A run id outside 1 to 128 ASCII letters, digits and
  // "-" is INVALID_SNAPSHOT (no file is made); a lease held elsewhere (another process or this
  // one), or any other failure of the open, is DATABASE_BUSY at once. Takes no mutex.
  [[nodiscard]] VaultResult<RunLease> acquire_run_lease(std::string_view run_id) const;

  // Whether a body has poisoned the mutex (for diagnostics and tests).
  [[nodiscard]] bool is_poisoned();

 private:
  struct State {
    std::filesystem::path folder;
    std::mutex mutex;
    bool poisoned = false;  // guarded by mutex
    Connection connection;
  };
  std::unique_ptr<State> state_;
};

// Opens `folder`/workspace.db through open_workspace_database and wraps it; the open's error is
// returned unchanged. `copy` makes the pre-migration copy of an older workspace.
[[nodiscard]] VaultResult<Vault> open_vault(const std::filesystem::path& folder, KeyView key,
                                            const PreMigrationCopier& copy);

// A folder only the current user may use (for staging files): created with missing parents, an
// existing one accepted, then restricted and checked. Any failure is KEY_STORE_FAILED.
[[nodiscard]] VaultStatus create_private_folder(const std::filesystem::path& path);

}  // namespace ledgrove::vault
