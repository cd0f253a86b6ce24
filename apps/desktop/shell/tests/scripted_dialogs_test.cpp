/*
 * Checks a dialog provider that answers from a file of JSON lines instead of asking a person. The
 * tests append answer lines, call open_files, save_file or pick_folder, and compare the result
 * and, in the first test, the log of requests. Answers are taken in file order, so a line has to
 * be appended before the call that uses it. A failure is an error string with a code at its start,
 * while a cancelled dialog is a success that holds no path.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ledgrove/desktop/shell/scripted_dialogs.hpp"

namespace ledgrove::desktop::shell {
namespace {

namespace fs = std::filesystem;

class ScriptedDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("ledgrove-dialogs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the line is in the file before the
  // next dialog call reads it.
  void append(const std::string& line) { std::ofstream(script(), std::ios::app) << line << "\n"; }
  fs::path script() const { return dir_ / "answers.jsonl"; }
  fs::path log() const { return dir_ / "requests.jsonl"; }
  std::string read_log() const {
    std::ifstream in(log());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path dir_;
};

TEST_F(ScriptedDialogsTest, AnswersInOrderAndReadsLinesAppendedAfterItsStart) {
  // Neither file exists yet: the provider has to accept a script that appears after its
  // construction.
  ScriptedDialogProvider dialogs(script(), log());
  append(R"({"dialog":"open","paths":["/data/erp.csv","/data/bank.ofx"]})");
  // A blank line uses up no answer: the save below gets the third line, not an error.
  append("");
  append(R"({"dialog":"save","cancel":true})");
  auto files = dialogs.open_files("Selecionar fontes", {{"Planilhas", {"*.csv", "*.xlsx"}}}, true);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, (std::vector<fs::path>{"/data/erp.csv", "/data/bank.ofx"}));
  auto cancelled = dialogs.save_file("Exportar", "resultado.csv", {});
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(cancelled->has_value());
  // The test learns the folder only now and adds its answer.
  append(R"({"dialog":"folder","path":"/data/backups"})");
  auto folder = dialogs.pick_folder("Destino do backup");
  ASSERT_TRUE(folder);
  EXPECT_EQ(**folder, fs::path("/data/backups"));
  // One line for each request, keys in alphabetical order; fields a dialog has no use for are
  // still written, with empty or false values.
  EXPECT_EQ(read_log(),
            R"({"defaultName":"","dialog":"open","filters":[{"name":"Planilhas","patterns":["*.csv","*.xlsx"]}],)"
            R"("multiple":true,"title":"Selecionar fontes"})" "\n"
            R"({"defaultName":"resultado.csv","dialog":"save","filters":[],"multiple":false,"title":"Exportar"})" "\n"
            R"({"defaultName":"","dialog":"folder","filters":[],"multiple":false,"title":"Destino do backup"})" "\n");
}

TEST_F(ScriptedDialogsTest, AnUnexpectedOrBadAnswerFailsTheDialog) {
  struct Case {
    std::string line;  // empty: no line at all
    std::string error_prefix;
  };
  const Case cases[] = {
      {"", "DIALOG_SCRIPT_EXHAUSTED"},
      {R"({"dialog":"open","path":"/x.csv"})", "DIALOG_SCRIPT_MISMATCH"},
      {R"({"dialog":"save","path":"relative/out.csv"})", "DIALOG_SCRIPT_INVALID"},
      {R"({"dialog":"save"})", "DIALOG_SCRIPT_INVALID"},
      {R"({"dialog":"save","paths":[]})", "DIALOG_SCRIPT_INVALID"},
      {R"({"dialog":"save","path":"/a",)", "DIALOG_SCRIPT_INVALID"},
      {R"({"dialog":"save","error":"NO_DISPLAY"})", "NO_DISPLAY"},
  };
  for (const auto& c : cases) {
    // Each case starts with no script and a new provider, so no line or reading position carries
    // over; the first case leaves the file missing.
    fs::remove(script());
    if (!c.line.empty()) append(c.line);
    ScriptedDialogProvider dialogs(script(), std::nullopt);
    auto answer = dialogs.save_file("Exportar", "x.csv", {});
    ASSERT_FALSE(answer) << c.line;
    // Only the code at the start is compared, so the text after it may change freely.
    EXPECT_EQ(answer.error().substr(0, c.error_prefix.size()), c.error_prefix) << c.line << " -> " << answer.error();
  }
  // A single-file dialog given several files fails rather than silently taking one.
  fs::remove(script());
  append(R"({"dialog":"open","paths":["/a.csv","/b.csv"]})");
  ScriptedDialogProvider dialogs(script(), std::nullopt);
  auto one = dialogs.open_files("Restaurar", {}, false);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().substr(0, 21), "DIALOG_SCRIPT_INVALID");
}

TEST_F(ScriptedDialogsTest, TheEnvironmentSelectsThemOnlyInBuildsWithAutomation) {
  ::unsetenv(std::string(kDialogScriptVariable).c_str());
  EXPECT_EQ(scripted_dialogs_from_environment(), nullptr);
  ::setenv(std::string(kDialogScriptVariable).c_str(), script().c_str(), 1);
  append(R"({"dialog":"folder","path":"/data"})");
  // The variable is unset right after this call, so the provider must answer below without it.
  auto chosen = scripted_dialogs_from_environment();
  ::unsetenv(std::string(kDialogScriptVariable).c_str());
#if LEDGROVE_SHELL_AUTOMATION
  ASSERT_NE(chosen, nullptr);
  auto folder = chosen->pick_folder("Pasta");
  ASSERT_TRUE(folder);
  EXPECT_EQ(**folder, fs::path("/data"));
#else
  EXPECT_EQ(chosen, nullptr);
#endif
}

}  // namespace
}  // namespace ledgrove::desktop::shell
