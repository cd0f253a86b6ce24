/*
 * Sends the guided tour's commands through a dispatcher that runs its tasks inline, so an answer
 * is there as soon as the call returns. The tests give the tour state a folder and then look at
 * two things: what the commands answer and what lies on disk afterwards. A second set of commands
 * over the same folder plays the restarted program, which knows of a dismissal only through the
 * state file. Refused calls, failed writes and the demonstration itself must leave no trace in the
 * folder.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "ledgrove/desktop/commands/tour.hpp"
#include "ledgrove/desktop/updater/update_state.hpp"
#include "support/harness.hpp"

namespace ledgrove::desktop::commands {
namespace {

namespace json = contracts::json;
using testing::foreign_window;
using testing::main_window;
using testing::TempDir;

// The three commands behind a real dispatcher, with the tour state over `folder`.
class TourCommands {
 public:
  explicit TourCommands(const std::filesystem::path& folder) {
    auto registry = std::make_shared<shell::CommandRegistry>();
    register_tour_commands(*registry);
    auto states = std::make_shared<shell::ManagedStates>();
    states->manage(shell::state_names::kTourStateStore, std::make_shared<TourState>(folder));
    // Runs the task before dispatch returns and reports it as accepted. call() depends on this,
    // because it reads its answer right after dispatching.
    dispatcher_ = std::make_unique<shell::Dispatcher>(registry, states, [](std::function<void()> fn) {
      fn();
      return true;
    });
  }

  shell::CommandAnswer call(const std::string& name, shell::CallingWindow window = main_window()) {
    std::optional<shell::CommandAnswer> answer;
    shell::InvokeCall call;
    call.name = name;
    call.args = json::Value(json::Object{});
    call.window = std::move(window);
    // Writes to a local variable by reference, which holds only while tasks run inline: an answer
    // that came after call() had returned would write to a variable that no longer exists.
    call.resolve = [&](shell::CommandAnswer a) { answer = std::move(a); };
    EXPECT_TRUE(dispatcher_->dispatch(std::move(call)));
    EXPECT_TRUE(answer.has_value()) << name << " was not answered";
    return answer.value_or(std::unexpected(std::string("unanswered")));
  }

 private:
  std::unique_ptr<shell::Dispatcher> dispatcher_;
};

// The answer as the writer gives it: a one-member object kept in its written form.
json::Value seen(bool flag) { return json::Value::ordered_object({{"inviteSeen", json::Value(flag)}}); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TourCommands, EveryCommandRefusesAWindowThatIsNotTheMainOneOnItsOwnPage) {
  TempDir dir;
  TourCommands commands(dir.path());
  // One wrong part per caller: the label alone, then the site, then the host behind the program's
  // own scheme. A check of the label only, or of the scheme only, would let one of them through.
  const shell::CallingWindow callers[] = {
      foreign_window("settings", "ledgrove://localhost/"),
      foreign_window("main", "https://example.com/"),
      foreign_window("main", "ledgrove://elsewhere/"),
  };
  for (const char* name : {"get_tour_state", "dismiss_tour_invite", "run_demo_tour"}) {
    for (const auto& caller : callers) {
      auto answer = commands.call(name, caller);
      ASSERT_FALSE(answer) << name << " from " << caller.label << " " << caller.url;
      EXPECT_EQ(answer.error(), "FORBIDDEN");
    }
  }
  // A refused dismissal writes nothing.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "desktop-tour-state.json"));
  EXPECT_EQ(*commands.call("get_tour_state"), seen(false));
}

TEST(TourCommands, DismissalIsKeptInTheFileAndSeenAfterARestart) {
  TempDir dir;
  const auto folder = dir.path() / "data" / "dev.varneth.ledgrove";  // not made yet
  {
    // The block ends the first instance before the file is read and a second one starts, so the
    // later answer cannot come from its memory.
    TourCommands commands(folder);
    EXPECT_EQ(*commands.call("get_tour_state"), seen(false));
    EXPECT_EQ(*commands.call("dismiss_tour_invite"), seen(true));
    EXPECT_EQ(*commands.call("get_tour_state"), seen(true));
    // A second dismissal succeeds and writes the same bytes.
    EXPECT_EQ(*commands.call("dismiss_tour_invite"), seen(true));
  }
  // Compares the whole text, so added whitespace or a final line break would fail here too.
  EXPECT_EQ(read_file(folder / "desktop-tour-state.json"), R"({"inviteSeen":true})");
  EXPECT_FALSE(std::filesystem::exists(folder / "desktop-tour-state.json.tmp"));
  TourCommands restarted(folder);
  EXPECT_EQ(*restarted.call("get_tour_state"), seen(true));
}

TEST(TourCommands, AFailedDismissalAnswersUnavailableAndKeepsOfferingTheInvitation) {
  TempDir dir;
  // The data folder's place is taken by a file: the folder cannot be made.
  const auto blocked = dir.path() / "blocked";
  std::ofstream(blocked) << "x";
  TourCommands no_folder(blocked / "dev.varneth.ledgrove");
  // The state file's place is taken by a folder: the move over it fails.
  const auto folder = dir.path() / "data";
  // The child folder keeps the state file's place from being an empty folder, which a plain remove
  // could have cleared out of the way.
  std::filesystem::create_directories(folder / "desktop-tour-state.json" / "inside");
  TourCommands no_move(folder);
  for (auto* commands : {&no_folder, &no_move}) {
    auto answer = commands->call("dismiss_tour_invite");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "TOUR_STATE_UNAVAILABLE");
    // The state in memory must not run ahead of the disk: had the failed dismissal set it first,
    // this would answer true until the next restart.
    EXPECT_EQ(*commands->call("get_tour_state"), seen(false));
  }
  // The failed move must also clean up the temporary that was to become the state file.
  EXPECT_FALSE(std::filesystem::exists(folder / "desktop-tour-state.json.tmp"));
}

TEST(TourCommands, TheDemonstrationAnswersTheSameSummaryOnEveryCall) {
  TempDir dir;
  TourCommands commands(dir.path());
  auto first = commands.call("run_demo_tour");
  ASSERT_TRUE(first) << first.error();
  auto second = commands.call("run_demo_tour");
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);

  const json::Value& result = *first;
  ASSERT_NE(result.find("label"), nullptr);
  EXPECT_EQ(*result.find("label")->if_string(), "DEMONSTRACAO");
  const auto* automatic = result.find("automaticItems")->if_array();
  const auto* review = result.find("reviewItems")->if_array();
  ASSERT_NE(automatic, nullptr);
  ASSERT_NE(review, nullptr);
  EXPECT_GT(automatic->size(), 0u);
  // The two counts are sent beside the lists they count, so they are held to the lists' sizes and
  // not to fixed numbers that a change of the demonstration data would break.
  EXPECT_EQ(*result.find("automatic")->if_unsigned(), automatic->size());
  EXPECT_EQ(*result.find("pending")->if_unsigned(), review->size());
  const auto* rows = result.find("rows")->if_array();
  ASSERT_NE(rows, nullptr);
  ASSERT_FALSE(rows->empty());
  // Each row points back at its line in a built-in file, which has no sheet.
  for (const auto& row : *rows) {
    const json::Value* origin = row.find("origin");
    ASSERT_NE(origin, nullptr);
    EXPECT_TRUE(origin->find("sheet")->is_null());
    EXPECT_NE(origin->find("sourceId"), nullptr);
  }
  // Nothing was written for it.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace ledgrove::desktop::commands
