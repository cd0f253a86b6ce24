/*
 * Holds the signed-in session, its token, the local-read identity, the picked inputs and the slot
 * of the running local API, each behind its own lock. Session and identity operations run one at a
 * time under the gate, which internal helpers such as token_read expect to be held already. A
 * sign-in takes the current epoch with its flag; persist_session compares that epoch, stages the
 * identity, writes the token, ends the staging and raises the epoch before the session is adopted
 * in memory. Logout raises the epoch first, then empties the memory and changes the files, so a
 * sign-in begun earlier is refused. A session found expired is dropped by the read that meets it,
 * along with its local API.
 */
#include "ledgrove/desktop/state/desktop_state.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/desktop/state/random_text.hpp"

namespace ledgrove::desktop {
namespace {

// Locks a part, turning a poisoned lock into the code the caller answers for it.
template <class T>
StateResult<typename Guarded<T>::Access> take(Guarded<T>& part, StateCode poisoned) {
  auto access = part.lock();
  if (!access) return std::unexpected(poisoned);
  // The lock travels with the access: the caller holds the part for as long as the returned value
  // lives, which is why so many callers give it a block of its own.
  return std::move(*access);
}

// The token is duplicated through its explicit copy, so the stored one stays in place and the
// caller's copy zeroes itself separately.
SessionWithToken with_token(const DesktopSession& session, const BearerToken& token) {
  return SessionWithToken{
      .token = token.copy(),
      .root = session.root,
      .installation_id = session.installation_id,
      .expires_at = session.expires_at,
      .generation = session.generation,
  };
}

}  // namespace

void LoginAttempt::release() noexcept {
  // The pointer is emptied before the flag is lowered, so a second release of the same attempt
  // does nothing and cannot lower a flag that a later attempt has raised.
  if (DesktopState* state = std::exchange(state_, nullptr)) state->release_login_flag();
}

DesktopState::DesktopState() : DesktopState(DesktopStateOptions{}) {}

// An option left empty gets the real implementation. A supplied store also keeps
// make_user_secret_store from running, so the user's folders are not resolved in that case.
DesktopState::DesktopState(DesktopStateOptions options)
    : api_tokens_(std::make_shared<ApiTokenRegistry>()),
      export_destinations_(std::make_shared<ExportDestinations>(LockRank::Alone)),
      secrets_(options.secrets ? std::move(options.secrets) : make_user_secret_store()),
      clock_(options.clock ? std::move(options.clock) : WallClock([] { return std::chrono::system_clock::now(); })) {}

DesktopState::~DesktopState() = default;

Instant DesktopState::now() const { return clock_(); }

// Expiry is exclusive: a session expiring at 12:00:00.000 is still valid at 11:59:59.999 and no
// longer at 12:00:00.000. The token's shape is not judged here; callers that need it test it in
// addition.
bool DesktopState::is_valid(const DesktopSession& session, const std::optional<BearerToken>& token) const {
  return token.has_value() && now() < session.expires_at && !session.installation_id.empty() &&
         session.generation != 0;
}

// --- hook and preflight cache ----------------------------------------------------------------------

void DesktopState::set_prepare_cache_hook(std::function<void()> hook) {
  auto replacement = std::make_shared<std::function<void()>>(std::move(hook));
  auto slot = prepare_cache_hook_.lock();
  if (!slot) return;  // the new hook is released with `replacement`
  // Destroying the earlier hook can run the destructors of whatever it captured. Swapping the
  // pointers and unlocking first keeps that foreign code outside the lock.
  std::swap(**slot, replacement);
  slot->release();
  // The earlier hook is released here, with no lock held.
}

void DesktopState::invoke_prepare_cache_hook() {
  std::shared_ptr<std::function<void()>> hook;
  {
    auto slot = prepare_cache_hook_.lock();
    if (!slot) return;
    // The shared pointer keeps this hook alive even if another thread replaces it during the call,
    // and calling it unlocked lets the hook install a new one itself.
    hook = **slot;
  }
  // Both tests are needed: the pointer may be null, and calling an empty std::function throws.
  if (hook && *hook) (*hook)();
}

StateResult<void> DesktopState::cache_preflight_source(std::string handle, CachedSource source) {
  {
    LEDGROVE_TRY_ASSIGN(auto cache, take(preflight_cache_, StateCode::PreflightCacheUnavailable));
    // The handle is copied as the key, not moved, because the check against the store below still
    // needs it.
    cache->insert_or_assign(handle, std::move(source));
  }
  // A detection can end after its handle left the store (a run's release, a consumption, a
  // reset). A release drops the cache's entries after the handle is out of the store, and this
  // looks at the store after inserting: whichever comes second drops the entry, so none is kept
  // for a handle that nothing resolves again. A poisoned store resolves nothing either way.
  bool released = false;
  {
    auto inputs = inputs_.lock();
    released = inputs && !(*inputs)->entries.contains(handle);
  }
  if (released) forget_cached_sources(std::span(&handle, 1));
  return {};
}

StateResult<std::optional<CachedSource>> DesktopState::cached_preflight_source(std::string_view handle) {
  LEDGROVE_TRY_ASSIGN(auto cache, take(preflight_cache_, StateCode::PreflightCacheUnavailable));
  const auto it = cache->find(handle);
  // A handle without a cached source is a success with an empty answer; an error here means the
  // cache itself is unavailable.
  if (it == cache->end()) return std::optional<CachedSource>();
  return std::optional<CachedSource>(it->second);
}

StateResult<void> DesktopState::remove_cached_preflight_source(std::string_view handle) {
  LEDGROVE_TRY_ASSIGN(auto cache, take(preflight_cache_, StateCode::PreflightCacheUnavailable));
  if (const auto it = cache->find(handle); it != cache->end()) cache->erase(it);
  return {};
}

void DesktopState::forget_cached_sources(std::span<const std::string> handles) {
  if (handles.empty()) return;
  auto cache = preflight_cache_.lock();
  if (!cache) return;  // a poisoned cache is never read again
  for (const auto& handle : handles) (*cache)->erase(handle);
}

// --- input store ---------------------------------------------------------------------------------

Guarded<std::optional<std::string>>& DesktopState::backup_slot(BackupSlot slot) noexcept {
  switch (slot) {
    case BackupSlot::BackupSource: return backup_source_handle_;
    case BackupSlot::BackupDestination: return backup_destination_handle_;
    case BackupSlot::RestoreDestination: break;
  }
  // The restore slot is also the answer for a value outside the enumeration, so a reference comes
  // back on every path.
  return restore_destination_handle_;
}

// Names and handles are prepared for the whole pick before the store is locked, so one bad path or
// a failing generator registers nothing. The answers keep the order of the paths.
StateResult<std::vector<RegisteredInput>> DesktopState::register_inputs(std::span<const std::filesystem::path> paths) {
  std::vector<RegisteredInput> registered;
  registered.reserve(paths.size());
  for (const auto& path : paths) {
    auto name = display_name_of(path);
    if (!name) return std::unexpected(StateCode::InputNameInvalid);
    LEDGROVE_TRY_ASSIGN(auto handle, draw_input_handle());
    registered.push_back(RegisteredInput{.handle = std::move(handle), .display_name = std::move(*name)});
  }
  // A full store refuses the pick and releases nothing: every handle stored was handed to the
  // page or to a run, and one that stopped resolving would fail a later step the user already set up.
  LEDGROVE_TRY_ASSIGN(auto inputs, take(inputs_, StateCode::InputStoreUnavailable));
  // The pick is taken whole or not at all, and filling the store exactly is allowed: with two
  // places left, two paths fit and three are refused together.
  if (inputs->entries.size() + paths.size() > kMaxInputHandles) return std::unexpected(StateCode::InputStoreFull);
  for (std::size_t i = 0; i < paths.size(); ++i) inputs->entries.insert_or_assign(registered[i].handle, paths[i]);
  return registered;
}

StateResult<std::filesystem::path> DesktopState::resolve_input_handle(std::string_view handle) {
  LEDGROVE_TRY_ASSIGN(auto inputs, take(inputs_, StateCode::InputStoreUnavailable));
  const auto it = inputs->entries.find(handle);
  if (it == inputs->entries.end()) return std::unexpected(StateCode::InputHandleUnknown);
  // The path is copied out, so the caller can use it after the lock is gone and even after the
  // handle has been released.
  return it->second;
}

StateResult<OpenedInput> DesktopState::open_input(std::string_view handle) {
  LEDGROVE_TRY_ASSIGN(const std::filesystem::path path, resolve_input_handle(handle));
  // No lock from here on: two opens read in parallel.
  auto name = display_name_of(path);
  if (!name) return std::unexpected(StateCode::InputNameInvalid);
  LEDGROVE_TRY_ASSIGN(std::string bytes, read_input_file(path));
  return OpenedInput{.display_name = std::move(*name), .bytes = std::move(bytes)};
}

StateResult<std::size_t> DesktopState::input_count() {
  LEDGROVE_TRY_ASSIGN(auto inputs, take(inputs_, StateCode::InputStoreUnavailable));
  return inputs->entries.size();
}

// Binding a run again replaces its earlier list instead of adding to it; release_run_inputs
// compares the lists to notice such a change.
void DesktopState::bind_run_inputs(std::string run_id, std::vector<std::string> handles) {
  auto runs = run_inputs_.lock();
  if (!runs) return;
  (*runs)->insert_or_assign(std::move(run_id), std::move(handles));
}

StateResult<void> DesktopState::release_run_inputs(std::string_view run_id) {
  // The run keeps its place in the list until its handles have left the store: a second release
  // at the same time (the run's thread at its end and the window reading "completed") finds it
  // still listed and gives the same handles back itself, so neither returns before they are gone.
  std::vector<std::string> listed;
  std::vector<std::string> released;
  {
    LEDGROVE_TRY_ASSIGN(auto runs, take(run_inputs_, StateCode::InputStoreUnavailable));
    const auto it = runs->find(run_id);
    // An unknown run, or one whose release has already finished, counts as released.
    if (it == runs->end()) return {};
    listed = it->second;
    std::set<std::string, std::less<>> still_listed;
    for (const auto& [other, handles] : *runs) {
      // Handles that another run also lists must stay resolvable. If run A lists h1 and h2 and run
      // B lists h2, releasing A frees h1 alone, and releasing B afterwards frees h2.
      if (other != run_id) still_listed.insert(handles.begin(), handles.end());
    }
    for (const auto& handle : listed) {
      if (!still_listed.contains(handle)) released.push_back(handle);
    }
  }
  if (!released.empty()) {
    LEDGROVE_TRY_ASSIGN(auto inputs, take(inputs_, StateCode::InputStoreUnavailable));
    // Erasing by key ignores a handle that is already gone, which is what lets two releases of the
    // same run overlap.
    for (const auto& handle : released) inputs->entries.erase(handle);
  }
  {
    LEDGROVE_TRY_ASSIGN(auto runs, take(run_inputs_, StateCode::InputStoreUnavailable));
    // A prepare that reused the run meanwhile bound it again: that binding stays.
    if (const auto it = runs->find(run_id); it != runs->end() && it->second == listed) runs->erase(it);
  }
  // This has to follow the erase from the store. In the opposite order, a detection could insert
  // its source after the cache was cleaned, still see the handle in the store and leave the entry
  // behind.
  forget_cached_sources(released);
  return {};
}

StateResult<std::vector<std::string>> DesktopState::run_input_handles(std::string_view run_id) {
  LEDGROVE_TRY_ASSIGN(auto runs, take(run_inputs_, StateCode::InputStoreUnavailable));
  const auto it = runs->find(run_id);
  // A run that was not bound gets the same empty list as a run bound without inputs.
  if (it == runs->end()) return std::vector<std::string>();
  return it->second;
}

StateResult<void> DesktopState::release_input(std::string_view handle) {
  {
    LEDGROVE_TRY_ASSIGN(auto inputs, take(inputs_, StateCode::InputStoreUnavailable));
    const auto it = inputs->entries.find(handle);
    // Releasing an unknown handle succeeds, so callers may release twice.
    if (it == inputs->entries.end()) return {};
    inputs->entries.erase(it);
  }
  const std::string released(handle);
  forget_cached_sources(std::span(&released, 1));
  return {};
}

// --- session reads ---------------------------------------------------------------------------------

StateResult<SessionWithToken> DesktopState::token_read() {
  {
    // The caller holds the gate. The session is locked before its token, the order used wherever
    // both are held together; reversing it in one place could deadlock two threads.
    LEDGROVE_TRY_ASSIGN(auto session, take(session_, StateCode::SessionUnavailable));
    LEDGROVE_TRY_ASSIGN(auto token, take(session_token_, StateCode::SessionUnavailable));
    if (!session->session) return std::unexpected(StateCode::SessionRequired);  // a token alone stays
    // The order of the tests matters: is_valid establishes that a token is present before its text
    // is read.
    if (is_valid(*session->session, *token) && check_token_shape((*token)->text())) {
      return with_token(*session->session, **token);
    }
    // What cannot be used is dropped at once, so later reads find no session. The note of whom the
    // state was adopted for stays, because adopt_session needs it to recognise a change of user.
    session->session.reset();
    token->reset();
  }
  end_local_api_of_cleared_session();
  return std::unexpected(StateCode::SessionRequired);
}

StateResult<std::optional<DesktopSession>> DesktopState::valid_session_record() {
  {
    LEDGROVE_TRY_ASSIGN(auto session, take(session_, StateCode::SessionUnavailable));
    LEDGROVE_TRY_ASSIGN(auto token, take(session_token_, StateCode::SessionUnavailable));
    // Unlike token_read, this treats a missing session as a normal empty answer. It hands out no
    // token and does not test the token's shape.
    if (!session->session) return std::optional<DesktopSession>();
    if (*token && is_valid(*session->session, *token)) return session->session;
    session->session.reset();  // a session without its token is dropped as well
    token->reset();
  }
  end_local_api_of_cleared_session();
  return std::optional<DesktopSession>();
}

void DesktopState::end_local_api_of_cleared_session() {
  // The local API acts for the session that enabled it: once that session is gone (expired, or
  // refused by the service), its listener must not go on serving the token. Inside the gate,
  // with no other lock of this state held.
  (void)stop_local_api();
  // Stopping the server withdraws just the token in its slot. Emptying the registry also removes
  // tokens that were issued but do not belong to a running server.
  clear_api_tokens(*api_tokens_);
}

StateResult<SessionWithToken> DesktopState::current_session() {
  LEDGROVE_TRY_ASSIGN(auto gate, take(gate_, StateCode::SessionUnavailable));
  return token_read();
}

StateResult<std::optional<DesktopSession>> DesktopState::session_if_valid() {
  LEDGROVE_TRY_ASSIGN(auto gate, take(gate_, StateCode::SessionUnavailable));
  return valid_session_record();
}

StateResult<std::uint64_t> DesktopState::session_for_root(std::string_view root) {
  LEDGROVE_TRY_ASSIGN(auto gate, take(gate_, StateCode::SessionUnavailable));
  LEDGROVE_TRY_ASSIGN(const SessionWithToken session, token_read());
  LEDGROVE_TRY_ASSIGN(auto epoch, take(sign_in_epoch_, StateCode::SessionUnavailable));
  if (session.root != root) return std::unexpected(StateCode::LocalReadRootMismatch);
  // The caller keeps this number and presents it later to activity_session or
  // under_activity_session, which refuse it once a sign-in or logout has raised the epoch.
  return *epoch;
}

StateResult<ActivitySession> DesktopState::session_for_activity() {
  LEDGROVE_TRY_ASSIGN(auto gate, take(gate_, StateCode::SessionUnavailable));
  LEDGROVE_TRY_ASSIGN(SessionWithToken session, token_read());
  LEDGROVE_TRY_ASSIGN(auto epoch, take(sign_in_epoch_, StateCode::SessionUnavailable));
  return ActivitySession{.session = std::move(session), .epoch = *epoch};
}

StateResult<SessionSnapshot> DesktopState::session_snapshot() {
  LEDGROVE_TRY_ASSIGN(auto gate, take(gate_, StateCode::SessionUnavailable));
  LEDGROVE_TRY_ASSIGN(SessionWithToken session, token_read());
  // The epoch is copied out so that its lock is gone before the session is locked again below. The
  // gate, held throughout, is what makes token, epoch and record belong together.
  std::uint64_t epoch_value = 0;
  {
    LEDGROVE_TRY_ASSIGN(auto epoch, take(sign_in_epoch_, StateCode::SessionUnavailable));
    epoch_value = *epoch;
  }
  LEDGROVE_TRY_ASSIGN(auto record, take(session_, StateCode::SessionUnavailable));
  // The gate is held since the token read, so the session it found is still there.
  if (!record->session) return std::unexpected(StateCode::SessionRequired);
  return SessionSnapshot{.session = std::move(session), .epoch = epoch_value, .record = *record->session};
}

StateResult<void> DesktopState::activity_session(std::string_view root, std::uint64_t epoch) {
  LEDGROVE_TRY_ASSIGN(auto gate, take(gate_, StateCode::SessionUnavailable));
  {
    LEDGROVE_TRY_ASSIGN(auto current, take(sign_in_epoch_, StateCode::SessionUnavailable));
    // The epoch is tested before the root, so a new sign-in ends the activity even for the same
    // user and root: work begun at epoch 4 is refused once the counter stands at 5.
    if (*current != epoch) return std::unexpected(StateCode::SessionRequired);
  }
  LEDGROVE_TRY_ASSIGN(const SessionWithToken session, token_read());
  if (session.root != root) return std::unexpected(StateCode::LocalReadRootMismatch);
  return {};
}

StateResult<void> DesktopState::under_activity_session(std::string_view root, std::uint64_t epoch,
                                                       const std::function<void()>& body) {
  LEDGROVE_TRY_ASSIGN(auto gate, take(gate_, StateCode::SessionUnavailable));
  {
    LEDGROVE_TRY_ASSIGN(auto current, take(sign_in_epoch_, StateCode::SessionUnavailable));
    if (*current != epoch) return std::unexpected(StateCode::SessionRequired);
  }
  LEDGROVE_TRY_ASSIGN(const SessionWithToken session, token_read());
  if (session.root != root) return std::unexpected(StateCode::LocalReadRootMismatch);
  // The body runs with the gate held, so no sign-in or logout can slip in between the checks and
  // its end. It must therefore be short and must not call methods that take the gate themselves.
  body();
  return {};
}

StateResult<LocalReadIdentity> DesktopState::identity_read() {
  {
    // The block is looked at before the cache and the file, so during an unfinished change or
    // after a logout neither can supply an identity.
    LEDGROVE_TRY_ASSIGN(auto blocked, take(identity_blocked_, StateCode::LocalReadIdentityUnavailable));
    if (*blocked) return std::unexpected(StateCode::LocalReadIdentityRequired);
  }
  {
    LEDGROVE_TRY_ASSIGN(auto cached, take(identity_, StateCode::LocalReadIdentityUnavailable));
    if (*cached) return **cached;
  }
  // The file is read with neither part locked; the gate held by the caller keeps the identity from
  // changing before the result is cached.
  LEDGROVE_TRY_ASSIGN(std::optional<LocalReadIdentity> stored, secrets_->read_local_read_identity());
  // The absence of a file is not cached, so the next call looks at the file again.
  if (!stored) return std::unexpected(StateCode::LocalReadIdentityRequired);
  LEDGROVE_TRY_ASSIGN(auto cached, take(identity_, StateCode::LocalReadIdentityUnavailable));
  *cached = *stored;
  return std::move(*stored);
}

StateResult<LocalReadIdentity> DesktopState::local_read_identity() {
  LEDGROVE_TRY_ASSIGN(auto gate, take(gate_, StateCode::LocalReadIdentityUnavailable));
  return identity_read();
}

StateResult<void> DesktopState::with_local_read_identity(
    const std::function<void(const LocalReadIdentity&)>& read) {
  LEDGROVE_TRY_ASSIGN(auto gate, take(gate_, StateCode::LocalReadIdentityUnavailable));
  LEDGROVE_TRY_ASSIGN(const LocalReadIdentity identity, identity_read());
  // The callback gets a local copy but runs under the gate, so the identity stays current for its
  // whole duration. As with under_activity_session, it must not call gated methods.
  read(identity);
  return {};
}

StateResult<ReviewIdentity> DesktopState::review_identity() {
  LEDGROVE_TRY_ASSIGN(auto gate, take(gate_, StateCode::SessionUnavailable));
  // The identity is read before the session, so when both are missing the caller hears about the
  // identity.
  LEDGROVE_TRY_ASSIGN(LocalReadIdentity identity, identity_read());
  LEDGROVE_TRY_ASSIGN(const std::optional<DesktopSession> session, valid_session_record());
  if (!session) return std::unexpected(StateCode::SessionRequired);
  // The stored identity has to describe this very session in all four fields. An identity of
  // generation 3 beside a session of generation 4 is stale even for the same user and root.
  if (session->user_id != identity.user_id || session->root != identity.root ||
      session->installation_id != identity.installation_id || session->generation != identity.generation) {
    return std::unexpected(StateCode::SessionLoginStale);
  }
  return ReviewIdentity{.identity = std::move(identity), .user_id = session->user_id};
}

// --- sign-in attempts ------------------------------------------------------------------------------

StateResult<LoginAttempt> DesktopState::login_in_progress_flag() {
  LEDGROVE_TRY_ASSIGN(auto gate, take(gate_, StateCode::LoginUnavailable));
  std::uint64_t epoch_value = 0;
  {
    LEDGROVE_TRY_ASSIGN(auto epoch, take(sign_in_epoch_, StateCode::LoginUnavailable));
    // The epoch at the start travels with the attempt; persist_session compares it later, so a
    // logout or another sign-in finished meanwhile makes this attempt stale.
    epoch_value = *epoch;
  }
  LEDGROVE_TRY_ASSIGN(auto flag, take(login_in_progress_, StateCode::LoginUnavailable));
  // One attempt runs at a time. The flag stays raised until the attempt is released, so the
  // returned object has to live as long as the sign-in does.
  if (*flag) return std::unexpected(StateCode::LoginInProgress);
  *flag = true;
  return LoginAttempt(this, epoch_value);
}

void DesktopState::release_login_flag() noexcept {
  // The flag is locked without the gate, so an attempt can end while another thread is inside a
  // gated operation.
  auto flag = login_in_progress_.lock();
  if (flag) **flag = false;
}

StateResult<void> DesktopState::clear_session_if_current(const SessionWithToken& rejected) {
  LEDGROVE_TRY_ASSIGN(auto gate, take(gate_, StateCode::SessionUnavailable));
  {
    LEDGROVE_TRY_ASSIGN(auto session, take(session_, StateCode::SessionUnavailable));
    LEDGROVE_TRY_ASSIGN(auto token, take(session_token_, StateCode::SessionUnavailable));
    if (!session->session || !*token) return {};
    const DesktopSession& current = *session->session;
    // The refusal may concern a session that has been replaced since the request was sent. Unless
    // root, installation, generation, expiry and token all match, the current session is a
    // different one and stays.
    if (current.root != rejected.root || current.installation_id != rejected.installation_id ||
        current.generation != rejected.generation || current.expires_at != rejected.expires_at ||
        !same_token((*token)->text(), rejected.token.text())) {
      return {};
    }
    // This ends the session in memory alone: the epoch, the local-read identity and the stored
    // token remain as they are.
    session->session.reset();
    token->reset();
  }
  end_local_api_of_cleared_session();
  return {};
}

// --- persistence, adoption and logout ------------------------------------------------------------

StateResult<void> DesktopState::store_session(const LoginAttempt& attempt, DesktopSession record, BearerToken token) {
  // An epoch has meaning only within the state that counted it, so an attempt from another state
  // is refused before its number is compared.
  if (attempt.state() != this) {
    token.clear();
    return std::unexpected(StateCode::SessionLoginStale);
  }
  return persist_session(std::move(record), std::move(token), attempt.epoch());
}

std::expected<std::optional<DesktopSession>, std::string> DesktopState::apply_session_lookup(
    LoginAttempt attempt, BearerToken token, const SessionLookupAnswer& answer) {
  // `token` is zeroed and `attempt` released when this returns, whatever the path.
  const auto forget = [&]() -> std::expected<std::optional<DesktopSession>, std::string> {
    // The deletion is tied to the attempt's epoch, and its success is reported as an empty answer,
    // meaning that nobody is signed in.
    if (auto forgotten = forget_stored_session(attempt.epoch()); !forgotten) {
      return std::unexpected(std::string(to_text(forgotten.error())));
    }
    return std::optional<DesktopSession>();
  };
  if (!answer) {
    // Only an explicit rejection deletes the stored token. Any other lookup failure is passed on
    // and leaves the file, so the session can still be restored later.
    if (answer.error() == kSessionLookupRejected) return forget();
    return std::unexpected(answer.error());
  }
  auto validated = check_session_identity(*answer, now());
  // A reply that fails the checks is handled like a rejection: the stored token is deleted and no
  // session results.
  if (!validated) return forget();
  // The record is copied for the answer because the validated one is moved into the store next.
  DesktopSession record = *validated;
  if (auto stored = store_session(attempt, std::move(*validated), std::move(token)); !stored) {
    return std::unexpected(std::string(to_text(stored.error())));
  }
  return std::optional<DesktopSession>(std::move(record));
}

StateResult<void> DesktopState::forget_stored_session(std::uint64_t epoch) {
  LEDGROVE_TRY_ASSIGN(auto gate, take(gate_, StateCode::SessionUnavailable));
  {
    LEDGROVE_TRY_ASSIGN(auto current, take(sign_in_epoch_, StateCode::SessionUnavailable));
    // A newer sign-in may have written its own token to the same file, and deleting for an older
    // epoch would remove that one.
    if (*current != epoch) return std::unexpected(StateCode::SessionLoginStale);
  }
  return secrets_->delete_session_secret();
}

StateResult<std::optional<BearerToken>> DesktopState::stored_session_token() {
  LEDGROVE_TRY_ASSIGN(auto gate, take(gate_, StateCode::SessionUnavailable));
  return secrets_->read_session_secret();
}

StateResult<void> DesktopState::persist_session(DesktopSession record, BearerToken token,
                                                std::optional<std::uint64_t> expected_epoch) {
  // `token` is zeroed when it goes, on every failure path.
  if (!check_token_shape(token.text())) return std::unexpected(StateCode::SessionPersistInvalid);
  // Token and identity are judged before the gate is taken, so invalid input is refused without
  // changing memory or files.
  LEDGROVE_TRY_ASSIGN(LocalReadIdentity identity, build_local_read_identity(record));

  LEDGROVE_TRY_ASSIGN(auto gate, take(gate_, StateCode::SessionUnavailable));
  // Without an expected epoch the staleness test is skipped. The epoch's lock ends with this
  // block, but the gate keeps the number unchanged until it is raised below.
  if (expected_epoch) {
    LEDGROVE_TRY_ASSIGN(auto epoch, take(sign_in_epoch_, StateCode::SessionLoginStale));
    if (*epoch != *expected_epoch) return std::unexpected(StateCode::SessionLoginStale);
  }

  // Block identity reads while the file changes, and forget the cached identity.
  bool was_blocked = false;
  {
    LEDGROVE_TRY_ASSIGN(auto blocked, take(identity_blocked_, StateCode::LocalReadIdentityUnavailable));
    was_blocked = *blocked;
  }
  {
    LEDGROVE_TRY_ASSIGN(auto cached, take(identity_, StateCode::LocalReadIdentityUnavailable));
    // The cache is not put back when a later step fails; once reads are allowed again,
    // identity_read fills it from the file.
    cached->reset();
  }
  {
    LEDGROVE_TRY_ASSIGN(auto blocked, take(identity_blocked_, StateCode::LocalReadIdentityUnavailable));
    *blocked = true;
  }
  // Returns the given error after setting the block back to its value before this call, so
  // identity reads that were already blocked do not become possible through a failed sign-in.
  const auto restore_block = [&](StateCode answer) -> StateResult<void> {
    auto blocked = identity_blocked_.lock();
    if (!blocked) return std::unexpected(StateCode::LocalReadIdentityUnavailable);
    **blocked = was_blocked;
    return std::unexpected(answer);
  };

  // The new identity is staged first, then the token is written, and only then is the staging
  // ended. Until that last step a failed token write can still bring back the previous identity,
  // so the two files do not end up describing different sessions.
  auto saved = secrets_->save_local_read_identity(identity);
  if (!saved) return restore_block(saved.error());
  const bool replaced_staged = *saved;

  if (auto written = secrets_->write_session_secret(token); !written) {
    const bool discarded = secrets_->discard_identity_rotation().has_value();
    // The earlier identity is readable again only when it was put back and was itself stable.
    if (!replaced_staged && discarded) return restore_block(written.error());
    // Identity reads stay blocked here, because it is not certain that the file holds a stable
    // earlier identity. The next successful adoption lifts the block.
    return std::unexpected(written.error());
  }
  LEDGROVE_TRY(secrets_->finish_identity_rotation());

  LEDGROVE_TRY_ASSIGN(auto epoch, take(sign_in_epoch_, StateCode::SessionUnavailable));
  // Raising the number makes every earlier attempt and activity stale. It happens after both files
  // are written, so a failed save leaves them current.
  ++*epoch;
  // The epoch stays locked across the adoption: no epoch test can pass in between.
  return adopt_session(std::move(record), std::move(token), std::move(identity));
}

StateResult<void> DesktopState::adopt_session(DesktopSession record, BearerToken token, LocalReadIdentity identity) {
  bool other_user = false;
  {
    LEDGROVE_TRY_ASSIGN(auto session, take(session_, StateCode::SessionUnavailable));
    // Judged against whom the state was last adopted for, not against the stored session: an
    // expired or rejected session is already gone, but what its user left is not.
    other_user = session->adopted_for &&
                 (session->adopted_for->first != record.user_id || session->adopted_for->second != record.root);
  }
  // Same user and same root keep their inputs, backup handles and running local API across a
  // repeated sign-in. If user u1 was adopted for root A and now signs in for root B, the pair
  // differs and all of that is cleared first.
  if (other_user) LEDGROVE_TRY(user_bound_reset());
  {
    LEDGROVE_TRY_ASSIGN(auto session, take(session_, StateCode::SessionUnavailable));
    // The pair is copied out of the record before the next line moves it away; swapping the two
    // lines would store emptied strings.
    session->adopted_for.emplace(record.user_id, record.root);
    session->session = std::move(record);
  }
  {
    LEDGROVE_TRY_ASSIGN(auto stored, take(session_token_, StateCode::SessionUnavailable));
    *stored = std::move(token);  // the old token's buffer is zeroed as it goes
  }
  {
    LEDGROVE_TRY_ASSIGN(auto cached, take(identity_, StateCode::LocalReadIdentityUnavailable));
    *cached = std::move(identity);
  }
  // The block is lifted last, once session, token and identity are in place. An earlier return
  // leaves identity reads refused instead of pairing a new session with an old identity.
  LEDGROVE_TRY_ASSIGN(auto blocked, take(identity_blocked_, StateCode::LocalReadIdentityUnavailable));
  *blocked = false;
  return {};
}

StateResult<void> DesktopState::user_bound_reset() {
  // The server is told to stop before the inputs and destinations are emptied. Callers hold the
  // gate, so no new server can be enabled while the reset runs.
  LEDGROVE_TRY(stop_local_api());
  clear_api_tokens(*api_tokens_);
  LEDGROVE_TRY(clear_export_destinations());
  {
    LEDGROVE_TRY_ASSIGN(auto inputs, take(inputs_, StateCode::SessionUnavailable));
    inputs->entries.clear();
  }
  // These slots hold handles into the store that was just emptied, so they would no longer resolve
  // to anything.
  for (BackupSlot slot : {BackupSlot::BackupSource, BackupSlot::BackupDestination, BackupSlot::RestoreDestination}) {
    LEDGROVE_TRY_ASSIGN(auto handle, take(backup_slot(slot), StateCode::SessionUnavailable));
    handle->reset();
  }
  {
    LEDGROVE_TRY_ASSIGN(auto cache, take(preflight_cache_, StateCode::SessionUnavailable));
    cache->clear();
  }
  {
    LEDGROVE_TRY_ASSIGN(auto runs, take(run_inputs_, StateCode::SessionUnavailable));
    runs->clear();
  }
  // No part locked by this function is still held, but the gate is, and during an adoption the
  // epoch too. The hook must not call methods that lock either of them.
  invoke_prepare_cache_hook();
  return {};
}

StateResult<void> DesktopState::clear_session_state() {
  LEDGROVE_TRY_ASSIGN(auto gate, take(gate_, StateCode::SessionUnavailable));
  {
    LEDGROVE_TRY_ASSIGN(auto epoch, take(sign_in_epoch_, StateCode::SessionUnavailable));
    // The epoch rises before anything is cleared, so a sign-in still waiting for its reply is
    // refused even if a later step of the logout fails.
    ++*epoch;
  }
  {
    LEDGROVE_TRY_ASSIGN(auto session, take(session_, StateCode::SessionUnavailable));
    session->session.reset();
  }
  {
    LEDGROVE_TRY_ASSIGN(auto token, take(session_token_, StateCode::SessionUnavailable));
    token->reset();
  }
  LEDGROVE_TRY(user_bound_reset());
  {
    LEDGROVE_TRY_ASSIGN(auto cached, take(identity_, StateCode::LocalReadIdentityUnavailable));
    cached->reset();
  }
  {
    LEDGROVE_TRY_ASSIGN(auto blocked, take(identity_blocked_, StateCode::LocalReadIdentityUnavailable));
    *blocked = true;
  }
  // Saving no identity stages its removal. The block set above already refuses reads, whatever
  // becomes of the files.
  LEDGROVE_TRY(secrets_->save_local_read_identity(std::nullopt));
  // If the token cannot be deleted, the staged removal is undone so that token and identity stay
  // on disk as a pair. In memory the user is signed out all the same.
  if (auto deleted = secrets_->delete_session_secret(); !deleted) {
    (void)secrets_->discard_identity_rotation();
    return deleted;
  }
  return secrets_->finish_identity_rotation();
}

// --- local API slot --------------------------------------------------------------------------------

StateResult<wire::LocalApiStatus> DesktopState::local_api_status() {
  // Asking for the session first matters: an expired one is dropped by this call and its server
  // stopped, so the slot below is already empty. The gate is free again before the slot is locked.
  LEDGROVE_TRY_ASSIGN(const std::optional<DesktopSession> session, session_if_valid());
  LEDGROVE_TRY_ASSIGN(auto slot, take(local_api_, StateCode::LocalApiUnavailable));
  // A server counts as enabled only for the root it was started for; otherwise the default status
  // is answered.
  if (*slot && session && (*slot)->root == session->root) {
    return wire::LocalApiStatus{
        .enabled = true,
        .port = (*slot)->server.port(),
        .token_id = (*slot)->token_id,
        .scopes = (*slot)->scopes,
    };
  }
  return wire::LocalApiStatus{};
}

StateResult<void> DesktopState::enable_local_api_state(LocalApiServerHandle server, std::string token_id,
                                                       const DesktopSession& record,
                                                       std::vector<LocalApiScope> scopes) {
  // On every refusal `server` is stopped as it goes; after a session refusal the token is
  // withdrawn here as well.
  LEDGROVE_TRY_ASSIGN(auto gate, take(gate_, StateCode::LocalApiUnavailable));
  bool cleared = false;
  // The verdict is reached in a lambda so that the locks on session and token end when it returns;
  // the clean-up that follows takes other locks.
  const auto judge = [&]() -> std::optional<StateCode> {
    auto session = session_.lock();
    if (!session) return StateCode::SessionUnavailable;
    auto token = session_token_.lock();
    if (!token) return StateCode::SessionUnavailable;
    // Another session now (another sign-in, any field refreshed): refused, nothing cleared.
    if (!(*session)->session || !((*session)->session == record)) return StateCode::SessionRequired;
    if (!is_valid(*(*session)->session, **token) || !check_token_shape((**token)->text())) {
      (*session)->session.reset();
      (*token)->reset();
      // The clean-up cannot run here, with session and token locked, so the flag asks for it after
      // the lambda has returned.
      cleared = true;
      return StateCode::SessionRequired;
    }
    return std::nullopt;
  };
  if (const auto refused = judge()) {
    // The session locks are released first: the registry is locked alone.
    remove_api_token(*api_tokens_, token_id);
    if (cleared) end_local_api_of_cleared_session();
    return std::unexpected(*refused);
  }
  LEDGROVE_TRY_ASSIGN(auto slot, take(local_api_, StateCode::LocalApiUnavailable));
  // A running server is not replaced. Unlike the session refusals above, this one does not remove
  // the new token from the registry.
  if (*slot) return std::unexpected(StateCode::LocalApiAlreadyEnabled);
  slot->emplace(LocalApiSlot{
      .root = record.root,
      .token_id = std::move(token_id),
      .scopes = std::move(scopes),
      .server = std::move(server),
  });
  return {};
}

// The slot is taken by value, so the server's handle ends here. The token is withdrawn first,
// which makes new lookups of it fail even before the server reacts to its stop signal.
StateResult<void> DesktopState::finish_stop(LocalApiSlot slot) {
  remove_api_token(*api_tokens_, slot.token_id);
  auto cleared = clear_export_destinations();
  slot.server.stop();
  // A failure to clear the destinations is reported only now, so it cannot keep the server from
  // being stopped.
  return cleared;
}

StateResult<void> DesktopState::stop_local_api() {
  std::optional<LocalApiSlot> taken;
  {
    LEDGROVE_TRY_ASSIGN(auto slot, take(local_api_, StateCode::LocalApiUnavailable));
    // Emptying the slot under its lock gives the server to exactly one caller. The stopping
    // itself, which runs the handle's own callback, happens after the lock is released.
    taken = std::exchange(*slot, std::nullopt);
  }
  if (!taken) return {};
  return finish_stop(std::move(*taken));
}

StateResult<void> DesktopState::disable_local_api_state() {
  LEDGROVE_TRY_ASSIGN(auto gate, take(gate_, StateCode::LocalApiUnavailable));
  return stop_local_api();
}

StateResult<void> DesktopState::revoke_local_api_token_state(std::string_view token_id) {
  LEDGROVE_TRY_ASSIGN(auto gate, take(gate_, StateCode::LocalApiUnavailable));
  std::optional<LocalApiSlot> taken;
  {
    LEDGROVE_TRY_ASSIGN(auto slot, take(local_api_, StateCode::LocalApiUnavailable));
    // The id must be that of the running server; a wrong or outdated one leaves it untouched. A
    // match ends the server along with its token, since the slot holds just this one.
    if (!*slot || (*slot)->token_id != token_id) return std::unexpected(StateCode::ApiTokenUnknown);
    taken = std::exchange(*slot, std::nullopt);
  }
  return finish_stop(std::move(*taken));
}

StateResult<void> DesktopState::clear_export_destinations() {
  // The map is declared outside the block, so its old entries are destroyed after the lock is
  // released.
  ExportDestinationMap dropped;
  {
    LEDGROVE_TRY_ASSIGN(auto map, take(*export_destinations_, StateCode::ExportDestinationUnavailable));
    std::swap(*map, dropped);
  }
  return {};
}

// --- backup and restore slots --------------------------------------------------------------------

StateResult<void> DesktopState::register_backup_path(BackupSlot slot, std::string handle) {
  std::optional<std::string> earlier;
  {
    LEDGROVE_TRY_ASSIGN(auto held, take(backup_slot(slot), StateCode::InputStoreUnavailable));
    earlier = std::exchange(*held, std::move(handle));
    // Registering the handle already held must not release it. With h1 in the slot, registering h1
    // again changes nothing, while registering h2 removes h1 from the store and the cache.
    if (earlier == *held) earlier.reset();
  }
  if (!earlier) return {};
  {
    LEDGROVE_TRY_ASSIGN(auto inputs, take(inputs_, StateCode::InputStoreUnavailable));
    inputs->entries.erase(*earlier);
  }
  forget_cached_sources(std::span(&*earlier, 1));
  return {};
}

StateResult<std::filesystem::path> DesktopState::resolve_backup_handle(BackupSlot slot, std::string_view handle) {
  {
    LEDGROVE_TRY_ASSIGN(auto held, take(backup_slot(slot), StateCode::InputStoreUnavailable));
    if (!*held || **held != handle) return std::unexpected(StateCode::InputHandleUnknown);
    // A handle is good for one use. The slot is emptied before the store is asked, so a second
    // call with the same handle is refused, even if the store did not know it the first time.
    held->reset();
  }
  std::filesystem::path path;
  {
    LEDGROVE_TRY_ASSIGN(auto inputs, take(inputs_, StateCode::InputStoreUnavailable));
    const auto it = inputs->entries.find(handle);
    if (it == inputs->entries.end()) return std::unexpected(StateCode::InputHandleUnknown);
    // The path is moved out because its entry is erased on the next line; from here on the caller
    // has the path and the handle resolves to nothing.
    path = std::move(it->second);
    inputs->entries.erase(it);
  }
  const std::string consumed(handle);
  forget_cached_sources(std::span(&consumed, 1));
  return path;
}

}  // namespace ledgrove::desktop
