// Matching speed against the floor every finished run pays: writing its result as canonical
// JSON and computing the result commitment.
// Target: a whole 10,000-entry run (checks, candidates, booking, result check) within 3x that.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ledgrove/contracts/commitments.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/engine/matching/engine.hpp"

namespace ledgrove::engine {
namespace {

using contracts::Entry;
using contracts::EntryComponent;
using contracts::Ref;
using contracts::SourceRole;

// Builds one synthetic month of entries from a fixed seed and times three things over it: a fresh
// matching run, a rerun given the known result, and the writing of that result with its
// commitment. The input is built once and shared read-only, so all three work on the same data.
// The last benchmark is the floor that the first is compared with. The two that need a finished
// result compute it before their timed loop starts.
constexpr int kAccounts = 40;
constexpr int kDays = 30;

struct RunInput {
  contracts::RunManifest manifest;
  std::vector<Entry> entries;
};

// Both the manifest's input digests and the origins of the entries take their file name from here,
// which keeps the two in agreement.
std::string file_of(SourceRole role) { return std::string(contracts::spelling(role)) + "-file"; }

// 10,000 entries of one month over 40 accounts: most lines pair by reference on their day, some
// references are shared by several lines, some amounts differ by a fee, a share of lines carry
// no reference and collide with others of the same day and amount, sales compose settlements,
// and some lines find nothing.
RunInput build_input() {
  RunInput input;
  auto& m = input.manifest;
  m.run_id = "bench-run";
  m.root = "12ABC345";
  m.window = contracts::RunWindow{"2024-03-01", "2024-03-31"};
  for (SourceRole role : {SourceRole::Bank, SourceRole::Erp, SourceRole::Sales, SourceRole::Settlement}) {
    m.input_digests.push_back({std::string(contracts::spelling(role)), file_of(role), std::string(64, 'c')});
  }
  m.mapping_version = "sha256:" + std::string(64, 'd');
  // The fingerprint is taken of the default limits, the same ones every benchmark below passes to
  // its run; change them together.
  m.rule_version = matching_config_fingerprint(MatchingLimits{});
  m.engine_version = "1.0.0";

  // The fixed seed, with plain remainders instead of library distributions, gives the same entries
  // on every platform. One draw added or removed shifts all the later ones.
  std::mt19937_64 random(42);
  std::uint32_t row = 0;
  // A slot packs a day and an account into one number from 0 to 1199. Slot 95 is day 95 % 30 + 1 =
  // 6 and account 95 / 30 % 40 = 3, so entries given the same slot share both.
  const auto date_of = [](int slot) {
    const int day = slot % kDays + 1;
    return std::string("2024-03-") + (day < 10 ? "0" : "") + std::to_string(day);
  };
  const auto account_of = [](int slot) { return "acc-" + std::to_string(slot / kDays % kAccounts); };
  // Reads the root from the manifest, which must therefore be filled in first.
  const auto add = [&](std::string id, SourceRole role, std::int64_t cents, std::optional<std::string> reference,
                       int slot, std::vector<EntryComponent> components = {}) {
    Entry e;
    e.id = std::move(id);
    e.role = role;
    e.root = m.root;
    e.establishment = "12ABC34501DE35";
    e.account_id = account_of(slot);
    e.date = date_of(slot);
    e.cents = std::to_string(cents);
    e.reference = std::move(reference);
    // The id has been moved into the entry by now, so the text is built from the entry's own copy.
    e.description = "LANCAMENTO " + e.id;
    e.origin = Ref{std::string(contracts::spelling(role)), file_of(role), std::nullopt, ++row};
    e.components = std::move(components);
    input.entries.push_back(std::move(e));
  };
  // Fees draw on the same row counter as entries. A fee is built as an argument of add, so it
  // takes the row just before that of its sale.
  const auto fee = [&](std::int64_t cents) {
    return EntryComponent{contracts::EntryComponentKind::Fee, std::to_string(cents),
                          Ref{"sales", file_of(SourceRole::Sales), "Vendas", ++row}};
  };
  const std::int64_t common[] = {5000, 10000, 15000, 25000};
  // Gives 1000 to 500999 cents, never zero or negative, even after the deductions made below.
  const auto amount = [&] { return static_cast<std::int64_t>(1000 + random() % 500000); };

  // ERP against bank: 2,500 of each.
  for (int i = 0; i < 2500; ++i) {
    const std::string n = std::to_string(i);
    const int slot = static_cast<int>(random() % (kAccounts * kDays));
    const std::int64_t cents = amount();
    // Each group of 20 has 14 plain pairs and 6 special cases. The case that adds two ERP entries
    // makes up for the one that adds none, which keeps both sides at 2,500.
    switch (i % 20) {
      case 16:
      case 17: {
        // Only four amounts are possible here, so that pairs landing on the same slot often have
        // equal amounts and no reference to tell them apart.
        const std::int64_t same = common[random() % 4];
        add("ERP-" + n, SourceRole::Erp, same, std::nullopt, slot);
        add("BNK-" + n, SourceRole::Bank, same, std::nullopt, slot);
        break;
      }
      case 14:
      case 15:
        add("ERP-" + n, SourceRole::Erp, cents, "NF-" + n, slot);
        // The bank line is 150 cents short under the same reference: 10000 in the ERP meets 9850
        // at the bank.
        add("BNK-" + n, SourceRole::Bank, cents - 150, "NF-" + n, slot);
        break;
      case 18:
        // Two ERP entries under one reference, paid by one transfer.
        add("ERP-" + n, SourceRole::Erp, cents, "NF-pair-" + n, slot);
        // Borrows the next number for its id, which stays unique because the next case adds no ERP
        // entry. With amounts 10000 and 7000, the bank line is 17000.
        add("ERP-" + std::to_string(i + 1), SourceRole::Erp, 7000, "NF-pair-" + n, slot);
        add("BNK-" + n, SourceRole::Bank, cents + 7000, "NF-pair-" + n, slot);
        break;
      case 19:
        // No ERP entry carries a DOC reference, so this line has no partner by reference.
        add("BNK-" + n, SourceRole::Bank, cents, "DOC-" + n, slot);
        break;
      default:
        add("ERP-" + n, SourceRole::Erp, cents, "NF-" + n, slot);
        add("BNK-" + n, SourceRole::Bank, cents, "NF-" + n, slot);
        break;
    }
  }
  // Sales against settlements (1,500 settlements, 3,000 sales); a third of the settlements
  // reach the bank by reference (500 bank lines).
  for (int j = 0; j < 1500; ++j) {
    const std::string n = std::to_string(j);
    const int slot = static_cast<int>(random() % (kAccounts * kDays));
    const std::int64_t gross = amount();
    // Two percent, rounded down: a gross of 10010 gives a fee of 200. The sale carries it as a
    // negative component, and the settlement is lower by the same amount.
    const std::int64_t fee_cents = gross / 50;
    switch (j % 3) {
      case 0:
        add("VND-" + n + "-a", SourceRole::Sales, gross, "AUT-" + n, slot, {fee(-fee_cents)});
        // This second sale has a reference that no settlement uses.
        add("VND-" + n + "-b", SourceRole::Sales, amount(), "AUT-x" + n, slot);
        add("LIQ-" + n, SourceRole::Settlement, gross - fee_cents, "AUT-" + n, slot);
        add("BNK-L" + n, SourceRole::Bank, gross - fee_cents, "AUT-" + n, slot);
        break;
      case 1: {
        const std::int64_t second = amount();
        add("VND-" + n + "-a", SourceRole::Sales, gross, "AUT-" + n + "-a", slot, {fee(-fee_cents)});
        add("VND-" + n + "-b", SourceRole::Sales, second, "AUT-" + n + "-b", slot);
        // One settlement covers both sales under a reference neither of them has, so only the sum
        // links them: 10000 less a fee of 200, plus 4000, makes 13800.
        add("LIQ-" + n, SourceRole::Settlement, gross - fee_cents + second, "LOT-" + n, slot);
        break;
      }
      default:
        add("VND-" + n + "-a", SourceRole::Sales, gross, "AUT-" + n, slot);
        add("VND-" + n + "-b", SourceRole::Sales, common[random() % 4], std::nullopt, slot);
        // The 99 cents missing here are not explained by any fee component on the sale.
        add("LIQ-" + n, SourceRole::Settlement, gross - 99, "AUT-" + n, slot);
        break;
    }
  }
  return input;
}

const RunInput& bench_input() {
  static const RunInput input = build_input();
  return input;
}

void BM_RunMatching(benchmark::State& state) {
  const RunInput& input = bench_input();
  std::size_t allocations = 0;
  std::size_t suggestions = 0;
  for (auto _ : state) {
    auto outcome = run_matching_fresh(input.manifest, input.entries, MatchingLimits{});
    if (!outcome) {
      state.SkipWithError("the run failed");
      return;
    }
    // Overwritten in each iteration; the counters show the last run's figures.
    allocations = outcome->result.allocations.size();
    suggestions = outcome->suggestions.size();
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["entries"] = static_cast<double>(input.entries.size());
  state.counters["allocations"] = static_cast<double>(allocations);
  state.counters["suggestions"] = static_cast<double>(suggestions);
}
BENCHMARK(BM_RunMatching)->Unit(benchmark::kMillisecond);

// The same run again, as a first review of a stored run does, given the result it came to.
void BM_RerunMatchingOfKnownResult(benchmark::State& state) {
  const RunInput& input = bench_input();
  // Computed before the loop, so the first run is not part of the measured time.
  auto known = run_matching_fresh(input.manifest, input.entries, MatchingLimits{});
  if (!known) {
    state.SkipWithError("the run failed");
    return;
  }
  for (auto _ : state) {
    auto outcome = rerun_matching_fresh(input.manifest, input.entries, MatchingLimits{}, known->result);
    // The comparison with the known result is inside the loop and so counts in the time, and a
    // rerun that differs ends the benchmark with an error.
    if (!outcome || outcome->result != known->result) {
      state.SkipWithError("the run changed");
      return;
    }
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_RerunMatchingOfKnownResult)->Unit(benchmark::kMillisecond);

void BM_WriteResultAndCommitment(benchmark::State& state) {
  const RunInput& input = bench_input();
  auto outcome = run_matching_fresh(input.manifest, input.entries, MatchingLimits{});
  if (!outcome) {
    state.SkipWithError("the run failed");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Only the writing and the commitment are timed. The commitment is computed from the result
    // itself, not from the JSON just written, so the floor includes both costs in full.
    auto canonical = contracts::json::write_canonical_json(contracts::result_to_json_value(outcome->result));
    auto commitment = contracts::compute_result_commitment(outcome->result);
    if (!canonical || !commitment) {
      state.SkipWithError("the result could not be written");
      return;
    }
    bytes = canonical->size();
    benchmark::DoNotOptimize(canonical);
    benchmark::DoNotOptimize(commitment);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteResultAndCommitment)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ledgrove::engine
