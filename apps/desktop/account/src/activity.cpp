/*
 * Stores a user's choice on activity reporting in a small file, measures engaged time within a
 * session and posts session events to the service. ActivityTracker holds consent, subject and
 * session under one mutex, and its methods hand out an event only while consent is Granted.
 * ActivityReporter pairs such an event with a copy of the signed-in session, sends it under the
 * tracker's send permit, and feeds the status back to set the backoff or stop reporting. Two
 * generation counters let a waiting job notice that the identity or the consent has changed.
 * Binding an identity comes first, because a session needs a subject with a granted choice.
 */
#include "ledgrove/account/activity.hpp"

#include <openssl/sha.h>

#include <array>
#include <fstream>
#include <sstream>

#include "ledgrove/platform/random.hpp"

namespace ledgrove::desktop::account {
namespace {

using wire::ConsentState;

constexpr std::size_t kMaxConsentFileBytes = 4096;

// Clamps at UINT64_MAX instead of wrapping: UINT64_MAX - 5 plus 10 gives UINT64_MAX, so a deadline
// built from it cannot land in the past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// An absent held subject matches nothing, not even an empty given one.
bool same_subject(const std::optional<std::string>& held, std::string_view given) { return held && *held == given; }

}  // namespace

// SHA-256 over user id, a zero byte and root, as 64 lower-case hex digits. The zero byte keeps the
// boundary: without it "ab" with "c" and "a" with "bc" would hash the same input.
std::string hash_consent_subject(std::string_view user_id, std::string_view root) {
  std::string input(user_id);
  input += '\0';
  input += root;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High half first: byte 0xAF becomes "a" then "f".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// A file that is missing, too long, unparsable, Unset or without a well-formed subject gives the
// default StoredConsent, so callers get no separate error for a bad file.
StoredConsent read_consent_file(const std::filesystem::path& folder) {
  std::ifstream in(folder / wire::kConsentFileName, std::ios::binary);
  if (!in) return {};
  // One byte more than the limit is asked for, so that 4096 bytes pass while a longer file yields
  // 4097 and is refused instead of being parsed cut short.
  std::string text(kMaxConsentFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxConsentFileBytes) return {};
  auto record = wire::parse_consent_record(text);
  if (!record || record->consent == ConsentState::Unset || !wire::is_consent_subject(record->subject)) return {};
  return {record->consent, record->subject};
}

// Writes the record beside the target and renames it into place, so a failed write leaves the
// previous record readable. The file holds one subject's record; writing another's replaces it.
std::expected<void, AccountCode> write_consent_record(const std::filesystem::path& folder, ConsentState state,
                                                      std::string_view subject) {
  if (!wire::is_consent_subject(subject)) return std::unexpected(AccountCode::ActivityConsentInvalid);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(AccountCode::ActivityConsentUnavailable);
  const auto target = folder / wire::kConsentFileName;
  auto temporary = target;
  temporary += ".tmp";
  {
    // The flush brings a failed write into the stream state before it is tested, and the inner
    // scope closes the file before the rename.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << wire::write_consent_record({state, std::string(subject)});
    out.flush();
    if (!out) return std::unexpected(AccountCode::ActivityConsentUnavailable);
  }
  std::filesystem::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(AccountCode::ActivityConsentUnavailable);
  }
  return {};
}

// Serves callers in order of arrival. With tickets 5 and 6 drawn, 5 proceeds once serving_ is 5
// and the permit is free; serving_ then becomes 6, but 6 still waits until release() clears held_.
void SendPermit::acquire() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return serving_ == ticket && !held_; });
  held_ = true;
  ++serving_;
  turn_.notify_all();
}

// Unequal counters mean that a drawn ticket is still waiting, so this caller does not overtake it.
// On success both counters advance together, which keeps them equal for the next caller.
bool SendPermit::try_acquire() {
  std::lock_guard lock(mutex_);
  if (held_ || serving_ != next_ticket_) return false;
  held_ = true;
  ++next_ticket_;
  ++serving_;
  return true;
}

void SendPermit::release() {
  std::lock_guard lock(mutex_);
  held_ = false;
  // Wakes every waiter, because only the one whose ticket is being served can go on and notify_one
  // might wake another.
  turn_.notify_all();
}

