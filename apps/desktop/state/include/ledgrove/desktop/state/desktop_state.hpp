#pragma once
// DesktopState: the desktop program's one per-user state, shared by reference by every command,
// background task, run hook and the local API. Each part sits behind its own Guarded lock (the
// lock order is written beside Guarded); a part whose holder left by an exception is poisoned
// for good and every later operation on it answers that part's code:
//
//   part                               poisoned answer
//   gate                               the operation's own unavailable code (SESSION_UNAVAILABLE,
//                                      LOGIN_UNAVAILABLE, LOCAL_API_UNAVAILABLE,
//                                      LOCAL_READ_IDENTITY_UNAVAILABLE)
//   session, session token             SESSION_UNAVAILABLE
//   sign-in epoch                      SESSION_UNAVAILABLE; LOGIN_UNAVAILABLE at a sign-in's
//                                      start; SESSION_LOGIN_STALE at a sign-in's epoch test
//   sign-in flag                       LOGIN_UNAVAILABLE (releasing an attempt ignores it)
//   identity, identity block           LOCAL_READ_IDENTITY_UNAVAILABLE
//   local API slot                     LOCAL_API_UNAVAILABLE
//   inputs, run inputs, the source     INPUT_STORE_UNAVAILABLE; SESSION_UNAVAILABLE inside the
//     selection, the three backup      user-bound reset
//     and restore slots
//   preflight cache                    PREFLIGHT_CACHE_UNAVAILABLE; SESSION_UNAVAILABLE in the reset;
//                                      nothing when a released handle's entry is dropped
//   export destinations                EXPORT_DESTINATION_UNAVAILABLE
//   token registry, hook slot          nothing: the operation is skipped silently
//
// Nothing is read from disk at construction; the session secret and the local-read identity
// reach the disk only through the DesktopSecretStore.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ledgrove/desktop/core/guarded.hpp"
#include "ledgrove/desktop/state/api_tokens.hpp"
#include "ledgrove/desktop/state/codes.hpp"
#include "ledgrove/desktop/state/input_files.hpp"
#include "ledgrove/desktop/state/local_api_server.hpp"
#include "ledgrove/desktop/state/secret_store.hpp"
#include "ledgrove/desktop/state/session.hpp"
#include "ledgrove/desktop/wire/command_results.hpp"
#include "ledgrove/desktop/wire/service_replies.hpp"
#include "ledgrove/engine/import/import.hpp"
#include "ledgrove/platform/files.hpp"

namespace ledgrove::desktop {

inline constexpr std::size_t kMaxInputHandles = 256;

// A source a preflight found ready, read back by run preparation.
struct CachedSource {
  std::string detected_format;
  std::string display_name;
  engine::ImportOutcome outcome;
  std::string source_cache_key;  // 64 lowercase hexadecimal digits
};

// Export folders granted to the local API, by destination handle: each folder is kept open, and
// export files are created relative to it, never through a path.
using ExportDestinationMap = std::map<std::string, platform::File, std::less<>>;
using ExportDestinations = Guarded<ExportDestinationMap>;

struct LocalApiSlot {
  std::string root;
  std::string token_id;
  std::vector<LocalApiScope> scopes;
  LocalApiServerHandle server;
};

// The three dialogs that each keep one picked path.
enum class BackupSlot : std::uint8_t { BackupSource = 0, BackupDestination = 1, RestoreDestination = 2 };

struct RegisteredInput {
  std::string handle;
  std::string display_name;
  friend bool operator==(const RegisteredInput&, const RegisteredInput&) = default;
};

struct ActivitySession {
  SessionWithToken session;
  std::uint64_t epoch = 0;
};

struct ReviewIdentity {
  LocalReadIdentity identity;
  std::string user_id;
};

class DesktopState;

// A running sign-in: which state it belongs to and the sign-in epoch read when it began. Releasing
// it (explicitly or when it goes) lets the next sign-in begin.
class LoginAttempt {
 public:
  LoginAttempt(LoginAttempt&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), epoch_(other.epoch_) {}
  LoginAttempt& operator=(LoginAttempt&&) = delete;
  LoginAttempt(const LoginAttempt&) = delete;
  LoginAttempt& operator=(const LoginAttempt&) = delete;
  ~LoginAttempt() { release(); }

