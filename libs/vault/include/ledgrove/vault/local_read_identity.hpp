#pragma once
// The local read identity: who may read the results kept in this installation's workspace. It
// is kept in "local-read-identity.dpapi" of the per-user data folder, and replaced by a two-step
// rotation: a new identity is first staged beside the current one, then either settled (the
// candidate becomes current) or reverted (the previous one comes back). While a rotation is
// staged the identity cannot be loaded.
//
// File: the protected form of
//   "ledgrove.local-read-identity.v1" (ASCII) | 0x00 | JSON text of the StoredIdentity (1-4096 bytes)
// The protected data fills the file alone: 1 to 8192 bytes.
//
// JSON as written (compact, members in this order):
//   identity: {"version":1,"userId":..,"root":..,"role":..,"installationId":..,"generation":N}
//   Stable:   {"state":"stable","identity":<identity>}
//   Staged:   {"state":"staged","previous":<identity>|null,"candidate":<identity>|null}
// Read back also in array form (["stable",i], ["staged",p,c], the identity's six values in
// order), with "state" anywhere among the members, and a bare identity as a Stable one.
//
// Every operation takes the data folder (local_app_data_folder()) and reports LocalSecretError.
// None takes a lock: store, settle and revert each read the file and then replace it, so callers
// must not let two of them overlap.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ledgrove/vault/local_secrets.hpp"

namespace ledgrove::vault {

inline constexpr std::string_view kLocalReadIdentityFileName = "local-read-identity.dpapi";
inline constexpr std::string_view kLocalReadIdentityPurpose = "ledgrove.local-read-identity.v1";
inline constexpr std::size_t kMaxStoredIdentityJsonBytes = 4096;
inline constexpr std::size_t kMaxLocalReadIdentityFileBytes = 8192;

inline constexpr std::uint8_t kLocalReadIdentityVersion = 1;
inline constexpr std::size_t kMaxIdentityUserIdBytes = 128;
inline constexpr std::size_t kMaxIdentityRootBytes = 8;
inline constexpr std::size_t kMaxIdentityInstallationIdBytes = 128;
inline constexpr std::string_view kRoleOwner = "owner";
inline constexpr std::string_view kRoleOperator = "operator";

// Valid when: version is 1; user_id 1-128 and root 1-8 bytes of ASCII letters, digits and "-";
// role exactly "owner" or "operator"; installation_id 1-128 bytes like user_id; generation not 0.
struct LocalReadIdentity {
  std::uint8_t version = kLocalReadIdentityVersion;
  std::string user_id;
  std::string root;
  std::string role;
  std::string installation_id;
  std::uint32_t generation = 0;

  friend bool operator==(const LocalReadIdentity&, const LocalReadIdentity&) = default;
};

// The file's content.
struct StoredIdentity {
  // No rotation in progress.
  struct Stable {
    LocalReadIdentity identity;
    friend bool operator==(const Stable&, const Stable&) = default;
  };
  // A rotation in progress: `previous` comes back on revert, `candidate` becomes current on
  // settle; an absent one means no identity remains in that outcome.
  struct Staged {
    std::optional<LocalReadIdentity> previous;
    std::optional<LocalReadIdentity> candidate;
    friend bool operator==(const Staged&, const Staged&) = default;
  };

  std::variant<Stable, Staged> state;

  friend bool operator==(const StoredIdentity&, const StoredIdentity&) = default;
};

// An identity of version 1, or InvalidContent when a rule is broken.
[[nodiscard]] LocalSecretResult<LocalReadIdentity> new_local_read_identity(std::string_view user_id,
                                                                          std::string_view root,
                                                                          std::string_view role,
                                                                          std::string_view installation_id,
                                                                          std::uint32_t generation);

// The rules in member order; the first broken one is InvalidContent.
[[nodiscard]] LocalSecretResult<void> validate_local_read_identity(const LocalReadIdentity& identity);

// The JSON text as written into the file (the identities are not checked).
[[nodiscard]] std::string write_stored_identity_json(const StoredIdentity& stored);

// Reads the JSON text of the file's plaintext (the identities are not checked here): as a
// StoredIdentity, or failing that as a bare identity taken as Stable; otherwise InvalidContent.
[[nodiscard]] LocalSecretResult<StoredIdentity> read_stored_identity_json(std::string_view text);

// The current identity: Absent without a file, InvalidContent while a rotation is staged, or
// any failure of read_stored_identity.
[[nodiscard]] LocalSecretResult<LocalReadIdentity> load_local_read_identity(const std::filesystem::path& folder);

// Stages `identity` (nothing: no identity after settling). The earlier Stable identity becomes
// `previous`; an earlier staged rotation is dropped whole and the answer is then true. An invalid
// identity fails with InvalidContent before the file is touched.
[[nodiscard]] LocalSecretResult<bool> store_local_read_identity(const std::filesystem::path& folder,
                                                                const std::optional<LocalReadIdentity>& identity);

// What the sign-in's store found in the file, beside staging its identity.
struct SignInStaging {
  bool dropped_rotation = false;   // an earlier staged rotation was there and was dropped whole
  bool replaced_lost_seal = false;  // the file's seal no longer opened and it was taken as no file
};

// The sign-in's store of its new identity, as store_local_read_identity, with one difference: a
// file whose seal fails its authentication under the master key in use (sealed under a master key
// that was removed or replaced, or under another machine identity, or changed since) is taken as
// no file and replaced, and the answer says so. Nothing could ever read that file again, and the
// sign-in replaces it whole. Every other failure to read it (a read error, a size no write makes,
// protected data that is no blob, a wrong purpose tag or bad content under a key that opens it,
// a master key that cannot be read) is returned as store_local_read_identity returns it.
[[nodiscard]] LocalSecretResult<SignInStaging> stage_sign_in_identity(const std::filesystem::path& folder,
                                                                      const LocalReadIdentity& identity);

// Completes a staged rotation: the candidate is written as Stable, or the file removed when
// there is none. No file or a Stable one is WriteFailed, the file untouched.
[[nodiscard]] LocalSecretResult<void> settle_local_read_identity(const std::filesystem::path& folder);

// Undoes a staged rotation: the same with `previous` in place of `candidate`.
[[nodiscard]] LocalSecretResult<void> revert_local_read_identity(const std::filesystem::path& folder);

// The checked content of the file, or nothing when there is no file. Size outside 1-8192 bytes
// is ReadFailed; a failed unprotect or a wrong purpose tag ProtectionFailed; bad JSON or a
// broken identity rule InvalidContent.
[[nodiscard]] LocalSecretResult<std::optional<StoredIdentity>> read_stored_identity(
    const std::filesystem::path& folder);

// Validates the identity and writes it as Stable.
[[nodiscard]] LocalSecretResult<void> write_stable_identity(const std::filesystem::path& folder,
                                                            const LocalReadIdentity& identity);

// Writes the content as it is, without checking its identities: InvalidContent when its JSON is
// longer than 4096 bytes, ProtectionFailed, NotPlain when the file's name is held by anything but
// a regular file, WriteFailed; a failed write leaves the earlier file unchanged.
[[nodiscard]] LocalSecretResult<void> write_local_read_identity(const std::filesystem::path& folder,
                                                                const StoredIdentity& stored);

// Removes the file; success also when there is none.
[[nodiscard]] LocalSecretResult<void> delete_local_read_identity(const std::filesystem::path& folder);

}  // namespace ledgrove::vault