// The record is loaded before it is known who signs in; rebind_identity later compares its
// subject.
ActivityTracker::ActivityTracker(std::filesystem::path data_folder, Clock& clock)
    : folder_(std::move(data_folder)), clock_(clock), clock_base_(clock.monotonic_now()) {
  StoredConsent stored = read_consent_file(folder_);
  consent_ = stored.consent;
  subject_ = stored.subject;
}

// Milliseconds since construction, with a negative difference read as 0. The session times in this
// class are on this scale.
std::uint64_t ActivityTracker::now_ms() {
  auto elapsed = clock_.monotonic_now() - clock_base_;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The flag says whether the choice is on disk. A grant enters memory only after being written or
// read, so it needs no check; a denial can be in memory alone, so the file is read again. Without
// a subject a denial counts as not persisted.
wire::ConsentStatus ActivityTracker::consent_status(std::optional<std::string_view> subject) {
  std::lock_guard lock(mutex_);
  switch (consent_) {
    case ConsentState::Unset: return {ConsentState::Unset, true};
    case ConsentState::Granted: return {ConsentState::Granted, true};
    case ConsentState::Denied: break;
  }
  StoredConsent stored = read_consent_file(folder_);
  bool persisted = subject && stored.consent == ConsentState::Denied && stored.subject == *subject;
  return {ConsentState::Denied, persisted};
}

std::expected<void, AccountCode> ActivityTracker::set_consent(ConsentState choice, std::string_view subject) {
  if (choice == ConsentState::Unset) return std::unexpected(AccountCode::ActivityConsentInvalid);
  std::lock_guard lock(mutex_);
  // A grant takes effect only if this write succeeds; a failed one leaves the choice in memory as
  // it was.
  auto written = choice == ConsentState::Denied ? write_denial(subject) : write_consent_record(folder_, choice, subject);
  if (choice == ConsentState::Denied) {
    // A denial takes effect at once, even when it could not be written.
    consent_ = ConsentState::Denied;
    subject_ = std::string(subject);
    // Raising both counters makes waiting jobs drop their events: queue's jobs compare the
    // identity generation, logout's job the consent generation.
    ++identity_generation_;
    ++consent_generation_;
    session_.reset();
  } else if (written) {
    consent_ = ConsentState::Granted;
    subject_ = std::string(subject);
    // The new grant replaces this subject's pending denial, which a later retry would otherwise
    // write over it.
    if (auto unwritten = unwritten_denials_.find(subject); unwritten != unwritten_denials_.end()) {
      unwritten_denials_.erase(unwritten);
    }
  }
  return written;
}

// Called with mutex_ held. Only ActivityConsentUnavailable puts the subject in the retry set; a
// malformed subject would be refused again each time.
std::expected<void, AccountCode> ActivityTracker::write_denial(std::string_view subject) {
  auto written = write_consent_record(folder_, ConsentState::Denied, subject);
  auto unwritten = unwritten_denials_.find(subject);
  if (written && unwritten != unwritten_denials_.end()) {
    unwritten_denials_.erase(unwritten);
  } else if (!written && written.error() == AccountCode::ActivityConsentUnavailable &&
             unwritten == unwritten_denials_.end()) {
    unwritten_denials_.emplace(subject);
  }
  return written;
}

// Called with mutex_ held. Tries the denials that could not be written earlier; one that fails
// again stays in the set for the next call.
void ActivityTracker::write_unwritten_denials(std::optional<std::string_view> signing_in) {
  if (unwritten_denials_.empty()) return;
  StoredConsent stored = read_consent_file(folder_);
  for (auto it = unwritten_denials_.begin(); it != unwritten_denials_.end();) {
    // Another user's record in the file no longer holds this user's older grant; overwriting it
    // waits until this user signs in again, as a new denial would have overwritten it then.
    const bool due = signing_in == *it || !stored.subject || stored.subject == *it;
    if (due && write_consent_record(folder_, ConsentState::Denied, *it)) {
      // Later turns must judge by the record just written. With no file and denials pending for A
      // and B, A is written and B then waits, unless B is the one signing in.
      stored = {ConsentState::Denied, *it};
      it = unwritten_denials_.erase(it);
    } else {
      ++it;
    }
  }
}

// After the pending denials, compares the file with the denial in memory and writes it again when
// they differ, for example when the file has been deleted.
void ActivityTracker::refresh_consent_record() {
  std::lock_guard lock(mutex_);
  write_unwritten_denials(std::nullopt);
  if (consent_ != ConsentState::Denied || !subject_) return;
  StoredConsent stored = read_consent_file(folder_);
  if (stored.consent == ConsentState::Denied && stored.subject == subject_) return;
  (void)write_denial(*subject_);
}

// A pending denial wins over the file; next, a choice already in memory for the same subject is
// kept with its session; otherwise the file decides.
void ActivityTracker::rebind_identity(std::string_view subject) {
  {
    std::lock_guard lock(mutex_);
    write_unwritten_denials(subject);
    if (unwritten_denials_.contains(subject)) {
      // Denied and still not written: the file's older record does not count for this user.
      consent_ = ConsentState::Denied;
      subject_ = std::string(subject);
      session_.reset();
    } else if (!(same_subject(subject_, subject) && consent_ != ConsentState::Unset)) {
      // Another user or company, or a choice not in memory: the file may hold this subject's
      // choice (A, then B, then A again must find A's choice again).
      if (!same_subject(subject_, subject)) session_.reset();
      StoredConsent stored = read_consent_file(folder_);
      if (stored.consent != ConsentState::Unset && stored.subject == subject) {
        consent_ = stored.consent;
        subject_ = std::move(stored.subject);
      } else {
        // Unset keeps open_session from opening anything. subject_ keeps its former value, but an
        // Unset choice sends the next rebind to the file whatever subject_ holds.
        consent_ = ConsentState::Unset;
        session_.reset();
      }
    }
  }
  // open_session locks mutex_ itself, so the block above must have released it.
  open_session();
}

// Starts a fresh session for a sign-in, replacing the one rebind_identity may have kept or opened
// and passing over the opening guard. Consent is tested again because the lock was free in
// between.
void ActivityTracker::bind_identity(std::string_view subject) {
  rebind_identity(subject);
  const std::uint64_t now = now_ms();
  std::lock_guard lock(mutex_);
  if (consent_ != ConsentState::Granted || !subject_) return;
  // Events queued under the earlier identity now fail event_current, and a stop caused by an
  // earlier 401 is lifted.
  ++identity_generation_;
  reporting_stopped_ = false;
  session_ = new_session(now);
  last_session_opened_ms_ = now;
}

// Needs mutex_ held and subject_ set. Returns nothing when no random bytes can be had.
std::optional<ActivityTracker::Session> ActivityTracker::new_session(std::uint64_t now) {
  std::uint64_t id = 0;
  do {
    std::array<std::uint8_t, 8> bytes{};
    if (!platform::fill_random(bytes)) return std::nullopt;
    id = 0;
    // Takes bytes[0] as the lowest byte: 1, 2 and then zeros give 0x0201. Values of 0 or above the
    // limit are drawn again rather than reduced, which would favour some ids.
    for (std::size_t i = 8; i-- > 0;) id = (id << 8) | bytes[i];
  } while (id == 0 || id > kMaxActivitySessionId);
  Session session;
  session.id = id;
  session.subject = *subject_;
  session.accounted_until_ms = now;
  session.focused = window_focused_;
  return session;
}

void ActivityTracker::open_session() {
  const std::uint64_t now = now_ms();
  std::lock_guard lock(mutex_);
  if (consent_ != ConsentState::Granted || reporting_stopped_ || session_ || !subject_) return;
  // A clock reading at or before the last opening counts as 0 ms elapsed, so the guard holds
  // rather than the subtraction wrapping.
  if (last_session_opened_ms_ && (now > *last_session_opened_ms_ ? now - *last_session_opened_ms_ : 0) < kOpeningGuardMs)
    return;
  session_ = new_session(now);
  // A failed opening leaves the guard time alone, so the next call may try at once.
  if (session_) last_session_opened_ms_ = now;
}

TrackedEvent ActivityTracker::event_of(const Session& session, std::string_view kind, std::uint32_t engaged) {
  return {session.id, wire::ActivityEvent{kind, std::to_string(session.id), wire::kDesktopAppVersion, engaged}};
}

// Moves Opened to Started, so a second call returns nothing. Setting last_event_ms makes the first
// engaged event wait a full spacing.
std::optional<TrackedEvent> ActivityTracker::start_session() {
  const std::uint64_t now = now_ms();
  std::lock_guard lock(mutex_);
  if (consent_ != ConsentState::Granted || reporting_stopped_ || !session_ || session_->phase != Phase::Opened ||
      session_->id == 0 || session_->id > kMaxActivitySessionId)
    return std::nullopt;
  session_->phase = Phase::Started;
  session_->last_event_ms = now;
  session_->accounted_until_ms = now;
  return event_of(*session_, wire::kActivitySessionStart, 0);
}

// Adds the time since the last accounting, up to kActivityWindowMs past the last activity, if the
// window has focus. Were the window 30000, with activity at 10000, accounted until 20000 and now
// 50000, the limit would be 40000 and 20000 ms would be added. The sum is made in 64 bits so that
// the cap applies before narrowing.
void ActivityTracker::account(Session& session, std::uint64_t now) {
  if (session.last_activity_ms && session.focused) {
    std::uint64_t limit = std::min(saturating_add(*session.last_activity_ms, kActivityWindowMs), now);
    if (session.accounted_until_ms < limit) {
      std::uint64_t d = limit - session.accounted_until_ms;
      std::uint64_t total = std::uint64_t{session.engaged_ms} + d;
      session.engaged_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, kEngagedCapMs));
    }
  }
  // Moves on even when nothing was added, so idle or unfocused time is not counted by a later
  // call.
  session.accounted_until_ms = now;
}

