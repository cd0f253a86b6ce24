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
  auto where = writers.run(FolderWriters::Kind::Export, "export-write", [] { return std::this_thread::get_id(); });
  ASSERT_TRUE(where);
  EXPECT_NE(where->get(), caller);
  auto failing =
      writers.run(FolderWriters::Kind::Backup, "backup-write", []() -> int { throw std::runtime_error("folder gone"); });
  ASSERT_TRUE(failing);
  EXPECT_THROW(failing->get(), std::runtime_error);
  EXPECT_EQ(threads.names, (std::vector<std::string>{"export-write", "backup-write"}));
  EXPECT_EQ(writers.out(FolderWriters::Kind::Export) + writers.out(FolderWriters::Kind::Backup), 0U)
      << "a place is free again once its answer is ready";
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
    auto answer = writers.run(FolderWriters::Kind::Export, "export-write", [gate, i] {
      gate.wait();
      return i;
    });
    ASSERT_TRUE(answer);
    held.push_back(std::move(*answer));
  }
  EXPECT_EQ(writers.out(FolderWriters::Kind::Export), 3U);
  bool ran = false;
  EXPECT_FALSE(writers.run(FolderWriters::Kind::Export, "export-write", [&ran] { ran = true; }))
      << "refused while every place is held";
  EXPECT_FALSE(ran);
  EXPECT_EQ(threads.names.size(), 3U) << "no thread was started for it";

  folder_answers.set_value();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(held[static_cast<std::size_t>(i)].get(), i);
  auto next = writers.run(FolderWriters::Kind::Export, "export-write", [] { return 7; });
  ASSERT_TRUE(next);
  EXPECT_EQ(next->get(), 7);
}

// Exports held by a share that stopped answering take the exports' places only: a backup's and a
// restore's writers into another folder still start, each kind up to its own cap, and the held
// exports stay counted as held.
TEST(FolderWriters, HeldExportsAtTheirCapRefuseNoBackupOrRestore) {
  Threads threads;
  constexpr std::size_t kCap = 3;
  FolderWriters writers(kCap, threads.starter());
  std::promise<void> share_answers;
  const std::shared_future<void> share = share_answers.get_future().share();
  std::promise<void> stick_answers;
  const std::shared_future<void> stick = stick_answers.get_future().share();
  std::vector<std::future<void>> held;
  for (std::size_t i = 0; i < kCap; ++i) {
    auto answer = writers.run(FolderWriters::Kind::Export, "export-write", [share] { share.wait(); });
    ASSERT_TRUE(answer);
    held.push_back(std::move(*answer));
  }
  ASSERT_FALSE(writers.run(FolderWriters::Kind::Export, "export-write", [] {})) << "the exports' cap is reached";

  struct Row {
    FolderWriters::Kind kind;
    const char* name;
  };
  for (const Row row :
       {Row{FolderWriters::Kind::Backup, "backup-write"}, Row{FolderWriters::Kind::Restore, "restore-write"}}) {
    SCOPED_TRACE(row.name);
    auto made = writers.run(row.kind, row.name, [] { return 1; });
    ASSERT_TRUE(made) << "refused behind the held exports";
    EXPECT_EQ(made->get(), 1);
    // Up to its own cap, held as the exports are; one more of the kind is refused.
    for (std::size_t i = 0; i < kCap; ++i) {
      auto answer = writers.run(row.kind, row.name, [stick] { stick.wait(); });
      ASSERT_TRUE(answer);
      held.push_back(std::move(*answer));
    }
    EXPECT_EQ(writers.out(row.kind), kCap);
    EXPECT_FALSE(writers.run(row.kind, row.name, [] {}));
  }
  EXPECT_EQ(writers.out(FolderWriters::Kind::Export), kCap);
  EXPECT_EQ(threads.names.size(), 3 * kCap + 2) << "a thread for each write started, none for one refused";

  share_answers.set_value();
  stick_answers.set_value();
  for (auto& answer : held) answer.get();
  for (const auto kind : {FolderWriters::Kind::Export, FolderWriters::Kind::Backup, FolderWriters::Kind::Restore}) {
    EXPECT_EQ(writers.out(kind), 0U);
  }
}

TEST(FolderWriters, AWriteNoThreadCouldBeStartedForIsRefusedAndHoldsNoPlace) {
  FolderWriters writers(1, [](std::string_view, std::function<void()>) { return false; });
  for (int i = 0; i < 2; ++i) {
    bool ran = false;
    EXPECT_FALSE(writers.run(FolderWriters::Kind::Restore, "restore-write", [&ran] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(writers.out(FolderWriters::Kind::Restore), 0U);
  }
}

}  // namespace
}  // namespace ledgrove::desktop