  [[nodiscard]] std::uint64_t epoch() const noexcept { return epoch_; }
  [[nodiscard]] const DesktopState* state() const noexcept { return state_; }
  void release() noexcept;

 private:
  friend class DesktopState;
  LoginAttempt(DesktopState* state, std::uint64_t epoch) noexcept : state_(state), epoch_(epoch) {}
  DesktopState* state_;
  std::uint64_t epoch_;
};

// What the control service's session lookup gave: its reply, or its code text.
using SessionLookupAnswer = std::expected<wire::SessionResponse, std::string>;
inline constexpr std::string_view kSessionLookupRejected = "SESSION_LOOKUP_REJECTED";

struct DesktopStateOptions {
  std::unique_ptr<DesktopSecretStore> secrets;  // none: the per-user files (make_user_secret_store)
  WallClock clock;                              // none: the system clock
};

class DesktopState {
 public:
  // Resolves the per-user folders (a failure only makes the secret store's halves unavailable)
  // and starts signed out, with no identity cached, no inputs and no local API. Never fails.
  DesktopState();
  explicit DesktopState(DesktopStateOptions options);
  DesktopState(const DesktopState&) = delete;
  DesktopState& operator=(const DesktopState&) = delete;
  ~DesktopState();

  // --- the shared maps and the hook ------------------------------------------------------------

  [[nodiscard]] const std::shared_ptr<ApiTokenRegistry>& api_tokens() const noexcept { return api_tokens_; }
  [[nodiscard]] const std::shared_ptr<ExportDestinations>& export_destinations() const noexcept {
    return export_destinations_;
  }
  // Replaces (and releases) the hook the user-bound reset calls last; a poisoned slot drops it.
  void set_prepare_cache_hook(std::function<void()> hook);
  // Calls the hook, if any, with no lock of this state held by this step.
  void invoke_prepare_cache_hook();

  // --- preflight cache ---------------------------------------------------------------------------
  // A handle's entry goes with the handle: every path that takes a handle out of the input store
  // drops its entry, and an entry cached for a handle already gone is dropped at once.

  [[nodiscard]] StateResult<void> cache_preflight_source(std::string handle, CachedSource source);
  [[nodiscard]] StateResult<std::optional<CachedSource>> cached_preflight_source(std::string_view handle);
  [[nodiscard]] StateResult<void> remove_cached_preflight_source(std::string_view handle);

  // --- input store -------------------------------------------------------------------------------

  // One new handle per path, in order, or INPUT_NAME_INVALID (a path without a display name),
  // INPUT_STORE_UNAVAILABLE, INPUT_STORE_FULL, RANDOM_UNAVAILABLE; nothing is registered on a
  // failure. INPUT_STORE_FULL when the new paths would take the store over 256 entries: nothing
  // already stored is released to make room.
  [[nodiscard]] StateResult<std::vector<RegisteredInput>> register_inputs(
      std::span<const std::filesystem::path> paths);
  // A copy of the path; the entry stays.
  [[nodiscard]] StateResult<std::filesystem::path> resolve_input_handle(std::string_view handle);
  // The display name and the whole file (at most 16 MiB), read with no lock held; the entry stays.
  [[nodiscard]] StateResult<OpenedInput> open_input(std::string_view handle);
  [[nodiscard]] StateResult<std::size_t> input_count();
  // Records (or replaces) the handles a prepared run was built from; a poisoned map skips it.
  void bind_run_inputs(std::string run_id, std::vector<std::string> handles);
  // Drops the run's entry and releases its handles that no other run lists, with their preflight
  // cache entries.
  [[nodiscard]] StateResult<void> release_run_inputs(std::string_view run_id);
  // For tests and diagnostics: the handles bound to the run, none when it has no binding.
  [[nodiscard]] StateResult<std::vector<std::string>> run_input_handles(std::string_view run_id);
  // Releases one handle its caller registered and could not hand on (a pick whose dialog slot
  // could not take it), so that no entry is left that nothing names. Absent: nothing happens.
  [[nodiscard]] StateResult<void> release_input(std::string_view handle);