// Gives an engaged event only for a started, focused session with activity inside the window and
// enough time since its last event.
std::optional<TrackedEvent> ActivityTracker::take_event() {
  const std::uint64_t now = now_ms();
  std::lock_guard lock(mutex_);
  if (consent_ != ConsentState::Granted || reporting_stopped_ || !session_) return std::nullopt;
  Session& s = *session_;
  if (s.phase != Phase::Started || !s.last_activity_ms || !s.focused || !s.last_event_ms) return std::nullopt;
  if (now < *s.last_activity_ms || now - *s.last_activity_ms > kActivityWindowMs) return std::nullopt;
  // Each backoff step doubles the base before the slack comes off. Were the base 60000 and the
  // slack 1000, steps 0, 1 and 2 would give 59000, 119000 and 239000.
  std::uint64_t spacing = (kActivitySpacingBaseMs << s.backoff_step) - kActivitySpacingSlackMs;
  if (now < *s.last_event_ms || now - *s.last_event_ms < spacing) return std::nullopt;
  account(s, now);
  s.last_event_ms = now;
  std::uint32_t engaged = s.engaged_ms;
  // Time handed out in an event starts again from 0, so the next event does not report it twice.
  s.engaged_ms = 0;
  return event_of(s, wire::kActivityEngaged, engaged);
}

