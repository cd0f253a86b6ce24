#pragma once
// Whether an end is waiting for work that writes into or reads from a person's folder.
//
// A folder on a network share may answer each call late, or flush a large file for minutes, and
// still be making progress: work that nobody ends waits for it however long it takes. Only while
// an end waits (a "Sair" whose quit waits for the coordinator, a sign-out the page waits on, the
// exit's wait for its threads) is a call out past the end's bound given up, so that the end goes
// on. Each end holds a Hold for as long as it waits; the work asks any() while it waits for its
// own calls.

#include <atomic>
#include <cstdint>

namespace ledgrove::desktop::commands {

class EndWaits {
 public:
  class Hold {
   public:
    Hold() = default;
    explicit Hold(EndWaits& owner) noexcept;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();
    // The end no longer waits (it went on, or was withdrawn); idempotent.
    void release() noexcept;

   private:
    EndWaits* owner_ = nullptr;
  };

  EndWaits() = default;
  EndWaits(const EndWaits&) = delete;
  EndWaits& operator=(const EndWaits&) = delete;

  // An end begins to wait, until the hold goes.
  [[nodiscard]] Hold hold() noexcept { return Hold(*this); }
  // At least one end waits now.
  [[nodiscard]] bool any() const noexcept { return count_.load(std::memory_order_acquire) > 0; }

 private:
  std::atomic<std::uint32_t> count_{0};
};

// The program's one record of its waiting ends.
[[nodiscard]] EndWaits& end_waits() noexcept;

}  // namespace ledgrove::desktop::commands
