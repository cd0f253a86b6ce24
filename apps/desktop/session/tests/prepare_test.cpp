// Run preparation over real files and a real workspace store.

#include "ledgrove/desktop/session/prepare.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ledgrove/desktop/session/blocking.hpp"
#include "ledgrove/desktop/session/detect.hpp"
#include "ledgrove/desktop/session/preflight.hpp"
#include "ledgrove/desktop/wire/contract_values.hpp"
#include "ledgrove/vault/store.hpp"
#include "support/session_fixtures.hpp"

namespace ledgrove::desktop::session {
namespace {

using testing::World;

std::string error_text(const PrepareError& error) {
  if (const auto* code = std::get_if<SessionError>(&error)) return std::string(code->text());
  return "fault " + std::to_string(static_cast<int>(std::get<RunFault>(error)));
}

struct Prepared {
  World world;
  testing::TestVault store;
  RunPreparer preparer{store.vault()};
  std::string erp;
  std::string bank;
  std::vector<wire::SourceMappingRequest> requests;

  explicit Prepared(std::size_t erp_rows = 3, std::size_t bank_rows = 2, std::string_view erp_name = "razao.csv") {
    erp = world.add_file(erp_name, testing::erp_csv(erp_rows));
    bank = world.add_file("extrato.ofx", testing::bank_ofx_sgml(bank_rows));
    requests = {testing::csv_request(erp), testing::ofx_request(bank)};
  }

  std::expected<PreparedRunAnswer, PrepareError> prepare(std::optional<std::string> from = std::nullopt,
                                                         std::optional<std::string> to = std::nullopt,
                                                         const ImportFunction& import = engine_import()) {
    return prepare_run_blocking(world.state(), preparer, requests, from, to, import);
  }
};

TEST(Prepare, AfterAReadyPreflightOnlyHashesAndStoresTheRun) {
  Prepared p;
  ASSERT_EQ(preflight_sources_blocking(p.world.state(), p.requests)->overall, "ready");
  int imports = 0;
  const ImportFunction counting = [&](auto&&... args) {
    ++imports;
    return engine_import()(args...);
  };
  auto first = p.prepare("2024-03-01", "2024-03-30", counting);
  ASSERT_TRUE(first) << error_text(first.error());
  EXPECT_EQ(imports, 0);
  EXPECT_FALSE(first->existing);
  EXPECT_EQ(first->run.run_id.size(), 28u);
  EXPECT_EQ(wire::write_prepared_run(first->run), R"({"runId":")" + first->run.run_id +
                                                      R"(","entryCount":5,"windowFrom":"2024-03-01","windowTo":"2024-03-30"})");

  auto stored = vault::load_run_snapshot(p.store.vault(), first->run.run_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, vault::StoredRunState::Prepared);
  EXPECT_EQ(stored->entries.size(), 5u);
  ASSERT_EQ(stored->manifest.input_digests.size(), 2u);
  EXPECT_EQ(stored->manifest.input_digests[0].source_id, "bank-1");  // sorted
  EXPECT_EQ(stored->manifest.input_digests[0].file_id, "file-" + stored->manifest.input_digests[0].sha256.substr(0, 16));
  EXPECT_EQ(stored->manifest.engine_version, "0.1.0");
  ASSERT_EQ(stored->managed_inputs.size(), 2u);
  std::set<std::string> names;
  for (const auto& input : stored->managed_inputs) names.insert(input.relative_name);
  EXPECT_EQ(names, (std::set<std::string>{"extrato.ofx", "razao.csv"}));

  // The same inputs again: the same run, existing, nothing new stored.
  auto second = p.prepare("2024-03-01", "2024-03-30");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->run.run_id, first->run.run_id);
  EXPECT_TRUE(second->existing);
  EXPECT_EQ(vault::list_runs_for_root(p.store.vault(), testing::kRoot)->size(), 1u);
}