// Ends a session whether or not its start was taken; the Ended phase makes a second call return
// nothing. session_ stays in place because logout and flush_on_exit still look up its subject.
std::optional<TrackedEvent> ActivityTracker::end_session() {
  const std::uint64_t now = now_ms();
  std::lock_guard lock(mutex_);
  if (consent_ != ConsentState::Granted || reporting_stopped_ || !session_) return std::nullopt;
  Session& s = *session_;
  if (s.phase != Phase::Opened && s.phase != Phase::Started) return std::nullopt;
  account(s, now);
  std::uint32_t engaged = s.engaged_ms;
  s.engaged_ms = 0;
  if (s.id == 0 || s.id > kMaxActivitySessionId) return std::nullopt;
  s.phase = Phase::Ended;
  s.last_event_ms = now;
  return event_of(s, wire::kActivitySessionEnd, engaged);
}

void ActivityTracker::note_user_activity() {
  const std::uint64_t now = now_ms();
  std::lock_guard lock(mutex_);
  if (!session_) return;
  // Accounts before moving last_activity_ms. The other way round, a long idle gap would fall
  // before the new activity time and be counted whole.
  account(*session_, now);
  session_->last_activity_ms = now;
}

void ActivityTracker::note_window_focus(bool focused) {
  const std::uint64_t now = now_ms();
  std::lock_guard lock(mutex_);
  // Kept even without a session, since new_session copies it.
  window_focused_ = focused;
  if (!session_) return;
  // The elapsed time belongs to the old focus state, so it is accounted before the change.
  account(*session_, now);
  session_->focused = focused;
}

