#include "ledgrove/desktop/core/folder_writers.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ledgrove::desktop {
namespace {

// Each task on a detached thread of its own; the names the writes were started under.
struct Threads {
  std::vector<std::string> names;
  FolderWriters::Starter starter() {
    return [this](std::string_view name, std::function<void()> task) {
      names.emplace_back(name);
      std::thread(std::move(task)).detach();
      return true;
    };
  }
};

TEST(FolderWriters, EachWriteRunsOnAThreadOfItsOwnAndAnswersItsResult) {
  Threads threads;
  FolderWriters writers(4, threads.starter());
  const auto caller = std::this_thread::get_id();
  auto where = writers.run("export-write", [] { return std::this_thread::get_id(); });
  ASSERT_TRUE(where);
  EXPECT_NE(where->get(), caller);
  auto failing = writers.run("backup-write", []() -> int { throw std::runtime_error("folder gone"); });
  ASSERT_TRUE(failing);
  EXPECT_THROW(failing->get(), std::runtime_error);
  EXPECT_EQ(threads.names, (std::vector<std::string>{"export-write", "backup-write"}));
  EXPECT_EQ(writers.out(), 0U) << "a place is free again once its answer is ready";
}

// Writes held by their folder take their places only: one past the cap is refused at once, and a
// place freed lets the next one in at once.
TEST(FolderWriters, PastTheCapAWriteIsRefusedAtOnceNotQueued) {
  Threads threads;
  FolderWriters writers(3, threads.starter());
  std::promise<void> folder_answers;
  const std::shared_future<void> gate = folder_answers.get_future().share();
  std::vector<std::future<int>> held;
  for (int i = 0; i < 3; ++i) {
    auto answer = writers.run("export-write", [gate, i] {
      gate.wait();
      return i;
    });
    ASSERT_TRUE(answer);
    held.push_back(std::move(*answer));
  }
  EXPECT_EQ(writers.out(), 3U);
  bool ran = false;
  EXPECT_FALSE(writers.run("export-write", [&ran] { ran = true; })) << "refused while every place is held";
  EXPECT_FALSE(ran);
  EXPECT_EQ(threads.names.size(), 3U) << "no thread was started for it";

  folder_answers.set_value();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(held[static_cast<std::size_t>(i)].get(), i);
  auto next = writers.run("export-write", [] { return 7; });
  ASSERT_TRUE(next);
  EXPECT_EQ(next->get(), 7);
}

TEST(FolderWriters, AWriteNoThreadCouldBeStartedForIsRefusedAndHoldsNoPlace) {
  FolderWriters writers(1, [](std::string_view, std::function<void()>) { return false; });
  for (int i = 0; i < 2; ++i) {
    bool ran = false;
    EXPECT_FALSE(writers.run("restore-write", [&ran] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(writers.out(), 0U);
  }
}

}  // namespace
}  // namespace ledgrove::desktop
