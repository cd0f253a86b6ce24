/*
 * Keeps a session secret and a sign-in identity behind one store interface, in two forms: one
 * works through vault files in data folders, the other on in-memory fields with scripted failures.
 * A sign-in's identity is staged by saving it, then settled by finishing or reverted by
 * discarding; reading it in between fails. Errors reach the caller as StateCode values, while an
 * absent secret or identity reads as an empty optional.
 */
#include "ledgrove/desktop/state/secret_store.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "ledgrove/platform/files.hpp"
#include "ledgrove/vault/desktop_session.hpp"

namespace ledgrove::desktop {
namespace {

// The folder is made by the first write: until then no file can lie in it, and a program that
// never signs in leaves no empty folder behind.
bool folder_missing(const std::filesystem::path& folder) {
  // Only a successful look that finds nothing counts as missing. If the look itself fails the
  // answer is false, so the caller goes on to its vault call and lets that decide, rather than
  // taking the store for empty.
  const auto kind = platform::inspect_entry(folder, platform::Follow::No);
  return kind && *kind == platform::EntryKind::Absent;
}

// Each half holds either its folder or the error met in locating it, and a method checks only its
// own half: without an identity folder the session secret can still be written, read and deleted.
class VaultSecretStore final : public DesktopSecretStore {
 public:
  VaultSecretStore(vault::SessionSecretResult<std::filesystem::path> session_folder,
                   vault::LocalSecretResult<std::filesystem::path> identity_folder)
      : session_folder_(std::move(session_folder)), identity_folder_(std::move(identity_folder)) {}

  StateResult<void> write_session_secret(const BearerToken& token) override {
    // Of the three session methods only this one makes the folder. A folder that cannot be located
    // or made gives Unavailable; a write that fails once the folder is there gives PersistFailed.
    if (!session_folder_ || !vault::make_data_folder(*session_folder_)) {
      return std::unexpected(StateCode::SessionPersistUnavailable);
    }
    if (!vault::write_desktop_session(*session_folder_, token.bytes())) {
      return std::unexpected(StateCode::SessionPersistFailed);
    }
    return {};
  }

  StateResult<std::optional<BearerToken>> read_session_secret() override {
    if (!session_folder_) return std::unexpected(StateCode::SessionRestoreUnavailable);
    if (folder_missing(*session_folder_)) return std::optional<BearerToken>();
    auto secret = vault::read_desktop_session(*session_folder_);
    if (!secret) {
      // Only Absent means that there is no secret. Other errors must stay failures, or a secret
      // that could not be read would look like none at all.
      if (secret.error() == vault::SessionSecretError::Absent) return std::optional<BearerToken>();
      return std::unexpected(StateCode::SessionRestoreFailed);
    }
    return std::optional<BearerToken>(BearerToken(std::move(*secret)));
  }

  StateResult<void> delete_session_secret() override {
    if (!session_folder_) return std::unexpected(StateCode::SessionRestoreUnavailable);
    // A missing folder already holds no secret, so deleting succeeds without a vault call.
    if (folder_missing(*session_folder_)) return {};
    if (!vault::delete_desktop_session(*session_folder_)) return std::unexpected(StateCode::SessionRestoreFailed);
    return {};
  }

  StateResult<bool> save_local_read_identity(const std::optional<LocalReadIdentity>& identity) override {
    if (!identity_folder_ || !vault::make_data_folder(*identity_folder_)) {
      return std::unexpected(StateCode::LocalReadIdentityUnavailable);
    }
    // Without an identity there is nothing to hand to the sign-in call below, so clearing goes
    // through the plain store call.
    if (!identity) {
      auto replaced_staged = vault::store_local_read_identity(*identity_folder_, std::nullopt);
      if (!replaced_staged) return std::unexpected(StateCode::LocalReadIdentityPersistFailed);
      return *replaced_staged;
    }
    // A sign-in's identity: a file sealed under a master key that is gone (removed, replaced, or
    // on another machine identity) can never be read again, and this sign-in replaces it whole;
    // refusing it would leave the person no way to sign in, and so none to restore a backup.
    auto staged = vault::stage_sign_in_identity(*identity_folder_, *identity);
    if (!staged) return std::unexpected(StateCode::LocalReadIdentityPersistFailed);
    // The loss is only reported: the new identity is already staged, and the save still succeeds.
    if (staged->replaced_lost_seal) {
      std::fputs("warning: the kept sign-in identity (local-read-identity.dpapi) no longer opens with this user's "
                 "master key (master.key removed or replaced, or the machine identity changed): this sign-in "
                 "replaces it\n",
                 stderr);
    }
    return staged->dropped_rotation;
  }

  StateResult<void> finish_identity_rotation() override {
    if (!identity_folder_) return std::unexpected(StateCode::LocalReadIdentityUnavailable);
    // Without the folder no change was staged.
    if (folder_missing(*identity_folder_) || !vault::settle_local_read_identity(*identity_folder_)) {
      return std::unexpected(StateCode::LocalReadIdentityPersistFailed);
    }
    return {};
  }

  StateResult<void> discard_identity_rotation() override {
    if (!identity_folder_) return std::unexpected(StateCode::LocalReadIdentityUnavailable);
    // Deleting and reading take a missing folder as empty, but reverting fails on it, since it
    // needs a staged change to work on.
    if (folder_missing(*identity_folder_) || !vault::revert_local_read_identity(*identity_folder_)) {
      return std::unexpected(StateCode::LocalReadIdentityPersistFailed);
    }
    return {};
  }