std::optional<std::string> ActivityTracker::session_subject(std::uint64_t session_id) {
  std::lock_guard lock(mutex_);
  if (!session_ || session_->id != session_id) return std::nullopt;
  return session_->subject;
}

bool ActivityTracker::event_current(std::uint64_t identity_generation, std::uint64_t session_id) {
  std::lock_guard lock(mutex_);
  return identity_generation_ == identity_generation && !reporting_stopped_ && consent_ == ConsentState::Granted &&
         session_ && session_->id == session_id;
}

bool ActivityTracker::consent_generation_current(std::uint64_t consent_generation) {
  std::lock_guard lock(mutex_);
  return consent_generation_ == consent_generation && consent_ == ConsentState::Granted;
}

// A reply for a session since replaced is ignored. 401 stops reporting until bind_identity, 429
// raises the backoff step up to kBackoffLimit, and any other status resets it.
void ActivityTracker::record_post_status(std::uint64_t session_id, long status) {
  std::lock_guard lock(mutex_);
  if (!session_ || session_->id != session_id) return;
  if (status == 401) {
    session_->phase = Phase::Rejected;
    reporting_stopped_ = true;
  } else if (status == 429) {
    session_->backoff_step = std::min<std::uint8_t>(session_->backoff_step + 1, kBackoffLimit);
  } else {
    session_->backoff_step = 0;
  }
}

void ActivityTracker::stop_reporting() {
  std::lock_guard lock(mutex_);
  reporting_stopped_ = true;
}

std::uint64_t ActivityTracker::identity_generation() {
  std::lock_guard lock(mutex_);
  return identity_generation_;
}

// Unlike the identity generation, this moves only on a denial, so a logout's last event outlives
// forget_identity.
std::uint64_t ActivityTracker::consent_generation() {
  std::lock_guard lock(mutex_);
  return consent_generation_;
}

// Consent and subject stay in memory, so the same user signing in again need not have the file
// read.
void ActivityTracker::forget_identity() {
  std::lock_guard lock(mutex_);
  ++identity_generation_;
  session_.reset();
}

// --- sending ------------------------------------------------------------------------------------

long post_activity_event(const Url& origin, std::string_view token, const wire::ActivityEvent& event,
                         const ServiceConfig& config) {
  // Returns 0 for every failure that yields no HTTP status, from a refused origin to a failed
  // send.
  if (!check_service_origin(origin)) return 0;
  auto url = parse_url("/api/desktop/activity", &origin);
  if (!url) return 0;
  HttpClientSettings settings;
  settings.connect_timeout = kActivityRequestTimeout;
  settings.total_timeout = kActivityRequestTimeout;
  settings.ca_file = config.ca_file;
  auto http = make_https_client(settings);
  if (!http) return 0;
  HttpRequest request;
  request.method = "POST";
  request.url = url->serialize();
  request.headers = {json_content_type()};
  request.authorization = bearer_authorization(token);
  request.body = wire::write_activity_event(event);
  request.body_limit = 0;  // only the status is read
  auto reply = (*http)->send(request);
  return reply ? reply->status : 0;
}