// Every name a file may have here runs: the picked file is shown and read under its own name, and
// the run keeps a name the store takes, the very name wherever the store took it before.
TEST(Prepare, AFileOfAnyNameRunsUnderItsOwnNameAndIsKeptUnderOneTheStoreTakes) {
  struct Row {
    std::string shown;
    std::string kept;
  };
  const std::vector<Row> rows = {
      {"razao 10:30.csv", "razao 10%3A30.csv"},
      {"erp\\jan.csv", "erp%5Cjan.csv"},
      // A drive-like start, from a name copied from another system.
      {"C:razao.csv", "C%3Arazao.csv"},
      {"C:\\razao 10:30.csv", "C%3A%5Crazao 10%3A30.csv"},
      // Once a name has to be rewritten its "%" are too, so the rewriting can be read back.
      {"50%:x.csv", "50%25%3Ax.csv"},
      // Names the store took before are kept exactly as before, "%" and all.
      {"razao.csv", "razao.csv"},
      {"50% a3A.csv", "50% a3A.csv"},
      {"a%3Ab.csv", "a%3Ab.csv"},
      {"conciliação março.csv", "conciliação março.csv"},
      {"..razao.csv", "..razao.csv"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shown);
    EXPECT_EQ(managed_input_name(row.shown), row.kept);
    Prepared p(3, 2, row.shown);
    auto report = preflight_sources_blocking(p.world.state(), p.requests);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->overall, "ready");
    ASSERT_EQ(report->sources.size(), 2u);
    EXPECT_EQ(report->sources[0].display_name, row.shown);

    auto answer = p.prepare();
    ASSERT_TRUE(answer) << error_text(answer.error());
    auto stored = vault::load_run_snapshot(p.store.vault(), answer->run.run_id);
    ASSERT_TRUE(stored);
    std::map<std::string, std::string> names;
    for (const auto& input : stored->managed_inputs) names.emplace(input.source_id, input.relative_name);
    EXPECT_EQ(names, (std::map<std::string, std::string>{{"bank-1", "extrato.ofx"}, {"erp-1", row.kept}}));
  }
}

TEST(Prepare, RefusalsChangeNothing) {
  using Change = std::function<void(Prepared&)>;
  struct Row {
    const char* name;
    Change change;
    std::optional<std::string> from, to;
    std::string code;
  };
  const std::vector<Row> rows = {
      {"two requests with one source id",
       [](Prepared& p) { p.requests[1].source_id = p.requests[0].source_id; }, {}, {}, "INVALID_MAPPING_REQUEST"},
      {"two requests with one handle", [](Prepared& p) { p.requests.push_back(p.requests[0]); p.requests[2].source_id = "z"; },
       {}, {}, "INVALID_MAPPING_REQUEST"},
      {"a source that is not ready", [](Prepared& p) { p.requests[0].money_column = "montante"; }, {}, {},
       "SOURCES_NOT_READY"},
      {"no flow", [](Prepared& p) { p.requests.pop_back(); }, {}, {}, "FLOW_INCOMPLETE"},
      {"only the window start", [](Prepared&) {}, "2024-03-01", {}, "INVALID_BANK_WINDOW"},
      {"only the window end", [](Prepared&) {}, {}, "2024-03-31", "INVALID_BANK_WINDOW"},
      {"a window of 31 days", [](Prepared&) {}, "2024-03-01", "2024-04-01", "INVALID_BANK_WINDOW"},
      {"a window ending before it starts", [](Prepared&) {}, "2024-03-10", "2024-03-09", "INVALID_BANK_WINDOW"},
      {"a bank entry after the window", [](Prepared&) {}, "2024-03-01", "2024-03-05", "INVALID_BANK_WINDOW"},
      {"a file edited after its preflight",
       [](Prepared& p) {
         ASSERT_TRUE(preflight_sources_blocking(p.world.state(), p.requests));
         p.world.rewrite("extrato.ofx", testing::bank_ofx_sgml(3));
       },
       {}, {}, "SOURCES_NOT_READY"},
      {"a file removed after its preflight",
       [](Prepared& p) {
         ASSERT_TRUE(preflight_sources_blocking(p.world.state(), p.requests));
         std::filesystem::remove(p.world.dir.path() / "razao.csv");
       },
       {}, {}, "SOURCES_NOT_READY"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Prepared p;
    row.change(p);
    auto answer = p.prepare(row.from, row.to);
    ASSERT_FALSE(answer);
    EXPECT_EQ(error_text(answer.error()), row.code);
    EXPECT_TRUE(vault::list_runs_for_root(p.store.vault(), testing::kRoot)->empty());
  }
}

TEST(Prepare, AnErpEntryOutsideTheWindowIsAccepted) {
  Prepared p(/*erp_rows=*/20, /*bank_rows=*/1);  // ERP dates run to 24/03, the bank's is 05/03
  auto answer = p.prepare("2024-03-05", "2024-03-06");
  ASSERT_TRUE(answer) << error_text(answer.error());
  EXPECT_EQ(answer->run.entry_count, 21u);
}

TEST(RunInputLimit, CountAndTextSize) {
  contracts::Entry entry;
  entry.id = "e";
  entry.root = std::string(testing::kRoot);
  entry.date = "2024-03-05";
  entry.cents = "100";
  std::vector<contracts::Entry> entries(10000, entry);
  EXPECT_TRUE(check_run_input_limit(entries));
  entries.push_back(entry);
  EXPECT_EQ(check_run_input_limit(entries), std::unexpected(SessionError(SessionCode::RunInputLimit)));

  // One entry whose text reaches the byte limit exactly, and one a byte shorter.
  std::vector<contracts::Entry> one{entry};
  one[0].reference = std::string(wire::kRunInputRefusedBytes, 'r');
  for (int step = 0; step < 4; ++step) {
    const auto size = static_cast<std::ptrdiff_t>(wire::write_entry_list(one).size());
    const auto want = static_cast<std::ptrdiff_t>(wire::kRunInputRefusedBytes);
    one[0].reference->resize(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(one[0].reference->size()) + want - size), 'r');
  }
  ASSERT_EQ(wire::write_entry_list(one).size(), wire::kRunInputRefusedBytes);
  EXPECT_FALSE(check_run_input_limit(one));
  one[0].reference->pop_back();
  EXPECT_TRUE(check_run_input_limit(one));
}

