#pragma once
// Guarded<T>: the desktop program's one lock type. A value lives behind its own mutex and is
// reached only through the Access that lock() hands out. When a holder leaves by an exception
// (the Access is destroyed during stack unwinding), the lock marks itself poisoned for good: every
// later lock() answers Poisoned and the value is never reached again, so a half-done change is
// never read. Callers turn Poisoned into their part's error code; nothing crashes.
//
// Lock order of the desktop state. A lock is only taken while every lock the thread already
// holds is earlier in this list:
//
//   1 Gate              the session gate (no data)
//   2 SignInEpoch       the sign-in epoch
//   3 LoginInProgress   the sign-in flag
//   4 Session           the signed-in session record
//   5 SessionToken      the bearer token
//   6 IdentityBlocked   the identity read block
//   7 Identity          the cached local-read identity
//   8 LocalApi          the local API slot
//   9 Alone             every other lock: the input store, the run-input map, the backup and
//                       restore slots, the preflight cache, the hook slot, the token registry,
//                       the export destination map, and the run coordinator's locks. Taken with
//                       at most Gate and SignInEpoch held, and released before any other lock
//                       is taken (two Alone locks are never held at once).
//
// Nestings that occur: Gate > Session > SessionToken; Gate > SignInEpoch (held across a whole
// adoption); Gate > LoginInProgress; Gate > IdentityBlocked, then Gate > Identity (never both);
// Gate or Gate > SignInEpoch around an Alone lock; the store's own connection lock is taken
// under Gate (and under a coordinator lock) but is not a Guarded and is not ranked here.
//
// In builds without NDEBUG each thread keeps the ranks it holds and a lock() that breaks the
// order ends the program at once with "error: lock order violated" on standard error, so a
// wrong nesting fails the first test that runs it instead of deadlocking in the field.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace ledgrove::desktop {

enum class LockRank : std::uint8_t {
  Gate = 1,
  SignInEpoch = 2,
  LoginInProgress = 3,
  Session = 4,
  SessionToken = 5,
  IdentityBlocked = 6,
  Identity = 7,
  LocalApi = 8,
  Alone = 9,
};

// What lock() answers for a poisoned lock.
struct Poisoned {
  friend bool operator==(Poisoned, Poisoned) = default;
};

namespace detail {
// Order bookkeeping of the calling thread (no-ops with NDEBUG).
void note_lock(LockRank rank) noexcept;
void note_unlock(LockRank rank) noexcept;
}  // namespace detail

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(LockRank rank, Args&&... args) : rank_(rank), value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The value while the lock is held. Move-only; destroying it releases the lock, and poisons
  // it when the destruction happens during unwinding from an exception thrown while it was held.
  class Access {
   public:
    Access(Access&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Access& operator=(Access&&) = delete;
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;
    ~Access() { release(); }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

    // Waits on `changed` until `done(value)` holds, the lock released while it waits and held
    // again for each look. The waiting thread takes nothing meanwhile, so the ranks it holds stay
    // as they are. False when the lock was poisoned while it waited: the value is not looked at
    // again, and the caller answers as for a poisoned lock.
    template <class Done>
    [[nodiscard]] bool wait(std::condition_variable& changed, Done done) {
      changed.wait(lock_, [&] { return owner_->poisoned_ || done(std::as_const(owner_->value_)); });
      return !owner_->poisoned_;
    }

    // Releases early (poisoning as the destructor would).
    void release() noexcept {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      lock_.unlock();
      detail::note_unlock(owner_->rank_);
      owner_ = nullptr;
    }

   private:
    friend class Guarded;
    Access(Guarded* owner, std::unique_lock<std::mutex> lock) noexcept
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Waits for the lock. Poisoned (the lock released again) once any holder left by an exception.
  [[nodiscard]] std::expected<Access, Poisoned> lock() {
    detail::note_lock(rank_);
    std::unique_lock<std::mutex> held(mutex_);
    if (poisoned_) {
      held.unlock();
      detail::note_unlock(rank_);
      return std::unexpected(Poisoned{});
    }
    return Access(this, std::move(held));
  }

  // A look without waiting, for tests and diagnostics; the answer may be stale at once.
  [[nodiscard]] bool is_poisoned() const noexcept {
    std::lock_guard<std::mutex> held(mutex_);
    return poisoned_;
  }

  [[nodiscard]] LockRank rank() const noexcept { return rank_; }

 private:
  const LockRank rank_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // under mutex_
  T value_;
};

}  // namespace ledgrove::desktop