  StateResult<std::optional<LocalReadIdentity>> read_local_read_identity() override {
    if (!identity_folder_) return std::unexpected(StateCode::LocalReadIdentityUnavailable);
    if (folder_missing(*identity_folder_)) return std::optional<LocalReadIdentity>();
    auto identity = vault::load_local_read_identity(*identity_folder_);
    if (!identity) {
      if (identity.error() == vault::LocalSecretError::Absent) return std::optional<LocalReadIdentity>();
      // A staged record left by an unfinished change reads as InvalidContent: also a failure.
      return std::unexpected(StateCode::LocalReadIdentityRestoreFailed);
    }
    return std::optional<LocalReadIdentity>(std::move(*identity));
  }

 private:
  // Fixed at construction: a folder that could not be located stays unavailable for the life of
  // this store, so trying again takes a new one.
  const vault::SessionSecretResult<std::filesystem::path> session_folder_;
  const vault::LocalSecretResult<std::filesystem::path> identity_folder_;
};

}  // namespace

std::unique_ptr<DesktopSecretStore> make_vault_secret_store(
    vault::SessionSecretResult<std::filesystem::path> session_folder,
    vault::LocalSecretResult<std::filesystem::path> identity_folder) {
  return std::make_unique<VaultSecretStore>(std::move(session_folder), std::move(identity_folder));
}

std::unique_ptr<DesktopSecretStore> make_user_secret_store() {
  // Two resolutions of the same folder, one per half, so that each half fails on its own.
  return make_vault_secret_store(vault::locate_data_folder(), vault::locate_local_app_data_folder());
}

// --- ScriptedSecretStore -------------------------------------------------------------------------

std::optional<StateCode> ScriptedSecretStore::enter(SecretOperation operation) {
  // Recorded before any failure is applied, so calls_ also lists the operations that threw or
  // failed, in call order.
  calls_.push_back(operation);
  // A scripted throw wins over a scripted code for the same operation.
  if (std::find(throwing_.begin(), throwing_.end(), operation) != throwing_.end()) {
    throw std::runtime_error("scripted secret store failure");
  }
  // The entry is not used up: the operation keeps failing for as long as it stays in the map.
  if (auto it = failures_.find(operation); it != failures_.end()) return it->second;
  return std::nullopt;
}

StateResult<void> ScriptedSecretStore::write_session_secret(const BearerToken& token) {
  // Runs before files_ is touched, so a scripted failure leaves the stored state as it was; the
  // other methods keep the same order.
  if (auto code = enter(SecretOperation::WriteSessionSecret)) return std::unexpected(*code);
  files_.session_secret = std::string(token.text());
  return {};
}

StateResult<std::optional<BearerToken>> ScriptedSecretStore::read_session_secret() {
  if (auto code = enter(SecretOperation::ReadSessionSecret)) return std::unexpected(*code);
  if (!files_.session_secret) return std::optional<BearerToken>();
  return std::optional<BearerToken>(BearerToken(*files_.session_secret));
}

StateResult<void> ScriptedSecretStore::delete_session_secret() {
  if (auto code = enter(SecretOperation::DeleteSessionSecret)) return std::unexpected(*code);
  files_.session_secret.reset();
  return {};
}

StateResult<bool> ScriptedSecretStore::save_local_read_identity(const std::optional<LocalReadIdentity>& identity) {
  if (auto code = enter(SecretOperation::SaveLocalReadIdentity)) return std::unexpected(*code);
  // Checked before any field changes, so a rejected identity leaves an earlier staged change in
  // place. An empty one skips the check, because clearing can be staged too.
  if (identity && !vault::validate_local_read_identity(*identity)) {
    return std::unexpected(StateCode::LocalReadIdentityPersistFailed);
  }
  const bool was_staged = files_.staged;
  // Saving over an unfinished change keeps no previous value. From stable A, saving B gives
  // previous A and candidate B; saving C after that returns true with candidate C and previous
  // empty, so a discard then leaves no identity, not A.
  files_.previous = was_staged ? std::nullopt : files_.stable;
  files_.candidate = identity;
  files_.stable.reset();
  // A flag of its own, because an empty candidate may be a staged clearing that still has to be
  // finished or discarded.
  files_.staged = true;
  return was_staged;
}

StateResult<void> ScriptedSecretStore::finish_identity_rotation() {
  if (auto code = enter(SecretOperation::FinishIdentityRotation)) return std::unexpected(*code);
  // Without this check, finishing when nothing is staged would overwrite stable with an empty
  // candidate and lose the kept identity.
  if (!files_.staged) return std::unexpected(StateCode::LocalReadIdentityPersistFailed);
  files_.stable = std::exchange(files_.candidate, std::nullopt);
  files_.previous.reset();
  files_.staged = false;
  return {};
}

StateResult<void> ScriptedSecretStore::discard_identity_rotation() {
  if (auto code = enter(SecretOperation::DiscardIdentityRotation)) return std::unexpected(*code);
  if (!files_.staged) return std::unexpected(StateCode::LocalReadIdentityPersistFailed);
  // If nothing was stable before the save, previous is empty, and discarding leaves no identity.
  files_.stable = std::exchange(files_.previous, std::nullopt);
  files_.candidate.reset();
  files_.staged = false;
  return {};
}

StateResult<std::optional<LocalReadIdentity>> ScriptedSecretStore::read_local_read_identity() {
  if (auto code = enter(SecretOperation::ReadLocalReadIdentity)) return std::unexpected(*code);
  // Saving empties stable, so without this check an unfinished change would read as no identity
  // instead of a failure.
  if (files_.staged) return std::unexpected(StateCode::LocalReadIdentityRestoreFailed);
  return files_.stable;
}

}  // namespace ledgrove::desktop
