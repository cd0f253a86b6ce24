#pragma once
// FolderWriters: the threads of the writes into a folder the person chose (an export's file, a
// backup, a restore). Such a folder may be a share or a stick that stops answering, and a write
// into it is then held for as long as the folder is: on the BlockingPool a few such writes would
// take every thread the dialogs, the checks and the store reads wait for. So each write has a
// thread of its own, started by the program's task starter (which counts it for the exit), and
// at most `cap` of each kind are out at once: one more is refused at once, never queued behind
// held ones. Each kind has a cap of its own, so that exports held by a share never refuse a backup
// or a restore into another folder: a person may press "Exportar" many times while a share is
// held, whereas a backup and a restore are made one at a time (the coordinator's quiesce guard)
// and stay out past their answer only when given up while an end waited; their own cap bounds
// how many of those a folder may hold.
//
// run() answers the future of the write's result, or none when it was refused (the cap reached,
// or no thread could be started); what the write throws is kept in the future. A write's place
// is free again before its future is ready, so whoever waited for one may start the next.

#include <array>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ledgrove::desktop {

class FolderWriters {
 public:
  // Starts `task` on a thread of its own under `name`; false when no thread could be started
  // (the task is then dropped without running).
  using Starter = std::function<bool(std::string_view name, std::function<void()> task)>;

  enum class Kind : std::size_t { Export, Backup, Restore };

  // Far more than a person starts by hand while a folder is held, few beside the threads a
  // process may have (three kinds: at most 48 held writers in all).
  static constexpr std::size_t kDefaultCap = 16;

  // `cap` of each kind, at least one write at a time.
  FolderWriters(std::size_t cap, Starter start)
      : cap_(cap == 0 ? 1 : cap), start_(std::move(start)), out_(std::make_shared<Counts>()) {}
  FolderWriters(const FolderWriters&) = delete;
  FolderWriters& operator=(const FolderWriters&) = delete;

  template <class F>
  [[nodiscard]] std::optional<std::future<std::invoke_result_t<std::decay_t<F>&>>> run(Kind kind,
                                                                                       std::string_view name,
                                                                                       F&& work) {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    if (!take_place(kind)) return std::nullopt;
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> answer = promise->get_future();
    // Held by a shared_ptr: the starter takes a copyable std::function, the work may not be.
    auto held = std::make_shared<std::decay_t<F>>(std::forward<F>(work));
    std::shared_ptr<std::atomic<std::size_t>> out(out_, &(*out_)[index(kind)]);
    const bool started = start_ && start_(name, [promise, held, out] {
      bool left = false;
      const auto leave = [&out, &left] {
        if (!std::exchange(left, true)) out->fetch_sub(1, std::memory_order_acq_rel);
      };
      try {
        if constexpr (std::is_void_v<R>) {
          (*held)();
          leave();
          promise->set_value();
        } else {
          R result = (*held)();
          leave();
          promise->set_value(std::move(result));
        }
      } catch (...) {
        leave();
        promise->set_exception(std::current_exception());
      }
    });
    if (!started) {
      (*out_)[index(kind)].fetch_sub(1, std::memory_order_acq_rel);
      return std::nullopt;
    }
    return answer;
  }

  // How many writes of `kind` are out now.
  [[nodiscard]] std::size_t out(Kind kind) const noexcept {
    return (*out_)[index(kind)].load(std::memory_order_acquire);
  }

 private:
  static constexpr std::size_t kKinds = 3;
  using Counts = std::array<std::atomic<std::size_t>, kKinds>;

  static constexpr std::size_t index(Kind kind) noexcept { return static_cast<std::size_t>(kind); }

  bool take_place(Kind kind) {
    std::atomic<std::size_t>& out = (*out_)[index(kind)];
    std::size_t now = out.load(std::memory_order_acquire);
    while (now < cap_) {
      if (out.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }

  std::size_t cap_;
  Starter start_;
  // Shared with the writes' threads, which may outlive this owner.
  std::shared_ptr<Counts> out_;
};

}  // namespace ledgrove::desktop
