// The page's whole path through the registered commands, with the real worker: preflight,
// prepare, start, status polls until completed, a result page, a review decision, an export in
// each format, then a portable backup, its inspection and its restore into a new folder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/desktop/commands/backup.hpp"
#include "ledgrove/desktop/commands/export.hpp"
#include "ledgrove/desktop/commands/selection.hpp"
#include "support/flow_fixture.hpp"
#include "support/harness.hpp"

namespace ledgrove::desktop::commands {
namespace {

// The id is joined in without escaping, which holds for ids made of letters, digits and dashes:
// `a-1` gives `{"runId":"a-1"}`. A quote or backslash in the id would break the JSON.
std::string run_args(std::string_view run_id) { return R"({"runId":")" + std::string(run_id) + R"("})"; }

// A failed answer, or one without a text "handle", is recorded as a failure and gives an empty
// string. The failure does not end the test, because an ASSERT cannot be used in a function that
// returns a value; the caller goes on with the empty handle.
std::string handle_of(const shell::CommandAnswer& answer) {
  if (!answer || answer->find("handle") == nullptr || !answer->find("handle")->is_string()) {
    ADD_FAILURE() << (answer ? json::to_json(*answer) : answer.error());
    return {};
  }
  return *answer->find("handle")->if_string();
}

// A missing key or a value that is no list gives an empty vector. An item that is not a text
// becomes "?" instead of being dropped, so the length still matches the list and a comparison with
// the expected ids fails visibly.
std::vector<std::string> texts(const json::Value& value, std::string_view key) {
  std::vector<std::string> out;
  if (const json::Value* list = value.find(key); list != nullptr && list->is_array()) {
    for (const auto& item : *list->if_array()) out.push_back(item.is_string() ? *item.if_string() : "?");
  }
  return out;
}

// Each step feeds the next: the run id, then the review revision, then the handles and the
// recovery key. ASSERT guards the answers that later lines dereference, and EXPECT the checks the
// rest can go on without.
TEST(CommandFlow, FromPickedFilesToAReviewDecisionAnExportAndARestoredBackup) {
  testing::FlowWorld world;
  // Both registrations share this one object, so the test can queue a dialog's answer after the
  // commands are registered. An answer has to be queued before the command that opens the dialog
  // is called.
  auto dialogs = std::make_shared<testing::ScriptedDialogs>();
  register_export_commands(*world.registry, {world.pool, testing::folder_writers(), dialogs, nullptr});
  register_backup_commands(*world.registry, {world.pool, testing::folder_writers(), dialogs, nullptr});
  const std::string erp = world.add_file("razao.csv", testing::erp_csv(4));
  const std::string bank = world.add_file("extrato.csv", testing::bank_csv(4));
  const json::Value prepare = testing::prepare_args(erp, bank);

  // The mappings are taken from the same arguments that prepare_run gets below, so the preflight
  // judges exactly the sources the run will be made from.
  auto report = world.invoke("preflight_sources", json::Value(json::Object{{"mappings", *prepare.find("mappings")}}));
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report->find("overall"), json::Value("ready"));
  EXPECT_EQ(*report->find("flow"), json::Value("erp-bank"));
  ASSERT_EQ(report->find("sources")->if_array()->size(), 2u);

  auto prepared = world.invoke("prepare_run", prepare);
  ASSERT_TRUE(prepared) << prepared.error();
  const std::string run_id = *prepared->find("runId")->if_string();
  // Four ledger entries and four bank entries: 4 + 4 = 8. The result page further down must show
  // the same number of rows.
  EXPECT_EQ(*prepared->find("entryCount"), json::Value::unsigned_integer(8));

  EXPECT_EQ(world.call("get_run_status", run_args(run_id)).value(), json::Value("prepared"));
  // The start answers "running" without waiting for the worker, so the end is waited for
  // separately before any result is read.
  auto started = world.call("start_run", run_args(run_id));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, json::Value("running"));
  auto ended = world.wait_for_run_end(run_id);
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_EQ(*ended, json::Value("completed"));