TEST(Prepare, ADescriptionChangedAfterThePreflightIsDetectedAgain) {
  Prepared p;
  ASSERT_TRUE(preflight_sources_blocking(p.world.state(), p.requests));
  int imports = 0;
  const ImportFunction counting = [&](auto&&... args) {
    ++imports;
    return engine_import()(args...);
  };
  p.requests[0].description_column = "documento";
  auto answer = p.prepare(std::nullopt, std::nullopt, counting);
  ASSERT_TRUE(answer) << error_text(answer.error());
  EXPECT_EQ(imports, 1);
}

TEST(Prepare, MappingVersionAndContentKeyFollowTheRequestsNotTheirOrder) {
  Prepared p;
  auto reversed = p.requests;
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(compute_mapping_version(p.requests), compute_mapping_version(reversed));
  EXPECT_TRUE(compute_mapping_version(p.requests)->starts_with("sha256:"));
  EXPECT_EQ(compute_mapping_version(p.requests)->size(), 71u);

  auto first = p.prepare();
  ASSERT_TRUE(first);
  std::swap(p.requests[0], p.requests[1]);
  auto swapped = p.prepare();
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->run.run_id, first->run.run_id);
  EXPECT_TRUE(swapped->existing);

  // The same files picked again get new handles: another mapping version, another run.
  const std::array<std::filesystem::path, 2> paths{p.world.dir.path() / "razao.csv", p.world.dir.path() / "extrato.ofx"};
  auto again = p.world.state().register_inputs(paths);
  ASSERT_TRUE(again);
  p.requests = {testing::csv_request((*again)[0].handle), testing::ofx_request((*again)[1].handle)};
  auto renewed = p.prepare();
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->run.run_id, first->run.run_id);
  EXPECT_FALSE(renewed->existing);
  EXPECT_EQ(compute_mapping_version(p.requests)->size(), 71u);
}

TEST(Prepare, SessionRulesOfBothPaths) {
  Prepared signed_out;
  ASSERT_TRUE(signed_out.world.state().clear_session_state());
  auto refused = signed_out.prepare();
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "SESSION_REQUIRED");

  Prepared p;
  const std::string key(64, 'a');
  auto epoch = p.world.state().session_for_root(testing::kRoot);
  ASSERT_TRUE(epoch);
  auto stale = prepare_sources(p.world.state(), p.preparer, testing::kRoot, p.requests, std::nullopt, std::nullopt, key,
                               *epoch + 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(error_text(stale.error()), "SESSION_REQUIRED");
  auto other_root = prepare_sources(p.world.state(), p.preparer, "99ZZZ999", p.requests, std::nullopt, std::nullopt,
                                    key, *epoch);
  ASSERT_FALSE(other_root);
  EXPECT_TRUE(vault::list_runs_for_root(p.store.vault(), testing::kRoot)->empty());

  auto created = prepare_sources(p.world.state(), p.preparer, testing::kRoot, p.requests, std::nullopt, std::nullopt,
                                 key, *epoch);
  ASSERT_TRUE(created) << error_text(created.error());
  EXPECT_FALSE(created->existing);
  auto replayed = prepare_sources(p.world.state(), p.preparer, testing::kRoot, p.requests, std::nullopt, std::nullopt,
                                  key, *epoch);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->run.run_id, created->run.run_id);
  EXPECT_TRUE(replayed->existing);
  // The web interface's path does not share the local API's cache entry but finds the stored run.
  auto web = p.prepare();
  ASSERT_TRUE(web);
  EXPECT_EQ(web->run.run_id, created->run.run_id);
  EXPECT_EQ(p.preparer.cached_prepares(), 2u);
}

