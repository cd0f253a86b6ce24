#include "ledgrove/desktop/shell/worker_gate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace ledgrove::desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts the launches that came through the gate; starts nothing.
class CountingLauncher final : public runs::WorkerLauncher {
 public:
  std::expected<std::shared_ptr<platform::Child>, std::error_code> launch(const platform::ChildCommand&) override {
    launches.fetch_add(1);
    return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
  }
  std::atomic<int> launches{0};
};

class WorkerGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ledgrove-worker-gate-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(WorkerGateTest, ALaunchGoesOnAtOnceUnlessAFifoIsThere) {
  const struct {
    const char* what;
    bool plain_file;
  } cases[] = {{"nothing at the path", false}, {"a plain file at the path", true}};
  for (const auto& c : cases) {
    const fs::path gate = dir_ / "gate";
    fs::remove(gate);
    if (c.plain_file) std::ofstream(gate) << "x";
    auto counting = std::make_shared<CountingLauncher>();
    GatedWorkerLauncher launcher(gate, counting);
    EXPECT_FALSE(launcher.launch({"/bin/true", {}}).has_value()) << c.what;
    EXPECT_EQ(counting->launches.load(), 1) << c.what;
  }
}

// The flow's side: a writer can open the FIFO only once a launch waits there, and the launch goes
// on only once that writer has closed it again.
TEST_F(WorkerGateTest, AFifoHoldsTheLaunchFromTheWritersOpenToItsClose) {
  const fs::path gate = dir_ / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // Nobody waits at the gate yet: the flow cannot tell a run has come to its worker's start.
  ASSERT_EQ(::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), -1);
  EXPECT_EQ(errno, ENXIO);

  auto counting = std::make_shared<CountingLauncher>();
  GatedWorkerLauncher launcher(gate, counting);
  auto launched = std::async(std::launch::async, [&] { return launcher.launch({"/bin/true", {}}).has_value(); });
  int writer = -1;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((writer = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(writer, 0) << "the launch never came to the gate";
  // Held: whatever the writer sends, the launch waits for its close.
  ASSERT_EQ(::write(writer, "go", 2), 2);
  EXPECT_EQ(launched.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(counting->launches.load(), 0);
  fs::remove(gate);
  ::close(writer);
  ASSERT_EQ(launched.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(launched.get());
  EXPECT_EQ(counting->launches.load(), 1);
  // Once the flow has taken the FIFO away, the next launch goes on at once.
  EXPECT_FALSE(launcher.launch({"/bin/true", {}}).has_value());
  EXPECT_EQ(counting->launches.load(), 2);
}

}  // namespace
}  // namespace ledgrove::desktop::shell