  // A page size of 100 is well above the 8 rows, so one page holds them and there is no cursor to
  // a next one.
  auto rows = world.call("get_result_page", R"({"runId":")" + run_id + R"(","pageSize":100})");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->find("rows")->if_array()->size(), 8u);
  EXPECT_TRUE(rows->find("nextCursor")->is_null());

  auto suggestions = world.call("get_review_suggestions", R"({"runId":")" + run_id + R"(","pageSize":10})");
  ASSERT_TRUE(suggestions) << suggestions.error();
  // This refers into `suggestions`, which therefore has to stay alive and unchanged while the list
  // is in use. The read after the decision goes into a variable of its own.
  const auto& list = *suggestions->find("suggestions")->if_array();
  ASSERT_EQ(list.size(), 4u);
  // The revision comes from the same answer as the suggestion, so the decision is sent against the
  // state it was read from. Accepting one suggestion then moves the revision up by exactly one.
  const std::uint64_t revision = *suggestions->find("revision")->if_unsigned();
  const std::string suggestion = *list[0].find("suggestionId")->if_string();
  auto applied = world.call("review_run", R"({"runId":")" + run_id + R"(","expectedRevision":)" +
                                              std::to_string(revision) + R"(,"decision":{"action":"accept","suggestionId":")" +
                                              suggestion + R"("}})");
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied->find("revision"), json::Value::unsigned_integer(revision + 1));

  auto after = world.call("get_review_suggestions", R"({"runId":")" + run_id + R"(","pageSize":10})");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after->find("suggestions")->if_array()->at(0).find("status"), json::Value("accepted"));
  // One of the four suggestions was accepted, so 4 - 1 = 3 are pending, while the total still
  // counts the decided one.
  EXPECT_EQ(*after->find("summary")->find("pending"), json::Value::unsigned_integer(3));
  EXPECT_EQ(*after->find("summary")->find("total"), json::Value::unsigned_integer(4));

  // Each format published under the name the user chose, nothing else left in the folder.
  const std::filesystem::path out = world.dir.path() / "exportados";
  // The exports get a new folder of their own, apart from the input files, so that counting its
  // entries afterwards counts what the exports left.
  std::filesystem::create_directories(out);
  for (const std::string format : {"csv", "xlsx", "json"}) {
    SCOPED_TRACE(format);
    const auto destination = out / ("conciliacao." + format);
    // The command's arguments carry the run and the format but no path: the destination reaches it
    // through the dialog's answer.
    dialogs->push_save(std::optional(destination));
    auto exported =
        world.call("export_local_result", R"({"runId":")" + run_id + R"(","format":")" + format + R"("})");
    ASSERT_TRUE(exported) << exported.error();
    EXPECT_GT(std::filesystem::file_size(destination), 0U);
  }
  std::size_t published = 0;
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    // A leftover file with a leading dot fails here, and one under any other name makes the count
    // differ from the three formats.
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    ++published;
  }
  EXPECT_EQ(published, 3U);

  // The workspace with its decided run, backed up, inspected and restored into a new folder.
  const auto backup = world.dir.path() / "ledgrove-backup.db";
  dialogs->push_save(std::optional(backup));
  // The picked path is turned into a handle, and the backup command is given the handle instead of
  // the path.
  const std::string destination = handle_of(world.invoke("select_backup_destination", json::Value(json::Object{})));
  auto created = world.call("create_vault_backup", R"({"destinationHandle":")" + destination + R"("})");
  ASSERT_TRUE(created) << created.error();
  const std::string key = *created->find("recoveryKey")->if_string();
  // One group and 15 more after dashes make 16 groups of four uppercase hex digits: 64 digits, or
  // 79 characters with the dashes.
  EXPECT_TRUE(std::regex_match(key, std::regex("^[0-9A-F]{4}(-[0-9A-F]{4}){15}$"))) << key;

  dialogs->push_open(std::vector{backup});
  // This handle serves both the inspection and the restore, so inspecting a backup must not use it
  // up.
  const std::string source = handle_of(world.invoke("select_backup_source", json::Value(json::Object{})));
  auto summary = world.call("inspect_vault_backup",
                            R"({"sourceHandle":")" + source + R"(","recoveryKey":")" + key + R"("})");
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(texts(*summary, "runIds"), std::vector<std::string>{run_id});

  // Unlike the export folder, this one is not created beforehand: the restore is handed a path the
  // test has not made.
  dialogs->push_folder(std::optional(world.dir.path() / "restaurado"));
  const std::string target = handle_of(world.invoke("select_restore_destination", json::Value(json::Object{})));
  auto restored = world.call("restore_vault_backup", R"({"sourceHandle":")" + source + R"(","recoveryKey":")" + key +
                                                         R"(","destinationHandle":")" + target + R"("})");
  ASSERT_TRUE(restored) << restored.error();
  // The run comes back under the id it had before the backup.
  EXPECT_EQ(texts(*restored, "importedRunIds"), std::vector<std::string>{run_id});
}

// The ids keep the order of the answer. The test below relies on that order matching the pick,
// with the ledger first, the bank file second and the spare third.
std::vector<std::string> picked_ids(const shell::CommandAnswer& answer) {
  std::vector<std::string> ids;
  if (!answer || answer->if_array() == nullptr) {
    ADD_FAILURE() << (answer ? json::to_json(*answer) : answer.error());
    return ids;
  }
  for (const auto& item : *answer->if_array()) ids.push_back(*item.find("id")->if_string());
  return ids;
}

