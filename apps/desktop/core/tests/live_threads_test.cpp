// The count the exit waits on. A test program of its own: the count is the whole process's.

#include "ledgrove/desktop/core/live_threads.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <utility>

namespace ledgrove::desktop {
namespace {

using namespace std::chrono_literals;

bool none_left_now() { return wait_for_live_threads(std::chrono::steady_clock::now()); }

// The crypto library's blocks not yet freed, counted from its first allocation on.
std::atomic<long> crypto_blocks{0};

void* counted_malloc(std::size_t size, const char*, int) {
  void* block = std::malloc(size);
  if (block != nullptr) crypto_blocks.fetch_add(1);
  return block;
}
void counted_free(void* block, const char*, int) {
  if (block != nullptr) crypto_blocks.fetch_sub(1);
  std::free(block);
}
void* counted_realloc(void* block, std::size_t size, const char* file, int line) {
  if (block == nullptr) return counted_malloc(size, file, line);
  if (size == 0) {
    counted_free(block, file, line);
    return nullptr;
  }
  return std::realloc(block, size);
}
// Before main: the library takes other allocators only before its first allocation.
const bool crypto_counted = CRYPTO_set_mem_functions(&counted_malloc, &counted_realloc, &counted_free) == 1;

TEST(LiveThreads, EachCountedThreadIsCountedOutOnceWhateverHandsItOn) {
  ASSERT_TRUE(none_left_now());
  {
    LiveThread first = count_live_thread();
    LiveThread second = count_live_thread();
    EXPECT_EQ(live_thread_count(), 2u);
    LiveThread moved = std::move(first);  // handed to the thread's body
    first.leave();                        // what was handed on is not counted out here
    EXPECT_EQ(live_thread_count(), 2u);
    moved = std::move(second);  // the one it held goes, the one it takes stays counted
    EXPECT_EQ(live_thread_count(), 1u);
    moved.leave();
    moved.leave();
    EXPECT_TRUE(none_left_now());
    LiveThread last = count_live_thread();
    EXPECT_FALSE(none_left_now());
  }
  EXPECT_TRUE(none_left_now()) << "a counted thread that went was not counted out";
}

TEST(LiveThreads, TheWaitEndsWhenTheLastThreadIsDoneOrAtItsDeadline) {
  std::thread thread([live = count_live_thread()]() mutable {
    std::this_thread::sleep_for(300ms);
    live.leave();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_live_threads(start + 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_TRUE(wait_for_live_threads(start + 30s));
  thread.join();
}

// Threads the exit no longer waits for end the wait once they are all that is left, and a thread
// that ends meanwhile is not taken for one of them.
TEST(LiveThreads, TheWaitEndsWhenOnlyThreadsNotWaitedForAreLeft) {
  ASSERT_TRUE(none_left_now());
  std::atomic<std::size_t> not_waited_for{0};
  const auto strays = [&] { return not_waited_for.load(); };
  LiveThread held_by_its_folder = count_live_thread();
  LiveThread other = count_live_thread();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_live_threads(start + 50ms, strays)) << "two left, none let go";
  not_waited_for = 1;
  EXPECT_FALSE(wait_for_live_threads(std::chrono::steady_clock::now() + 50ms, strays)) << "one of two is let go";
  std::thread ends([other = std::move(other)]() mutable {
    std::this_thread::sleep_for(100ms);
    other.leave();
  });
  EXPECT_TRUE(wait_for_live_threads(std::chrono::steady_clock::now() + 30s, strays));
  EXPECT_EQ(live_thread_count(), 1u);
  ends.join();
  held_by_its_folder.leave();
  EXPECT_TRUE(none_left_now());
}

// The exit waits for the count and then tears the crypto library down; what a thread still
// keeps of the library's then is freed under that teardown or lost.
TEST(LiveThreads, ACountedOutThreadHoldsNoCryptoLibraryState) {
  ASSERT_TRUE(crypto_counted);
  std::array<unsigned char, 16> bytes{};
  // The library's shared state is made on the first use, before the blocks are read.
  ASSERT_EQ(RAND_bytes(bytes.data(), static_cast<int>(bytes.size())), 1);
  ASSERT_EQ(RAND_priv_bytes(bytes.data(), static_cast<int>(bytes.size())), 1);
  const long before = crypto_blocks.load();

  std::promise<long> counted_out;
  std::promise<void> go_on;
  std::thread thread([live = count_live_thread(), &counted_out, gone = go_on.get_future()]() mutable {
    std::array<unsigned char, 16> drawn{};
    const bool drew = RAND_bytes(drawn.data(), static_cast<int>(drawn.size())) == 1 &&
                      RAND_priv_bytes(drawn.data(), static_cast<int>(drawn.size())) == 1;
    live.leave();
    counted_out.set_value(drew ? crypto_blocks.load() : -1);
    gone.wait();  // still running: nothing has ended the thread's own state
  });
  const long after = counted_out.get_future().get();
  go_on.set_value();
  thread.join();
  ASSERT_NE(after, -1) << "the thread drew no random bytes";
  EXPECT_EQ(after, before) << "the thread counted out while still keeping " << after - before
                           << " blocks of the crypto library's";
}

}  // namespace
}  // namespace ledgrove::desktop
