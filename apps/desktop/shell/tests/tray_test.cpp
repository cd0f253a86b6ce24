#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "ledgrove/desktop/shell/tray.hpp"

namespace ledgrove::desktop::shell {
namespace {

using namespace std::chrono_literals;

// A coordinator whose run ends after a number of stops, or never, or whose stop fails.
class FakeRun final : public RunControl {
 public:
  int stops_until_ended = 0;  // <0: never ends
  std::optional<std::string> stop_error;
  int stops = 0;
  bool closing = false;
  bool cancel_busy_while_active = true;

  bool active() const { return stops_until_ended < 0 || stops < stops_until_ended; }
  std::optional<std::string> stop_and_reap_active_run() override {
    ++stops;
    return stop_error;
  }
  bool request_quit_after_stop() override {
    closing = true;
    return !active();
  }
  CancelAnswer cancel_close_request() override {
    if (active()) return CancelAnswer::Busy;
    closing = false;
    return CancelAnswer::Done;
  }
  void clear_close_request() override { closing = false; }
  std::string run_status_text() override {
    if (closing) return std::string(kStatusClosing);
    return active() ? "Status: execução em andamento" : std::string(kStatusIdle);
  }
  void install_status_hook(std::function<void()>) override {}
};

const QuitTiming kQuick{1ms, 100ms};

TEST(QuitAfterStop, ExitsAsSoonAsNothingRuns) {
  FakeRun idle;
  std::vector<std::string> lines;
  auto set = [&lines](const std::string& t) { lines.push_back(t); };
  EXPECT_EQ(quit_after_stop(&idle, set, kQuick), QuitResult::Exit);
  EXPECT_EQ(idle.stops, 0);

  FakeRun running;
  running.stops_until_ended = 2;
  EXPECT_EQ(quit_after_stop(&running, set, kQuick), QuitResult::Exit);
  EXPECT_EQ(running.stops, 2);
  EXPECT_FALSE(lines.empty());
  EXPECT_EQ(quit_after_stop(nullptr, set, kQuick), QuitResult::NoCoordinator);
}

TEST(QuitAfterStop, ARunThatNeverEndsIsStoppedOnceMoreAndTheQuitWithdrawn) {
  FakeRun stuck;
  stuck.stops_until_ended = -1;
  std::string last;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(quit_after_stop(&stuck, [&last](const std::string& t) { last = t; }, kQuick), QuitResult::Withdrawn);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);  // bounded, not a spin without end
  EXPECT_GE(stuck.stops, 2);
  EXPECT_FALSE(stuck.closing);  // not left half-closed
  EXPECT_EQ(last, "Status: execução em andamento");
}

TEST(QuitAfterStop, AStopErrorWithdrawsTheQuit) {
  FakeRun failing;
  failing.stops_until_ended = 1;  // the run is over once stopped, but the stop reports the reap pending
  failing.stop_error = "RUN_STOP_REAP_PENDING";
  // The first repetition's request already finds nothing running.
  EXPECT_EQ(quit_after_stop(&failing, [](const std::string&) {}, kQuick), QuitResult::Exit);

  FakeRun active;
  active.stops_until_ended = -1;
  active.stop_error = "RUN_STOP_BUSY";
  EXPECT_EQ(quit_after_stop(&active, [](const std::string&) {}, kQuick), QuitResult::Withdrawn);
  EXPECT_EQ(active.stops, 1);
  EXPECT_FALSE(active.closing);  // the withdrawal timed out and cleared the mark
}

TEST(StopActiveRun, StopsAndRefreshesTheStatusLine) {
  FakeRun run;
  run.stops_until_ended = 1;
  std::string line;
  stop_active_run(&run, [&line](const std::string& t) { line = t; });
  EXPECT_EQ(run.stops, 1);
  EXPECT_EQ(line, kStatusIdle);
  IdleRunControl idle;
  int hook_runs = 0;
  idle.install_status_hook([&hook_runs] { ++hook_runs; });
  EXPECT_EQ(hook_runs, 1);  // the status line is set at once
  EXPECT_TRUE(idle.request_quit_after_stop());
  EXPECT_EQ(idle.run_status_text(), kStatusClosing);
  EXPECT_EQ(idle.cancel_close_request(), RunControl::CancelAnswer::Done);
  EXPECT_EQ(idle.run_status_text(), kStatusIdle);
}

}  // namespace
}  // namespace ledgrove::desktop::shell