  // --- session reads -----------------------------------------------------------------------------

  [[nodiscard]] StateResult<SessionWithToken> current_session();
  [[nodiscard]] StateResult<std::optional<DesktopSession>> session_if_valid();
  [[nodiscard]] StateResult<std::uint64_t> session_for_root(std::string_view root);
  [[nodiscard]] StateResult<ActivitySession> session_for_activity();
  [[nodiscard]] StateResult<SessionSnapshot> session_snapshot();
  [[nodiscard]] StateResult<void> activity_session(std::string_view root, std::uint64_t epoch);
  // The checks of activity_session, then `body` with the session gate still held, so that no
  // sign-in or logout comes between the checks and the body (the local API's run creation). The
  // body runs only when the checks pass and may take Alone locks one at a time.
  [[nodiscard]] StateResult<void> under_activity_session(std::string_view root, std::uint64_t epoch,
                                                         const std::function<void()>& body);
  [[nodiscard]] StateResult<LocalReadIdentity> local_read_identity();
  [[nodiscard]] StateResult<ReviewIdentity> review_identity();
  // local_read_identity, then `read` with the identity, the session gate held across both (a
  // poisoned gate: LOCAL_READ_IDENTITY_UNAVAILABLE, and `read` never runs). For reads that must
  // not see a sign-out or another user's adoption halfway, such as a whole-run export.
  [[nodiscard]] StateResult<void> with_local_read_identity(
      const std::function<void(const LocalReadIdentity&)>& read);

  // --- sign-in attempts --------------------------------------------------------------------------

  [[nodiscard]] StateResult<LoginAttempt> login_in_progress_flag();
  void release_login_attempt(LoginAttempt& attempt) noexcept { attempt.release(); }
  // Clears the session when it is still the one `rejected` describes (after a 401 or 403).
  [[nodiscard]] StateResult<void> clear_session_if_current(const SessionWithToken& rejected);

  // --- session persistence, adoption and logout ------------------------------------------------

  [[nodiscard]] StateResult<void> store_session(const LoginAttempt& attempt, DesktopSession record,
                                                BearerToken token);
  // A session record, none (signed out), or a code text; releases the attempt.
  [[nodiscard]] std::expected<std::optional<DesktopSession>, std::string> apply_session_lookup(
      LoginAttempt attempt, BearerToken token, const SessionLookupAnswer& answer);
  [[nodiscard]] StateResult<void> forget_stored_session(std::uint64_t epoch);
  // The bearer token kept in the protected session file by the last sign-in (none: no file), read
  // under the session gate; SESSION_UNAVAILABLE for a poisoned gate, else the store's codes.
  [[nodiscard]] StateResult<std::optional<BearerToken>> stored_session_token();
  [[nodiscard]] StateResult<void> persist_session(DesktopSession record, BearerToken token,
                                                  std::optional<std::uint64_t> expected_epoch);
  // Logout.
  [[nodiscard]] StateResult<void> clear_session_state();

  // --- local API slot ----------------------------------------------------------------------------

  [[nodiscard]] StateResult<wire::LocalApiStatus> local_api_status();
  [[nodiscard]] StateResult<void> enable_local_api_state(LocalApiServerHandle server, std::string token_id,
                                                         const DesktopSession& record,
                                                         std::vector<LocalApiScope> scopes);
  [[nodiscard]] StateResult<void> disable_local_api_state();
  [[nodiscard]] StateResult<void> revoke_local_api_token_state(std::string_view token_id);
  [[nodiscard]] StateResult<void> clear_export_destinations();

  // --- backup and restore slots -----------------------------------------------------------------

