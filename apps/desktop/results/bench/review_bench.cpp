// Review on a completed run of 10,000 entries in a real encrypted workspace: one decision with
// the review state cached, suggestion pages, and a bulk accept of every pending suggestion next
// to the same number of plain result revision commits (what the bulk accept must stay within 2x of).
//
// The run: 4,990 erp/bank pairs booked at once and 10 pairs one suggestion each, every pair on a
// day of its own so that no same-day bucket grows with the run.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ledgrove/engine/matching/engine.hpp"
#include "ledgrove/engine/matching/limits.hpp"
#include "ledgrove/results/review.hpp"
#include "ledgrove/vault/store.hpp"

namespace ledgrove::results {
namespace {

constexpr std::string_view kRoot = "12ABC345";
constexpr std::size_t kBookedPairs = 4990;
constexpr std::size_t kSuggestionPairs = 10;

struct Workspace {
  Workspace() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ledgrove-review-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    folder = pattern;
    vault::WorkspaceKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 3);
    auto opened = vault::open_vault(folder, key, {});
    if (!opened) throw std::runtime_error(opened.error().debug_text());
    store.emplace(std::move(*opened));
  }
  ~Workspace() {
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::filesystem::path folder;
  std::optional<vault::Vault> store;
};

contracts::Entry entry(std::string id, contracts::SourceRole role, std::string cents, std::string reference,
                       std::size_t day, std::uint32_t row) {
  contracts::Entry e;
  const std::string source(contracts::spelling(role));
  e.id = std::move(id);
  e.role = role;
  e.root = std::string(kRoot);
  e.establishment = "12ABC34501DE35";
  e.account_id = "acc-1";
  e.date = fmt::format("{}-{:02}-{:02}", 2000 + day / 336, 1 + (day / 28) % 12, 1 + day % 28);
  e.cents = std::move(cents);
  e.reference = std::move(reference);
  e.origin = {source, source + "-file", std::nullopt, row};
  return e;
}

vault::RunSnapshot completed_run() {
  vault::RunSnapshot s;
  s.manifest.version = 1;
  s.manifest.run_id = "run-review";
  s.manifest.root = std::string(kRoot);
  for (auto role : {contracts::SourceRole::Bank, contracts::SourceRole::Erp}) {
    const std::string source(contracts::spelling(role));
    s.manifest.input_digests.push_back({source, source + "-file", std::string(64, 'a')});
    s.sources.push_back({source, role, std::string(kRoot), "12ABC34501DE35", "acc-1", "BRL",
                         "sha256:" + std::string(64, 'c')});
  }
  s.manifest.mapping_version = "sha256:" + std::string(64, 'b');
  s.manifest.rule_version = engine::matching_config_fingerprint(engine::MatchingLimits{});
  s.manifest.engine_version = "0.1.0";
  std::uint32_t row = 2;
  for (std::size_t i = 0; i < kBookedPairs + kSuggestionPairs; ++i) {
    const bool suggestion = i >= kBookedPairs;
    const std::string reference = fmt::format("NF-{:05}", i);
    s.entries.push_back(entry(fmt::format("e{:05}", i), contracts::SourceRole::Erp, "1000", reference, i, row++));
    s.entries.push_back(
        entry(fmt::format("b{:05}", i), contracts::SourceRole::Bank, suggestion ? "900" : "1000", reference, i, row++));
  }
  auto outcome = engine::run_matching_fresh(s.manifest, s.entries, engine::MatchingLimits{});
  if (!outcome) throw std::runtime_error("engine failed");
  s.result = outcome->result;
  s.state = vault::StoredRunState::Completed;
  return s;
}

void seed(vault::Vault& store, const vault::RunSnapshot& completed) {
  vault::RunSnapshot prepared = completed;
  prepared.state = vault::StoredRunState::Prepared;
  prepared.result.reset();
  if (!vault::commit_result_revision(store, std::nullopt, prepared)) throw std::runtime_error("seed");
  vault::RunSnapshot next = completed;
  next.store_version = 1;
  if (!vault::commit_result_revision(store, 0, next)) throw std::runtime_error("seed");
}

const vault::RunSnapshot& the_run() {
  static const vault::RunSnapshot run = completed_run();
  return run;
}

void BM_CachedDecision(benchmark::State& state) {
  Workspace workspace;
  seed(*workspace.store, the_run());
  ReviewCache cache;
  // The review page is loaded first, as the user sees it before deciding; like the program, the
  // bench keeps nothing of it but the suggestion's id, so only the cache holds the review state.
  std::string id;
  {
    auto page = review_suggestions_page(*workspace.store, cache, kRoot, "run-review", std::nullopt, 50, ReviewQuery{});
    if (!page) throw std::runtime_error("page");
    id = page->suggestions.at(0).suggestion_id;
  }
  std::uint64_t revision = 0;
  bool accept = true;
  for (auto _ : state) {
    // Accept and undo in turn: every decision is legal, each one finds the state cached.
    auto applied = record_review_decision(*workspace.store, cache, kRoot, "user-1", "run-review", revision,
                                          accept ? engine::ReviewAction::Accept : engine::ReviewAction::Undo, id);
    if (!applied) {
      state.SkipWithError(std::string(review_error_text(applied.error())).c_str());
      break;
    }
    revision = applied->revision;
    accept = !accept;
  }
}

void BM_SuggestionPages(benchmark::State& state) {
  Workspace workspace;
  seed(*workspace.store, the_run());
  ReviewCache cache;
  const ReviewQuery all;
  if (!load_review_context(*workspace.store, cache, kRoot, "run-review")) throw std::runtime_error("load");
  const auto page_size = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    auto page = review_suggestions_page(*workspace.store, cache, kRoot, "run-review", std::nullopt, page_size, all);
    if (!page) state.SkipWithError("page");
    benchmark::DoNotOptimize(page);
  }
}

