#pragma once
// DesktopSecretStore: the desktop state's access to the per-user protected files, in two halves
// that each hold the data folder resolved once at start-up (or the failure to resolve it). The
// session half keeps the bearer token of the last adopted session; the identity half keeps the
// local-read identity and changes it in two steps (save stages it, finish or discard ends the
// change). A half whose folder could not be resolved answers its "unavailable" code at once.
// Saving a new identity (a sign-in's) takes a file whose seal no longer opens under the master
// key in use as no file, replaces it and says so in one line on standard error; saving none (a
// sign-out) and every read refuse such a file as any other failure.
//
//   #  operation                  result                               codes
//   1  write_session_secret       nothing                              SESSION_PERSIST_UNAVAILABLE, SESSION_PERSIST_FAILED
//   2  read_session_secret        the token, none without a file       SESSION_RESTORE_UNAVAILABLE, SESSION_RESTORE_FAILED
//   3  delete_session_secret      nothing (also without a file)        SESSION_RESTORE_UNAVAILABLE, SESSION_RESTORE_FAILED
//   4  save_local_read_identity   true when a staged change was        LOCAL_READ_IDENTITY_UNAVAILABLE,
//                                 already there (dropped)              LOCAL_READ_IDENTITY_PERSIST_FAILED
//   5  finish_identity_rotation   nothing: the candidate is stable     the same as 4
//   6  discard_identity_rotation  nothing: the previous one is back    the same as 4
//   7  read_local_read_identity   the stable identity, none without    LOCAL_READ_IDENTITY_UNAVAILABLE,
//                                 a file                               LOCAL_READ_IDENTITY_RESTORE_FAILED (also while staged)

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledgrove/desktop/state/codes.hpp"
#include "ledgrove/desktop/state/session.hpp"
#include "ledgrove/vault/local_read_identity.hpp"
#include "ledgrove/vault/local_secrets.hpp"

namespace ledgrove::desktop {

using vault::LocalReadIdentity;

class DesktopSecretStore {
 public:
  virtual ~DesktopSecretStore() = default;

  [[nodiscard]] virtual StateResult<void> write_session_secret(const BearerToken& token) = 0;
  [[nodiscard]] virtual StateResult<std::optional<BearerToken>> read_session_secret() = 0;
  [[nodiscard]] virtual StateResult<void> delete_session_secret() = 0;
  [[nodiscard]] virtual StateResult<bool> save_local_read_identity(
      const std::optional<LocalReadIdentity>& identity) = 0;
  [[nodiscard]] virtual StateResult<void> finish_identity_rotation() = 0;
  [[nodiscard]] virtual StateResult<void> discard_identity_rotation() = 0;
  [[nodiscard]] virtual StateResult<std::optional<LocalReadIdentity>> read_local_read_identity() = 0;
};

// The real store over the vault's files, with each half's folder as resolved (or not).
[[nodiscard]] std::unique_ptr<DesktopSecretStore> make_vault_secret_store(
    vault::SessionSecretResult<std::filesystem::path> session_folder,
    vault::LocalSecretResult<std::filesystem::path> identity_folder);

// The same with both folders resolved now, each on its own, under local application data.
[[nodiscard]] std::unique_ptr<DesktopSecretStore> make_user_secret_store();

// --- a stand-in for tests -----------------------------------------------------------------------

enum class SecretOperation : std::uint8_t {
  WriteSessionSecret = 0,
  ReadSessionSecret = 1,
  DeleteSessionSecret = 2,
  SaveLocalReadIdentity = 3,
  FinishIdentityRotation = 4,
  DiscardIdentityRotation = 5,
  ReadLocalReadIdentity = 6,
};

// Keeps both "files" in memory with the vault's semantics (stable or staged identity, a staged
// change dropped whole by the next save) and fails, or throws, on the operations a test names.
// Every call is logged, failed or not. One test thread at a time.
class ScriptedSecretStore final : public DesktopSecretStore {
 public:
  struct Files {
    std::optional<std::string> session_secret;
    // Stable: `staged` false and `stable` the identity (none: no file).
    bool staged = false;
    std::optional<LocalReadIdentity> stable;
    std::optional<LocalReadIdentity> previous;
    std::optional<LocalReadIdentity> candidate;
  };

  // Every later call of `operation` answers `code` and changes nothing.
  void fail(SecretOperation operation, StateCode code) { failures_[operation] = code; }
  // Every later call of `operation` throws std::runtime_error.
  void throw_on(SecretOperation operation) { throwing_.push_back(operation); }
  void heal() {
    failures_.clear();
    throwing_.clear();
  }

  [[nodiscard]] Files& files() noexcept { return files_; }
  [[nodiscard]] const std::vector<SecretOperation>& calls() const noexcept { return calls_; }
  void clear_calls() { calls_.clear(); }

  StateResult<void> write_session_secret(const BearerToken& token) override;
  StateResult<std::optional<BearerToken>> read_session_secret() override;
  StateResult<void> delete_session_secret() override;
  StateResult<bool> save_local_read_identity(const std::optional<LocalReadIdentity>& identity) override;
  StateResult<void> finish_identity_rotation() override;
  StateResult<void> discard_identity_rotation() override;
  StateResult<std::optional<LocalReadIdentity>> read_local_read_identity() override;

 private:
  [[nodiscard]] std::optional<StateCode> enter(SecretOperation operation);

  Files files_;
  std::map<SecretOperation, StateCode> failures_;
  std::vector<SecretOperation> throwing_;
  std::vector<SecretOperation> calls_;
};

}  // namespace ledgrove::desktop
