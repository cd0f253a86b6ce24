#include "ledgrove/desktop/core/guarded.hpp"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace ledgrove::desktop::detail {

#ifndef NDEBUG
namespace {

// The ranks this thread holds, in the order taken. The deepest real nesting is four
// (Gate > SignInEpoch > Session > SessionToken); more than this many is itself a fault.
constexpr std::size_t kMaxHeld = 16;

struct HeldRanks {
  std::array<LockRank, kMaxHeld> ranks{};
  std::size_t count = 0;
};

thread_local HeldRanks held_ranks;

[[noreturn]] void order_violated() noexcept {
  std::fputs("error: lock order violated\n", stderr);
  std::abort();
}

bool may_take(LockRank held, LockRank wanted) noexcept {
  if (held == LockRank::Alone) return false;
  if (wanted == LockRank::Alone) return held == LockRank::Gate || held == LockRank::SignInEpoch;
  return static_cast<int>(held) < static_cast<int>(wanted);
}

}  // namespace

void note_lock(LockRank rank) noexcept {
  HeldRanks& held = held_ranks;
  for (std::size_t i = 0; i < held.count; ++i) {
    if (!may_take(held.ranks[i], rank)) order_violated();
  }
  if (held.count == kMaxHeld) order_violated();
  held.ranks[held.count++] = rank;
}

void note_unlock(LockRank rank) noexcept {
  // Locks are usually released in reverse order, but an early release() of an outer lock is
  // allowed: remove the latest entry of that rank wherever it stands.
  HeldRanks& held = held_ranks;
  for (std::size_t i = held.count; i > 0; --i) {
    if (held.ranks[i - 1] == rank) {
      for (std::size_t j = i; j < held.count; ++j) held.ranks[j - 1] = held.ranks[j];
      --held.count;
      return;
    }
  }
}
#else
void note_lock(LockRank) noexcept {}
void note_unlock(LockRank) noexcept {}
#endif

}  // namespace ledgrove::desktop::detail
