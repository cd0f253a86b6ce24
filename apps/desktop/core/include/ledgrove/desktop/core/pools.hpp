#pragma once
// BlockingPool: the desktop program's one pool for work that blocks (file reads, imports, store
// calls), so that a command's or a local API request's caller never runs it on its own thread.
// A thin owner of a Boost.Asio thread_pool.
//
// run() queues a callable and answers a future of its result. What the callable throws is kept in
// the future and rethrown by get() on the waiting thread; nothing thrown ever reaches a pool
// thread's loop (which would end the program). A callable that itself waits for another run() on
// the same pool can deadlock a pool of one thread: bodies run on the pool call their blocking
// work directly.
//
// Destruction (or join()) waits for every queued callable to finish; run() after join() answers a
// future whose get() throws std::future_error (broken promise) instead of running the callable.

#include <atomic>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace ledgrove::desktop {

class BlockingPool {
 public:
  // At least one thread.
  explicit BlockingPool(std::size_t threads) : pool_(threads == 0 ? 1 : threads) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() { join(); }

  // The default size for the desktop program: enough for a preflight, a prepare and a local API
  // request at once without holding up a short store read.
  static constexpr std::size_t kDefaultThreads = 4;

  template <class F>
  [[nodiscard]] std::future<std::invoke_result_t<std::decay_t<F>&>> run(F&& work) {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    // shared_ptr: Asio copies handlers in some paths, a packaged_task cannot be copied.
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
    std::future<R> answer = task->get_future();
    if (joined_.load(std::memory_order_acquire)) return broken<R>();
    boost::asio::post(pool_, [task] { (*task)(); });
    return answer;
  }

  // Waits for the queued work and stops the threads; idempotent. Not to be called from a pool
  // thread.
  void join() {
    if (joined_.exchange(true, std::memory_order_acq_rel)) return;
    pool_.join();
  }

 private:
  template <class R>
  static std::future<R> broken() {
    std::promise<R> never;
    return never.get_future();  // the promise goes: get() throws broken_promise
  }

  boost::asio::thread_pool pool_;
  std::atomic<bool> joined_{false};
};

}  // namespace ledgrove::desktop
