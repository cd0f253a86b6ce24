#pragma once
// The open workspace store: the workspace folder and one SQLCipher connection to its
// workspace.db, behind one mutex.
//
// Every store operation takes the mutex (waiting as long as it takes), runs its body on the
// connection and releases it. A body that ends abnormally (an exception unwinding out of it)
// poisons the mutex; from then on every operation that needs the connection answers
// DATABASE_BUSY without touching it, for the rest of the process.

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ledgrove/platform/lock_file.hpp"
#include "ledgrove/vault/error.hpp"
#include "ledgrove/vault/key.hpp"

namespace ledgrove::vault {

inline constexpr std::string_view kDatabaseFileName = "workspace.db";

// The store's connection; only the library itself reaches into it.
class Connection;
// What the connection's result reads keep between transactions (internal).
struct AllocationIndexCache;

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

// A read transaction open on the store's locked connection: what the reads of store.hpp that
// take a ReadTransaction run in. It exists only inside Vault::with_read_transaction.
class ReadTransaction {
 public:
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  friend class Vault;
  friend Connection& connection_of(ReadTransaction& transaction) noexcept;
  friend AllocationIndexCache* allocation_cache_of(ReadTransaction& transaction) noexcept;
  ReadTransaction(Connection& connection, AllocationIndexCache* allocations) noexcept
      : connection_(&connection), allocations_(allocations) {}
  Connection* connection_;
  AllocationIndexCache* allocations_;
};

class Vault {
 public:
  // Wraps a configured connection to `folder`/workspace.db; the mutex starts free.
  Vault(std::filesystem::path folder, Connection connection);
  // Movable so that it can be returned by value; a moved-from Vault must not be used, and no
  // Vault may be moved while another thread uses it.
  Vault(Vault&&) noexcept;
  Vault& operator=(Vault&&) noexcept;
  ~Vault();

  [[nodiscard]] const std::filesystem::path& folder() const noexcept;
  [[nodiscard]] std::filesystem::path database_path() const { return folder() / kDatabaseFileName; }

  // The full integrity check of the connection, under the mutex.
  [[nodiscard]] VaultStatus verify_integrity();

  // The exit path's checkpoint: never waits. When another thread holds the mutex, or it is
  // poisoned, succeeds at once without a checkpoint; otherwise checkpoints the write-ahead log.
  [[nodiscard]] VaultStatus checkpoint_wal();

  // Opens the run's lease file exclusively. A run id outside 1 to 128 ASCII letters, digits and
  // "-" is INVALID_SNAPSHOT (no file is made); a lease held elsewhere (another process or this
  // one), or any other failure of the open, is DATABASE_BUSY at once. Takes no mutex.
  [[nodiscard]] VaultResult<RunLease> acquire_run_lease(std::string_view run_id) const;

  // Whether a body has poisoned the mutex (for diagnostics and tests).
  [[nodiscard]] bool is_poisoned();

  // Runs `body(ReadTransaction&)`, which answers a VaultResult, in one read transaction on the
  // store's connection, holding the mutex throughout:
  //   poisoned mutex: DATABASE_BUSY, the connection untouched;
  //   "BEGIN DEFERRED" fails: that failure, mapped, and the body never runs;
  //   the body answers an error: "ROLLBACK", then the body's error, or the rollback's mapped
  //     failure when the rollback fails;
  //   the body answers a value: "COMMIT", then the value, or the commit's mapped failure (what
  //     was read is dropped; a transaction the failed COMMIT left open is rolled back).
  // A body that throws poisons the mutex like any other store body (DATABASE_BUSY).
  template <class Body>
    requires std::invocable<Body&, ReadTransaction&>
  [[nodiscard]] std::invoke_result_t<Body&, ReadTransaction&> with_read_transaction(Body&& body) {
    using R = std::invoke_result_t<Body&, ReadTransaction&>;
    std::optional<R> answer;
    VaultStatus ended = run_read_transaction([&](ReadTransaction& transaction) {
      answer.emplace(std::invoke(body, transaction));
      return answer->has_value();
    });
    if (!ended) return R(std::unexpected(std::move(ended).error()));
    return std::move(*answer);
  }

 private:
  struct State;
  friend State& state_of(Vault& vault) noexcept;
  // The frame of with_read_transaction; `body` answers whether to commit.
  [[nodiscard]] VaultStatus run_read_transaction(const std::function<bool(ReadTransaction&)>& body);

  std::unique_ptr<State> state_;
};

// Makes the verified pre-migration copy of a workspace about to be migrated (the connection is
// open, checked and not yet configured; the version is the stored one) and answers its path.
using PreMigrationCopier = std::function<VaultResult<std::filesystem::path>(
    Connection& connection, const std::filesystem::path& database, KeyView key, std::int64_t version)>;

// Opens `folder`/workspace.db (keyed open, checks, pre-migration copy through `copy`, settings,
// migration) and wraps it; the open's error is returned unchanged. Without a copier an existing
// older workspace is not migrated: RECOVERY_COPY_FAILED.
[[nodiscard]] VaultResult<Vault> open_vault(const std::filesystem::path& folder, KeyView key,
                                            const PreMigrationCopier& copy);

// A folder only the current user may use (for staging files): created with missing parents, an
// existing one accepted, then restricted and checked. Any failure is KEY_STORE_FAILED.
[[nodiscard]] VaultStatus create_private_folder(const std::filesystem::path& path);

}  // namespace ledgrove::vault