  // Keeps `handle` (registered by the dialog) in the slot; the slot's earlier handle leaves the
  // input store.
  [[nodiscard]] StateResult<void> register_backup_path(BackupSlot slot, std::string handle);
  // Consumes the handle `slot` holds and answers its path. Only that slot's handle is accepted:
  // any other handle (a source file's among them) is INPUT_HANDLE_UNKNOWN and nothing changes.
  [[nodiscard]] StateResult<std::filesystem::path> resolve_backup_handle(BackupSlot slot, std::string_view handle);

 private:
  friend class LoginAttempt;
  friend struct DesktopStateTestAccess;

  struct Inputs {
    std::map<std::string, std::filesystem::path, std::less<>> entries;
  };
  using RunInputs = std::map<std::string, std::vector<std::string>, std::less<>>;
  using PreflightCache = std::map<std::string, CachedSource, std::less<>>;
  // The session part also remembers who the state was last adopted for, even after the session
  // itself is cleared by an expiry or a rejected token, so the next adoption by someone else
  // still empties what the earlier user left.
  struct SessionPart {
    std::optional<DesktopSession> session;
    std::optional<std::pair<std::string, std::string>> adopted_for;  // {user id, root}
  };

  [[nodiscard]] Instant now() const;
  [[nodiscard]] bool is_valid(const DesktopSession& session, const std::optional<BearerToken>& token) const;
  [[nodiscard]] StateResult<SessionWithToken> token_read();  // inside the gate
  [[nodiscard]] StateResult<std::optional<DesktopSession>> valid_session_record();  // inside the gate
  [[nodiscard]] StateResult<LocalReadIdentity> identity_read();  // inside the gate
  [[nodiscard]] StateResult<void> adopt_session(DesktopSession record, BearerToken token,
                                                LocalReadIdentity identity);
  [[nodiscard]] StateResult<void> user_bound_reset();  // inside the gate
  [[nodiscard]] StateResult<void> stop_local_api();    // inside the gate
  [[nodiscard]] StateResult<void> finish_stop(LocalApiSlot slot);
  void end_local_api_of_cleared_session();  // inside the gate
  [[nodiscard]] Guarded<std::optional<std::string>>& backup_slot(BackupSlot slot) noexcept;
  void release_login_flag() noexcept;
  // Drops the preflight cache entries of handles that have left the input store; taken with no
  // other lock of this state held.
  void forget_cached_sources(std::span<const std::string> handles);

  std::shared_ptr<ApiTokenRegistry> api_tokens_;
  std::shared_ptr<ExportDestinations> export_destinations_;
  std::unique_ptr<DesktopSecretStore> secrets_;
  WallClock clock_;

  Guarded<std::monostate> gate_{LockRank::Gate};
  Guarded<std::uint64_t> sign_in_epoch_{LockRank::SignInEpoch, std::uint64_t{0}};
  Guarded<bool> login_in_progress_{LockRank::LoginInProgress, false};
  Guarded<SessionPart> session_{LockRank::Session};
  Guarded<std::optional<BearerToken>> session_token_{LockRank::SessionToken};
  Guarded<bool> identity_blocked_{LockRank::IdentityBlocked, false};
  Guarded<std::optional<LocalReadIdentity>> identity_{LockRank::Identity};
  Guarded<std::optional<LocalApiSlot>> local_api_{LockRank::LocalApi};
  Guarded<Inputs> inputs_{LockRank::Alone};
  Guarded<std::optional<std::string>> backup_source_handle_{LockRank::Alone};
  Guarded<std::optional<std::string>> backup_destination_handle_{LockRank::Alone};
  Guarded<std::optional<std::string>> restore_destination_handle_{LockRank::Alone};
  Guarded<PreflightCache> preflight_cache_{LockRank::Alone};
  Guarded<RunInputs> run_inputs_{LockRank::Alone};
  Guarded<std::shared_ptr<std::function<void()>>> prepare_cache_hook_{LockRank::Alone};
};

}  // namespace ledgrove::desktop