// Another request's detection of the same handle removes the handle's entry when it starts and
// holds none until it inserts its own; a prepare that detected the source itself meanwhile must
// still find it ready. The other requests here are preflights whose role names none: each
// removes the entry and ends at once, so removals come as often as they can.
TEST(Prepare, AnotherDetectionOfTheSameHandleUnderWayLeavesAReadySourceReady) {
  Prepared p;
  wire::SourceMappingRequest other = p.requests[0];
  other.role = "Erp";
  std::atomic<bool> done = false;
  std::atomic<int> removals = 0;
  std::vector<std::thread> preflights;
  for (int i = 0; i < 2; ++i) {
    preflights.emplace_back([&] {
      while (!done) {
        ASSERT_TRUE(detect_source(p.world.state(), testing::kRoot, other));
        ++removals;
      }
    });
  }
  int refused = 0;
  std::string code;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    auto answer = p.prepare();
    if (!answer) {
      ++refused;
      code = error_text(answer.error());
    }
  }
  done = true;
  for (auto& thread : preflights) thread.join();
  EXPECT_EQ(refused, 0) << "of " << kRounds << ", the last " << code;
  EXPECT_GT(removals.load(), kRounds);
}

TEST(Prepare, RunsOnTheBlockingPool) {
  Prepared p;
  BlockingPool pool(2);
  auto report = preflight_sources(pool, p.world.state(), p.requests).get();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->overall, "ready");
  auto answer = prepare_run(pool, p.world.state(), p.preparer, p.requests, std::nullopt, std::nullopt).get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->run.entry_count, 5u);
}

}  // namespace
}  // namespace ledgrove::desktop::session

namespace ledgrove::desktop::session {
namespace {

// What a prepare answered, and how many runs the store then held.
struct Answer {
  std::optional<std::string> code;
  bool existing = false;
  bool same_run = false;  // the run the first prepare answered
  std::size_t runs = 0;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// A repeated prepare proved by the store's mark (header only, inputs not checked again) against
// the plain way (inputs checked, the cached run loaded whole), each over a store of its own fed
// the same files: after the first prepare the stored run is changed behind the store's back in
// both, and the repeated prepare must answer alike (the same run again, a new run, or the same
// code) and leave as many runs stored.
TEST(Prepare, ARepeatedPrepareOfADamagedStoreAnswersAsLoadingTheRunWhole) {
  struct Case {
    const char* name;
    const char* damage;
  };
  const Case cases[] = {
      {"untouched", nullptr},
      {"another row written", "CREATE TABLE IF NOT EXISTS elsewhere(x); INSERT INTO elsewhere VALUES (1)"},
      {"entry row not an entry", "UPDATE entries SET entry_json = '{}' WHERE rowid = 1"},
      {"entry changed but still valid",
       "UPDATE entries SET entry_json = replace(entry_json, '\"cents\":\"100\"', '\"cents\":\"101\"')"},
      {"started behind the store's back", "UPDATE runs SET state = 'running'"},
      {"state text unknown", "UPDATE runs SET state = 'Prepared'"},
      {"manifest not json", "UPDATE runs SET manifest_json = 'x'"},
      {"source in another currency", "UPDATE sources SET currency = 'USD'"},
      {"a decision record without a result",
       "INSERT INTO financial_history(run_id, financial_revision, ordinal, suggestion_id, actor_id, action, "
       "created_store_version) SELECT run_id, 1, 0, 's-1', 'user-1', 'accept', 0 FROM runs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepared marked;
    Prepared loading;
    RunPreparer reference(loading.store.vault(), system_random(), {}, CacheProof::Load);
    const auto prepare_both = [&]() {
      std::vector<Answer> answers;
      std::vector<std::string> ids;
      for (auto [p, preparer] : {std::pair{&marked, &marked.preparer}, std::pair{&loading, &reference}}) {
        auto answer = prepare_run_blocking(p->world.state(), *preparer, p->requests, "2024-03-01", "2024-03-30");
        Answer a;
        if (!answer) {
          a.code = error_text(answer.error());
        } else {
          a.existing = answer->existing;
          ids.push_back(answer->run.run_id);
        }
        auto runs = vault::list_runs_for_root(p->store.vault(), testing::kRoot);
        a.runs = runs ? runs->size() : 0;
        answers.push_back(a);
      }
      return std::pair(answers, ids);
    };
    for (Prepared* p : {&marked, &loading}) {
      ASSERT_EQ(preflight_sources_blocking(p->world.state(), p->requests)->overall, "ready");
    }
    auto [first, first_ids] = prepare_both();
    ASSERT_EQ(first[0], first[1]);
    ASSERT_EQ(first_ids.size(), 2u);
    if (c.damage != nullptr) {
      marked.store.tamper(c.damage);
      loading.store.tamper(c.damage);
    }
    auto [again, again_ids] = prepare_both();
    for (std::size_t i = 0; i < again_ids.size() && i < 2; ++i) again[i].same_run = again_ids[i] == first_ids[i];
    EXPECT_EQ(again[0], again[1]);
    if (c.damage == nullptr) {
      EXPECT_TRUE(again[0].existing && again[0].same_run);
    }
  }
}

}  // namespace
}  // namespace ledgrove::desktop::session