void ActivityReporter::queue(const TrackedEvent& event) {
  auto snapshot = state_.session_snapshot();
  if (!snapshot) return;
  // Read before the subject: an identity change after this point makes the job's event_current
  // test fail.
  const std::uint64_t generation = tracker_.identity_generation();
  auto subject = tracker_.session_subject(event.session_id);
  if (!subject) return;
  auto origin = service_origin(config_);
  if (!origin) return;
  // The job owns its copy of the session, whose destructor wipes the token when the last reference
  // goes.
  auto order = std::make_shared<std::tuple<SessionWithToken, std::uint64_t, std::string, Url, TrackedEvent>>(
      std::move(snapshot->session), snapshot->epoch, std::move(*subject), std::move(*origin), event);
  run_([this, generation, order] {
    auto& [session, epoch, subject, origin, tracked] = *order;
    // One request runs at a time. The wait may be long, so everything captured above is checked
    // again afterwards.
    tracker_.send_permit().acquire();
    // Gives the permit back on each return path below.
    struct Release {
      SendPermit& permit;
      ~Release() { permit.release(); }
    } release{tracker_.send_permit()};
    if (!tracker_.event_current(generation, tracked.session_id)) return;
    auto now = state_.session_snapshot();
    if (!now || hash_consent_subject(now->user_id, now->session.root) != subject) return;
    if (!state_.activity_session(session.root, epoch)) return;
    long status = post_activity_event(origin, session.token, tracked.event, config_);
    if (status == 0) return;
    // Tested again after the request: a 401 for a session replaced meanwhile must not stop the new
    // one's reporting.
    if (status == 401 && state_.activity_session(session.root, epoch)) tracker_.stop_reporting();
    tracker_.record_post_status(tracked.session_id, status);
  });
}

// Takes the last event, its subject and a session copy before forget_identity and
// clear_session_state remove what they come from.
std::expected<void, AccountCode> ActivityReporter::logout() {
  if (auto last = tracker_.end_session()) {
    // The job is tied to consent, not identity, because forget_identity raises the identity
    // generation before the job may run.
    const std::uint64_t consent_generation = tracker_.consent_generation();
    auto subject = tracker_.session_subject(last->session_id);
    auto snapshot = state_.session_snapshot();
    auto origin = service_origin(config_);
    if (tracker_.consent_generation_current(consent_generation) && subject && snapshot &&
        hash_consent_subject(snapshot->user_id, snapshot->session.root) == *subject && origin) {
      auto order = std::make_shared<std::tuple<SessionWithToken, std::uint64_t, Url, TrackedEvent>>(
          std::move(snapshot->session), snapshot->epoch, std::move(*origin), *last);
      run_([this, consent_generation, order] {
        auto& [session, epoch, origin, tracked] = *order;
        tracker_.send_permit().acquire();
        struct Release {
          SendPermit& permit;
          ~Release() { permit.release(); }
        } release{tracker_.send_permit()};
        if (!tracker_.consent_generation_current(consent_generation)) return;
        // Signed in again by now: only when that is still the same sign-in (it never is, since
        // the logout raised the epoch) would the old session's event go out.
        if (state_.session_snapshot() && !state_.activity_session(session.root, epoch)) return;
        (void)post_activity_event(origin, session.token, tracked.event, config_);
      });
    }
  }
  tracker_.forget_identity();
  return state_.clear_session_state();
}

// Sends on the calling thread, not through run_, and needs the event's session still held by the
// tracker.
void ActivityReporter::flush_on_exit(const TrackedEvent& event) {
  const std::uint64_t consent_generation = tracker_.consent_generation();
  if (!tracker_.consent_generation_current(consent_generation)) return;
  auto subject = tracker_.session_subject(event.session_id);
  if (!subject) return;
  if (!tracker_.send_permit().try_acquire()) return;  // a send in flight: drop rather than delay the exit
  struct Release {
    SendPermit& permit;
    ~Release() { permit.release(); }
  } release{tracker_.send_permit()};
  auto snapshot = state_.session_snapshot();
  if (!snapshot || hash_consent_subject(snapshot->user_id, snapshot->session.root) != *subject) return;
  auto origin = service_origin(config_);
  // Consent and sign-in are checked once more right before sending, as either may have changed
  // since the first test.
  if (!origin || !tracker_.consent_generation_current(consent_generation) ||
      !state_.activity_session(snapshot->session.root, snapshot->epoch))
    return;
  (void)post_activity_event(*origin, snapshot->session.token, event.event, config_);
}

}  // namespace ledgrove::desktop::account
