// Real children over real pipes: echo, exit status, a child that ignores SIGTERM, deadlines,
// what the child inherits.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "ledgrove/platform/child_process.hpp"

namespace ledgrove::platform {
namespace {

using namespace std::chrono_literals;

class ChildProcessTest : public ::testing::Test {
 protected:
  // Our writes into a child that has gone must fail, not kill the test.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  static std::unique_ptr<ChildProcess> shell(const std::string& script) {
    auto child = spawn_child({"/bin/sh", {"-c", script}});
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message());
    return child ? std::move(*child) : nullptr;
  }
  static ChildClock::time_point in(std::chrono::milliseconds wait) { return ChildClock::now() + wait; }
};

TEST_F(ChildProcessTest, EchoesItsInputToTheEnd) {
  auto child = spawn_child({"/bin/cat", {}});
  ASSERT_TRUE(child.has_value());
  std::string sent;
  for (int i = 0; i < 10000; ++i) sent += "line " + std::to_string(i) + "\n";  // beyond one pipe buffer
  ASSERT_TRUE((*child)->write_input(sent.substr(0, 100)));
  ASSERT_TRUE((*child)->write_input(sent.substr(100, 20000)));
  // cat writes back as it reads; what it wrote so far is read while the rest goes in.
  auto first = read_output_until(**child, in(200ms));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE((*child)->write_input(sent.substr(20100)));
  (*child)->close_input();
  auto rest = read_output_until(**child, in(10s));
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*first + *rest, sent);
  auto exit = (*child)->wait_until(in(10s));
  ASSERT_TRUE(exit.has_value());
  ASSERT_TRUE(exit->has_value());
  EXPECT_TRUE((*exit)->success());
}

TEST_F(ChildProcessTest, ReportsHowTheChildEnded) {
  struct Row {
    std::string script;
    ChildExit exit;
  };
  const std::vector<Row> rows = {
      {"exit 0", {true, 0, 0}},
      {"exit 3", {true, 3, 0}},
      {"exit 255", {true, 255, 0}},
      {"kill -KILL $$", {false, 0, SIGKILL}},
      {"kill -TERM $$", {false, 0, SIGTERM}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    auto child = shell(row.script);
    ASSERT_NE(child, nullptr);
    auto exit = child->wait_until(in(10s));
    ASSERT_TRUE(exit.has_value());
    ASSERT_TRUE(exit->has_value());
    EXPECT_EQ(**exit, row.exit);
    // The exit is kept: asking again answers the same, though the child is reaped.
    auto again = child->try_wait();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *exit);
    EXPECT_TRUE(child->terminate().has_value());
  }
}

TEST_F(ChildProcessTest, KillsAChildThatIgnoresTermination) {
  // The shell reports once its trap is set, so the test never races the trap.
  auto child = shell("trap '' TERM; echo ready; while :; do sleep 1; done");
  ASSERT_NE(child, nullptr);
  std::array<char, 16> buffer{};
  ASSERT_TRUE(child->wait_output(in(10s)).value_or(false));
  ASSERT_GT(child->read_output(buffer).value_or(0), 0u);

  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  auto still = child->wait_until(in(100ms));
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->has_value()) << "the child should have ignored SIGTERM";
  auto polled = child->try_wait();
  ASSERT_TRUE(polled.has_value());
  EXPECT_FALSE(polled->has_value());

  ASSERT_TRUE(child->terminate().has_value());
  auto exit = child->wait_until(in(10s));
  ASSERT_TRUE(exit.has_value());
  ASSERT_TRUE(exit->has_value());
  EXPECT_EQ(**exit, (ChildExit{false, 0, SIGKILL}));
}

TEST_F(ChildProcessTest, WaitsNoLongerThanItsDeadline) {
  auto child = shell("sleep 30");
  ASSERT_NE(child, nullptr);
  const auto begin = ChildClock::now();
  auto exit = child->wait_until(begin + 150ms);
  const auto waited = ChildClock::now() - begin;
  ASSERT_TRUE(exit.has_value());
  EXPECT_FALSE(exit->has_value());
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 5s);
  // Nothing is written and the output stays open: the read gives up at its deadline too.
  auto ready = child->wait_output(in(50ms));
  ASSERT_TRUE(ready.has_value());
  EXPECT_FALSE(*ready);
  auto reaped = child->kill_and_reap();
  ASSERT_TRUE(reaped.has_value());
  EXPECT_EQ(*reaped, (ChildExit{false, 0, SIGKILL}));
}

TEST_F(ChildProcessTest, StartsCleanAndApart) {
  // An inheritable descriptor of ours must not reach the child.
  int stray[2];
  ASSERT_EQ(::pipe(stray), 0);
  ::setenv("LEDGROVE_CHILD_TEST", "leak", 1);
  auto child = shell(
      "env | wc -l; ls /proc/self/fd | wc -l; "
      "if [ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ]; then echo own-group; else echo shared-group; fi; "
      "readlink /proc/self/fd/2");
  ::unsetenv("LEDGROVE_CHILD_TEST");
  ::close(stray[0]);
  ::close(stray[1]);
  ASSERT_NE(child, nullptr);
  child->close_input();
  auto output = read_output_until(*child, in(10s));
  ASSERT_TRUE(output.has_value());
  // The shell sets PWD (and may set a few more) itself; nothing comes from our environment.
  EXPECT_EQ(output->find("leak"), std::string::npos);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < output->size();) {
    const std::size_t end = output->find('\n', start);
    lines.push_back(output->substr(start, end - start));
    start = end == std::string::npos ? output->size() : end + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << *output;
  EXPECT_LE(std::stoi(lines[0]), 3) << "environment lines";
  // 0, 1, 2 and the descriptor ls opens for the folder it lists.
  EXPECT_EQ(std::stoi(lines[1]), 4) << "descriptors";
  EXPECT_EQ(lines[2], "own-group");
  EXPECT_EQ(lines[3], "/dev/null");
  auto exit = child->wait_until(in(10s));
  ASSERT_TRUE(exit.has_value() && exit->has_value());
}

TEST_F(ChildProcessTest, RefusesAProgramThatCannotRun) {
  auto missing = spawn_child({"/nonexistent/ledgrove-worker", {}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST_F(ChildProcessTest, FailsToWriteToAChildThatHasGone) {
  auto child = shell("exec 0<&-; exit 0");
  ASSERT_NE(child, nullptr);
  auto exit = child->wait_until(in(10s));
  ASSERT_TRUE(exit.has_value() && exit->has_value());
  auto written = child->write_input("x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), std::errc::broken_pipe);
  // Our end of the output reads as ended.
  auto output = read_output_until(*child, in(1s));
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(*output, "");
}

TEST_F(ChildProcessTest, LeavesNoChildBehindItsHandle) {
  pid_t pid = -1;
  {
    auto child = shell("sleep 30");
    ASSERT_NE(child, nullptr);
    pid = child->pid();
  }
  // Killed and reaped: the id names no process, not even a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace ledgrove::platform