// 500 suggestions (five pages of the largest page size, 100) on a run that holds 500.
void BM_FiveHundredSuggestions(benchmark::State& state) {
  Workspace workspace;
  vault::RunSnapshot run = the_run();
  run.manifest.run_id = "run-many";
  run.result->run_id = "run-many";
  // Rebuild with 500 suggestion pairs instead of 50: replace the booked tail.
  run.entries.clear();
  std::uint32_t row = 2;
  for (std::size_t i = 0; i < 5000; ++i) {
    const bool suggestion = i % 10 == 0;
    const std::string reference = fmt::format("NF-{:05}", i);
    run.entries.push_back(entry(fmt::format("e{:05}", i), contracts::SourceRole::Erp, "1000", reference, i, row++));
    run.entries.push_back(
        entry(fmt::format("b{:05}", i), contracts::SourceRole::Bank, suggestion ? "900" : "1000", reference, i, row++));
  }
  auto outcome = engine::run_matching_fresh(run.manifest, run.entries, engine::MatchingLimits{});
  if (!outcome) throw std::runtime_error("engine failed");
  run.result = outcome->result;
  seed(*workspace.store, run);
  ReviewCache cache;
  const ReviewQuery all;
  if (!load_review_context(*workspace.store, cache, kRoot, "run-many")) throw std::runtime_error("load");
  for (auto _ : state) {
    std::optional<std::string> cursor;
    std::size_t items = 0;
    do {
      auto page = review_suggestions_page(*workspace.store, cache, kRoot, "run-many", cursor, 100, all);
      if (!page) {
        state.SkipWithError("page");
        break;
      }
      items += page->suggestions.size();
      cursor = page->next_cursor;
    } while (cursor);
    state.counters["suggestions"] = static_cast<double>(items);
  }
}

void BM_BulkAccept(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Workspace workspace;
    seed(*workspace.store, the_run());
    ReviewCache cache;
    if (!load_review_context(*workspace.store, cache, kRoot, "run-review")) throw std::runtime_error("load");
    state.ResumeTiming();
    auto outcome = accept_pending_suggestions(*workspace.store, cache, kRoot, "user-1", "run-review", 0, ReviewQuery{},
                                              kSuggestionPairs);
    if (!outcome || !std::holds_alternative<desktop::wire::BulkAccepted>(*outcome)) state.SkipWithError("bulk");
  }
  state.counters["accepted"] = kSuggestionPairs;
}

// The floor of the bulk accept: the same revisions committed with the engine's results made
// beforehand, so that only the store's commits are timed.
void BM_RevisionCommits(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Workspace workspace;
    seed(*workspace.store, the_run());
    auto context = engine::run_matching_fresh(the_run().manifest, the_run().entries, engine::MatchingLimits{});
    std::vector<vault::RunSnapshot> revisions;
    // Built on the run as the store gives it back, as the review builds its revisions.
    auto loaded = vault::load_run_snapshot(*workspace.store, "run-review");
    if (!loaded) throw std::runtime_error("load");
    vault::RunSnapshot snapshot = std::move(*loaded);
    for (std::size_t k = 0; k < context->suggestions.size(); ++k) {
      auto next = engine::apply_review_decisions(
          *context,
          engine::ReviewDecision{engine::ReviewAction::Accept, context->suggestions[k].suggestion_id,
                                 context->result.revision},
          "user-1");
      snapshot.financial_history.push_back(vault::FinancialHistoryEvent{
          context->result.revision + 1, static_cast<std::uint32_t>(k), context->suggestions[k].suggestion_id, "user-1",
          vault::ReviewAction::Accept});
      snapshot.result = next->result;
      snapshot.store_version += 1;
      revisions.push_back(snapshot);
      context = std::move(next);
    }
    state.ResumeTiming();
    for (const auto& revision : revisions) {
      if (!vault::commit_result_revision(*workspace.store, revision.store_version - 1, revision)) {
        state.SkipWithError("commit");
        break;
      }
    }
  }
  state.counters["revisions"] = kSuggestionPairs;
}

BENCHMARK(BM_CachedDecision)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SuggestionPages)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FiveHundredSuggestions)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BulkAccept)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RevisionCommits)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace ledgrove::results