TEST(CommandFlow, PickingAgainKeepsEveryFileAndTheRunsEndReleasesOnlyItsOwn) {
  testing::FlowWorld world;
  auto dialogs = std::make_shared<testing::ScriptedDialogs>();
  register_selection_commands(*world.registry, {world.pool, dialogs});
  const auto write = [&](std::string_view name, const std::string& bytes) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are written out
    // before the path is returned and picked.
    std::ofstream(world.file_path(name), std::ios::binary) << bytes;
    return world.file_path(name);
  };
  const auto erp = write("razao.csv", testing::erp_csv(3));
  const auto bank = write("extrato.csv", testing::bank_csv(3));
  const auto unused = write("sobra.csv", testing::bank_csv(1));

  dialogs->push_open(std::vector{erp, bank, unused});
  const auto first = picked_ids(world.invoke("select_inputs", json::Value(json::Object{})));
  ASSERT_EQ(first.size(), 3U);
  const json::Value prepare = testing::prepare_args(first[0], first[1]);
  auto report = world.invoke("preflight_sources", json::Value(json::Object{{"mappings", *prepare.find("mappings")}}));
  ASSERT_TRUE(report) << report.error();
  auto prepared = world.invoke("prepare_run", prepare);
  ASSERT_TRUE(prepared) << prepared.error();
  const std::string run_id = *prepared->find("runId")->if_string();

  // The next pick: the prepared run still reads its two files, and the third, which no run
  // lists, stays as well.
  dialogs->push_open(std::vector{unused});
  const auto second = picked_ids(world.invoke("select_inputs", json::Value(json::Object{})));
  ASSERT_EQ(second.size(), 1U);
  EXPECT_EQ(world.state->resolve_input_handle(first[2]).value(), unused);
  // Three handles from the first pick and one from the second make 4. The spare file was picked
  // both times, and the second pick adds an entry instead of reusing the first.
  EXPECT_EQ(world.state->input_count().value(), 4U);

  auto started = world.call("start_run", run_args(run_id));
  ASSERT_TRUE(started) << started.error();
  // The checks after this read the input store once, without polling, so they need this wait to
  // return no earlier than the release of the run's files.
  auto ended = world.wait_for_run_end(run_id);
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_EQ(*ended, json::Value("completed"));
  // The run's end lets its own two files go, and only those.
  EXPECT_EQ(world.state->resolve_input_handle(first[0]).error(), StateCode::InputHandleUnknown);
  EXPECT_EQ(world.state->resolve_input_handle(first[1]).error(), StateCode::InputHandleUnknown);
  // Of the 4 handles the run named 2, which leaves 2. Both stand for the same spare file, so the
  // release goes by handle.
  EXPECT_EQ(world.state->input_count().value(), 2U);
  EXPECT_TRUE(world.state->resolve_input_handle(first[2]));
  EXPECT_TRUE(world.state->resolve_input_handle(second[0]));
}

// "Criar backup" pressed the moment a run reads "completed" finds the runs still: the run's thread
// may not yet have let go of its place then, and the backup waits for it rather than answering
// "RUN_ACTIVE". Each status is read as fast as the page could, so that the first "completed" is
// read as near the run's end as can be.
TEST(CommandFlow, ABackupAskedForAsARunReadsCompletedIsMade) {
  testing::FlowWorld world;
  auto dialogs = std::make_shared<testing::ScriptedDialogs>();
  register_backup_commands(*world.registry, {world.pool, testing::folder_writers(), dialogs, nullptr});
  // Whether the run's thread still holds its place at the first "completed" depends on timing, so
  // one round could miss it; the rounds repeat the attempt.
  constexpr int kRuns = 15;
  for (int n = 0; n < kRuns; ++n) {
    SCOPED_TRACE(n);
    const std::string erp = world.add_file("razao-" + std::to_string(n) + ".csv", testing::erp_csv(4));
    const std::string bank = world.add_file("extrato-" + std::to_string(n) + ".csv", testing::bank_csv(4));
    dialogs->push_save(std::optional(world.dir.path() / ("backup-" + std::to_string(n) + ".db")));
    // The destination is picked before the run starts, so that no dialog step comes between
    // reading "completed" and asking for the backup.
    const std::string destination = handle_of(world.invoke("select_backup_destination", json::Value(json::Object{})));
    auto prepared = world.invoke("prepare_run", testing::prepare_args(erp, bank));
    ASSERT_TRUE(prepared) << prepared.error();
    const std::string run_id = *prepared->find("runId")->if_string();
    auto started = world.call("start_run", run_args(run_id));
    ASSERT_TRUE(started) << started.error();
    shell::CommandAnswer status = started;
    // A run that never ends leaves the loop at this deadline with its last status, and the check
    // for "completed" then fails instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    // The answer is tested before it is dereferenced, so a failed status read ends the loop and is
    // reported below. "finalizationPending" counts as still under way.
    while (status && (*status == json::Value("running") || *status == json::Value("finalizationPending")) &&
           std::chrono::steady_clock::now() < deadline) {
      // Yielding adds no fixed delay; a sleep could let the run's thread finish before "completed"
      // is read, and the case would go untested.
      std::this_thread::yield();
      status = world.call("get_run_status", run_args(run_id));
    }
    ASSERT_TRUE(status) << status.error();
    ASSERT_EQ(*status, json::Value("completed"));
    auto created = world.call("create_vault_backup", R"({"destinationHandle":")" + destination + R"("})");
    // A refused backup is recorded without ending the test, so the remaining rounds still run.
    EXPECT_TRUE(created) << created.error();
  }
}

}  // namespace
}  // namespace ledgrove::desktop::commands
