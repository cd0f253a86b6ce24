/*
 * Runs the matching engine end to end on small entry sets and checks what holds for a run as a
 * whole: which error code wins, where a run can be stopped, what the configuration fingerprint
 * covers, and that neither entry order nor a known earlier result changes the outcome. Entries and
 * manifests come from the fixture builders, and most failures are compared as error names. The
 * stopping tests share global clock state, because the clock handed to a token is a plain function
 * that cannot carry state of its own. Each of them therefore resets that state before it builds
 * its token.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ledgrove/contracts/commitments.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/engine/matching/engine.hpp"
#include "matching_fixture.hpp"

namespace ledgrove::engine {
namespace {

using namespace testing;
using std::chrono::seconds;

// A clock the tests move by hand; every read also counts, so a test can stop the clock at
// the n-th poll of a run.
std::atomic<std::int64_t> g_now_seconds{100};
// Shared by both clocks below, so a count means something only from the last reset_clock on.
std::atomic<std::int64_t> g_reads{0};
// Number of reads that still show the normal time; a negative value switches the jump off.
std::atomic<std::int64_t> g_advance_after{-1};

// The read is counted before the comparison, so with g_advance_after at 0 the very first read
// already gives 1000, and with 3 the reads one to three give the set time and the fourth gives
// 1000. The tests put the jump deadline at 500, between the usual 100 and 1000.
MonotonicInstant test_clock() noexcept {
  const std::int64_t reads = ++g_reads;
  const std::int64_t after = g_advance_after.load();
  if (after >= 0 && reads > after) return MonotonicInstant(seconds(1000));
  return MonotonicInstant(seconds(g_now_seconds.load()));
}

// Leaving out the second argument also clears a jump set by an earlier test, since it falls back
// to -1.
void reset_clock(std::int64_t now, std::int64_t advance_after = -1) {
  g_now_seconds = now;
  g_reads = 0;
  g_advance_after = advance_after;
}

// E1 and B1 agree in amount and reference, E2 and B2 in amount alone. Each call draws new origin
// rows from the fixture, so two calls give entries with different origins; a test that compares
// whole outcomes must build the entries once and reuse them.
std::vector<Entry> small_run() {
  return {
      make_entry("E1", SourceRole::Erp, "1000", "NF-1"),
      make_entry("B1", SourceRole::Bank, "1000", "NF-1"),
      make_entry("E2", SourceRole::Erp, "500", std::nullopt),
      make_entry("B2", SourceRole::Bank, "500", std::nullopt),
  };
}

// The manifest is broken on purpose: InvalidContract proves that the run got past the first poll,
// while a cancel code proves that it stopped before the manifest check. The rows also fix two
// rules: a deadline equal to the current time counts as passed (100 against 100), and the flag
// wins when both apply.
TEST(MatchingFrameTest, TokenIsPolledBeforeTheManifestIsLookedAt) {
  RunManifest broken = make_manifest();
  broken.run_id.clear();  // would be INVALID_CONTRACT
  struct Case {
    const char* name;
    bool cancel;
    std::int64_t deadline_seconds;  // < 0: no deadline; the clock reads 100
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"flag set", true, -1, "Cancelled"},
      {"deadline passed", false, 50, "DeadlineExceeded"},
      {"deadline reached exactly", false, 100, "DeadlineExceeded"},
      {"flag set and deadline passed", true, 50, "Cancelled"},
      {"deadline ahead: the manifest is checked", false, 200, "InvalidContract"},
      {"no deadline: the manifest is checked", false, -1, "InvalidContract"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_clock(100);
    CancelToken token = c.deadline_seconds < 0
                            ? new_cancel_token()
                            : new_cancel_token_with_deadline(MonotonicInstant(seconds(c.deadline_seconds)), &test_clock);
    if (c.cancel) token.cancel();
    EXPECT_EQ(code_of(run_matching_with_token(broken, small_run(), MatchingLimits{}, token)), c.expected);
  }
}

// Stopping must work at every poll, not just the first, and must never yield a partial outcome.
TEST(MatchingFrameTest, DeadlineAndFlagAreSeenInTheMiddleOfARun) {
  // Count the polls of a whole run, then let the deadline pass at every one of them in turn:
  // wherever it passes, the run stops with the one code and no outcome.
  const std::vector<Entry> entries = small_run();
  reset_clock(100);
  CancelToken counting = new_cancel_token_with_deadline(MonotonicInstant(seconds(500)), &test_clock);
  // The clock stays at 100 and the deadline is 500, so this run completes and its read count
  // covers the whole run.
  ASSERT_TRUE(run_matching_with_token(make_manifest(), entries, MatchingLimits{}, counting));
  const std::int64_t polls = g_reads.load();
  // Guards the loop below, which would pass without testing anything if the run hardly polled.
  ASSERT_GT(polls, 20);
  // With `at` equal to 0 the first poll sees the deadline passed; with polls - 1 only the last one
  // does. The value polls itself is left out, as the jump would come after the run had ended.
  for (std::int64_t at = 0; at < polls; ++at) {
    SCOPED_TRACE(at);
    reset_clock(100, at);
    CancelToken token = new_cancel_token_with_deadline(MonotonicInstant(seconds(500)), &test_clock);
    EXPECT_EQ(code_of(run_matching_with_token(make_manifest(), entries, MatchingLimits{}, token)), "DeadlineExceeded");
  }
  // Leaves no jump behind in the globals after the last round.
  reset_clock(100);
}

// Global so that cancelling_clock can reach the token that the run is using.
CancelToken g_shared_token = new_cancel_token();
// The read, counted from 1, at which the flag is set; -1 matches no read.
std::atomic<std::int64_t> g_cancel_at{-1};

// Time stands still at 0, ahead of the test's deadline of 1, so the flag alone can end the run.
MonotonicInstant cancelling_clock() noexcept {
  // Stands in for another thread setting the flag while the run is under way.
  if (++g_reads == g_cancel_at.load()) g_shared_token.cancel();
  return MonotonicInstant(seconds(0));
}

TEST(MatchingFrameTest, FlagSetDuringTheRunStopsIt) {
  // Needed for the zeroed read count; cancelling_clock ignores the time set here.
  reset_clock(0);
  // Must be lower than the number of polls in a run of these entries, or the flag would never be
  // set. The test above asserts more than 20 for the same entries and limits.
  g_cancel_at = 10;
  // The deadline is there only to make the run read the clock, which is where the cancel happens.
  g_shared_token = new_cancel_token_with_deadline(MonotonicInstant(seconds(1)), &cancelling_clock);
  EXPECT_EQ(code_of(run_matching_with_token(make_manifest(), small_run(), MatchingLimits{}, g_shared_token)),
            "Cancelled");
  EXPECT_TRUE(g_shared_token.cancelled());
}

// The bound is inclusive: four entries pass a limit of 4. The fifth has unreadable money, yet the
// count is reported first; raising the limit to 5 brings out InvalidMoney, which shows that the
// entry really was bad.
TEST(MatchingFrameTest, EntryCountIsBoundedBeforeAnyEntryIsChecked) {
  MatchingLimits limits;
  limits.max_entries = 4;
  EXPECT_EQ(code_of(run(small_run(), limits)), "ok");
  std::vector<Entry> five = small_run();
  five.push_back(make_entry("X1", SourceRole::Erp, "not money", std::nullopt));
  EXPECT_EQ(code_of(run(five, limits)), "LimitExceeded");
  limits.max_entries = 5;
  EXPECT_EQ(code_of(run(five, limits)), "InvalidMoney");
}

// Each row spoils one thing in an otherwise valid run, through its entries or its manifest. To add
// a row, start from entries that pass, so that the expected code can only come from the change.
TEST(MatchingFrameTest, OneCodePerBrokenRun) {
  // The ends of the signed 128-bit range, 2^127 - 1 and -2^127. One row takes a fee of -1 from the
  // minimum; another adds 10 to the maximum less one, so each amount fits by itself and only the
  // sum leaves the range.
  const std::string max = "170141183460469231731687303715884105727";
  const std::string min = "-170141183460469231731687303715884105728";
  struct Case {
    const char* name;
    std::function<std::vector<Entry>()> entries;
    std::function<void(RunManifest&)> manifest;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"manifest rule version malformed", small_run, [](RunManifest& m) { m.rule_version = "v1"; }, "InvalidContract"},
      {"manifest version 2", small_run, [](RunManifest& m) { m.version = 2; }, "InvalidContract"},
      {"duplicate id, equal entries",
       [] {
         // Even an exact copy, origin included, is refused: a repeated id is an error and is not
         // merged.
         auto entries = small_run();
         entries.push_back(entries.front());
         return entries;
       },
       [](RunManifest&) {}, "InvalidInput"},
      {"sales net leaves the 128-bit range",
       [&] {
         return std::vector<Entry>{
             with_components(make_entry("S1", SourceRole::Sales, min, "R"), {fee("-1")}),
             make_entry("T1", SourceRole::Settlement, "10", "R")};
       },
       [](RunManifest&) {}, "MoneyOverflow"},
      {"composition sum leaves the 128-bit range",
       [&] {
         return std::vector<Entry>{make_entry("E1", SourceRole::Erp, "170141183460469231731687303715884105726", "R1"),
                                   make_entry("E2", SourceRole::Erp, "10", "R2"),
                                   make_entry("B1", SourceRole::Bank, max, "R3")};
       },
       [](RunManifest&) {}, "MoneyOverflow"},
      {"result refused: an allocation whose two origins are one",
       [] {
         // The two agree in amount and reference, so that an allocation comes about and the
         // refusal falls on the result.
         Entry erp = make_entry("E1", SourceRole::Erp, "1000", "NF-1");
         Entry bank = make_entry("B1", SourceRole::Bank, "1000", "NF-1");
         // Both read from one place: the evidence would name a single origin.
         bank.origin = erp.origin;
         return std::vector<Entry>{erp, bank};
       },
       [](RunManifest& m) {
         for (auto& digest : m.input_digests) {
           if (digest.source_id == "bank") digest.file_id = "erp-file";
         }
       },
       "InvalidContract"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so one row's damage does not reach the next.
    RunManifest manifest = make_manifest();
    c.manifest(manifest);
    EXPECT_EQ(code_of(run_matching_fresh(manifest, c.entries(), MatchingLimits{})), c.expected);
    // A known result that passed, of another run, changes no refusal.
    auto known = run_matching_fresh(make_manifest(), small_run(), MatchingLimits{});
    ASSERT_TRUE(known);
    // The entries are built again and carry other origin rows than in the plain run; that does no
    // harm, as only the codes are compared.
    EXPECT_EQ(code_of(rerun_matching_fresh(manifest, c.entries(), MatchingLimits{}, known->result)), c.expected);
  }
}

// Pins the exact text that is hashed, so a changed default, order or separator shows up here.
// Manifests carry this fingerprint as their rule version.
TEST(MatchingFrameTest, FingerprintHashesTheNineValues) {
  const std::string text = "ledgrove-matching-config-v1|true|true|true|10000|20000|20000|256|1024|20000";
  EXPECT_EQ(matching_config_fingerprint(MatchingLimits{}), "sha256:" + contracts::sha256_hex(text));

  const std::vector<std::function<void(MatchingLimits&)>> changes = {
      [](MatchingLimits& l) { l.automatic_matches = false; },
      [](MatchingLimits& l) { l.review_suggestions = false; },
      [](MatchingLimits& l) { l.same_day_rules = false; },
      [](MatchingLimits& l) { l.max_entries = 9999; },
      [](MatchingLimits& l) { l.max_candidates = 20001; },
      [](MatchingLimits& l) { l.max_candidate_members = 0; },
      [](MatchingLimits& l) { l.max_bucket_side = 255; },
      [](MatchingLimits& l) { l.max_bucket_pairs = 1025; },
      [](MatchingLimits& l) { l.max_history_events = 2000; },
  };
  // Starts with the default fingerprint, so each change must differ from the default as well as
  // from the changes before it. A limit left out of the hash would repeat the default and fail.
  std::vector<std::string> seen = {matching_config_fingerprint(MatchingLimits{})};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    MatchingLimits limits;
    changes[i](limits);
    const std::string fingerprint = matching_config_fingerprint(limits);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), fingerprint), 0);
    seen.push_back(fingerprint);
  }
  // Only the first flag of the text turns to false, which ties automatic_matches to that position.
  MatchingLimits off;
  off.automatic_matches = false;
  EXPECT_EQ(matching_config_fingerprint(off),
            "sha256:" + contracts::sha256_hex("ledgrove-matching-config-v1|false|true|true|10000|20000|20000|256|1024|20000"));
}

// Some of the sums: E3 and E4 make 300 + 700 = 1000, the amount of B3; S1 nets 1000 - 30 = 970,
// the amount of T1; S2 nets 800 - 800 = 0 against 800 in T2. E5 has two bank lines of 250 to
// choose from, and E6 and T3 both point to B6.
std::vector<Entry> mixed_run() {
  // Every pass has something to do: exact and inexact references, a composition, same-day
  // pairs, a conflict over a bank line, fees and a reversal, zero and negative amounts.
  std::vector<Entry> entries = {
      make_entry("E1", SourceRole::Erp, "1000", "NF-1"),
      make_entry("B1", SourceRole::Bank, "1000", "NF-1"),
      make_entry("E2", SourceRole::Erp, "1500", "NF-2"),
      make_entry("B2", SourceRole::Bank, "1400", "NF-2"),
      make_entry("E3", SourceRole::Erp, "300", "NF-3"),
      make_entry("E4", SourceRole::Erp, "700", "NF-4"),
      make_entry("B3", SourceRole::Bank, "1000", "DEP-9"),
      make_entry("E5", SourceRole::Erp, "250", std::nullopt),
      make_entry("B4", SourceRole::Bank, "250", std::nullopt),
      make_entry("B5", SourceRole::Bank, "250", "X"),
      with_components(make_entry("S1", SourceRole::Sales, "1000", "AUT-1"), {fee("-30")}),
      make_entry("T1", SourceRole::Settlement, "970", "AUT-1"),
      with_components(make_entry("S2", SourceRole::Sales, "800", "AUT-2"), {reversal("-800")}),
      make_entry("T2", SourceRole::Settlement, "800", "AUT-2"),
      make_entry("T3", SourceRole::Settlement, "5000", "LOT-1"),
      make_entry("B6", SourceRole::Bank, "5000", "LOT-1"),
      make_entry("E6", SourceRole::Erp, "5000", "LOT-1"),
      make_entry("E7", SourceRole::Erp, "0", std::nullopt),
      make_entry("B7", SourceRole::Bank, "-40", std::nullopt),
  };
  // Twelve pairs of 77 spread over 2 to 4 March, apart from the entries above, which are all dated
  // 1 March. Each day gets four ERP and four bank entries, and two of those bank entries have a
  // reference, so equal amounts alone leave many possible pairings and an order-dependent choice
  // would show.
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    entries.push_back(make_entry("SD-E" + n, SourceRole::Erp, "77", std::nullopt, "2024-03-0" + std::to_string(2 + i % 3)));
    entries.push_back(make_entry("SD-B" + n, SourceRole::Bank, "77", i % 2 ? std::optional<std::string>("b" + n) : std::nullopt,
                                 "2024-03-0" + std::to_string(2 + i % 3)));
  }
  return entries;
}

// A result that cannot be written gives a fixed text, so that callers can compare strings without
// checking for an error.
std::string canonical(const contracts::ReconciliationResult& result) {
  auto bytes = contracts::json::write_canonical_json(contracts::result_to_json_value(result));
  return bytes ? *bytes : std::string("unwritable");
}

TEST(MatchingFrameTest, AnyInputOrderGivesTheSameOutcomeAndCommitment) {
  // Built once and only reordered below; a second call to mixed_run would bring new origin rows,
  // and the outcomes would differ for that reason alone.
  const std::vector<Entry> entries = mixed_run();
  auto first = run(entries);
  ASSERT_TRUE(first) << error_name(first.error());
  // An outcome without allocations or suggestions would be equal in any order and prove little.
  ASSERT_FALSE(first->result.allocations.empty());
  ASSERT_FALSE(first->suggestions.empty());
  auto commitment = contracts::compute_result_commitment(first->result);
  ASSERT_TRUE(commitment);

  // A fixed seed makes a failing round repeatable with the same build.
  std::mt19937 shuffle_source(20240301);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::vector<Entry> shuffled = entries;
    if (round == 0) {
      std::reverse(shuffled.begin(), shuffled.end());
    } else {
      std::shuffle(shuffled.begin(), shuffled.end(), shuffle_source);
    }
    auto again = run(shuffled);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    // Besides equality of the objects, the written bytes must agree, and so must the commitment
    // computed from the result.
    EXPECT_EQ(canonical(again->result), canonical(first->result));
    EXPECT_EQ(contracts::compute_result_commitment(again->result), commitment);
  }
}

// A run given its known result answers as the plain run, whether the known result is the run's
// own, the run's with one part changed, or another run's, in any order of the entries.
TEST(MatchingFrameTest, RunGivenItsKnownResultAnswersAsThePlainRun) {
  struct Case {
    const char* name;
    std::function<std::vector<Entry>()> entries;
  };
  const std::vector<Case> runs = {{"mixed", mixed_run}, {"small", small_run}};
  using Change = std::function<void(contracts::ReconciliationResult&)>;
  // Ways in which a known result can be off, from not at all to a missing allocation. None may
  // leak into the answer: the known result may help the run but never decide it.
  const std::vector<std::pair<const char*, Change>> changes = {
      {"its own", [](contracts::ReconciliationResult&) {}},
      {"another revision", [](contracts::ReconciliationResult& r) { ++r.revision; }},
      {"another run id", [](contracts::ReconciliationResult& r) { r.run_id = "run-2"; }},
      {"a residual changed",
       [](contracts::ReconciliationResult& r) {
         // The checks for empty lists keep the change valid for any run; where there is nothing to
         // change, the known result stays the run's own.
         if (!r.residuals.empty()) r.residuals.begin()->second = "1";
       }},
      {"a pending id gone",
       [](contracts::ReconciliationResult& r) {
         if (!r.pending_ids.empty()) r.pending_ids.pop_back();
       }},
      {"an allocation gone",
       [](contracts::ReconciliationResult& r) {
         if (!r.allocations.empty()) r.allocations.pop_back();
       }},
  };
  std::mt19937 shuffle_source(20240302);
  for (const Case& c : runs) {
    const std::vector<Entry> entries = c.entries();
    auto plain = run_matching_fresh(make_manifest(), entries, MatchingLimits{});
    ASSERT_TRUE(plain) << c.name;
    for (const auto& [name, change] : changes) {
      SCOPED_TRACE(std::string(c.name) + ", " + name);
      // Works on a copy, because plain is the expected value for every change.
      contracts::ReconciliationResult known = plain->result;
      change(known);
      std::vector<Entry> shuffled = entries;
      std::shuffle(shuffled.begin(), shuffled.end(), shuffle_source);
      auto again = rerun_matching_fresh(make_manifest(), shuffled, MatchingLimits{}, known);
      ASSERT_TRUE(again) << error_name(again.error());
      EXPECT_EQ(*again, *plain);
    }
  }
}

TEST(MatchingFrameTest, OutcomeCarriesTheRunParts) {
  const std::vector<Entry> entries = small_run();
  const RunManifest manifest = make_manifest();
  MatchingLimits limits;
  // Differs from the default, so the comparison of limits below fails if the outcome carries
  // default limits in place of the caller's.
  limits.max_history_events = 7;
  auto outcome = run_matching_fresh(manifest, entries, limits);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->manifest, manifest);
  EXPECT_EQ(outcome->limits, limits);
  EXPECT_TRUE(outcome->history.empty());
  EXPECT_EQ(outcome->result.revision, 0u);
  EXPECT_EQ(outcome->result.run_id, "run-1");
  std::vector<std::string> ids;
  // The entries went in as E1, B1, E2, B2 and come out ordered by id.
  for (const auto& [id, entry] : *outcome->entries) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"B1", "B2", "E1", "E2"}));
  // The same run with the caller's token gives the same outcome.
  auto with_token = run_matching_with_token(manifest, entries, limits, new_cancel_token());
  // The token has no deadline and is never cancelled, so passing one must leave no trace in the
  // outcome.
  ASSERT_TRUE(with_token);
  EXPECT_EQ(*with_token, *outcome);
}

}  // namespace
}  // namespace ledgrove::engine
