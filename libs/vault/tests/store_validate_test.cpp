// The whole-snapshot check and the snapshot comparisons.

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ledgrove/contracts/rules.hpp"
#include "ledgrove/vault/store.hpp"
#include "store/bodies.hpp"
#include "support/store_fixtures.hpp"
#include "support/vault_fixtures.hpp"

namespace ledgrove::vault {
namespace {

using fixtures::code_of;

// Every event is an Accept and the default texts pass the check, so a case that sets only the
// numbering is judged on the numbering alone.
FinancialHistoryEvent history_event(std::uint64_t revision, std::uint32_t ordinal, std::string suggestion = "s-1",
                                    std::string actor = "actor-1") {
  return {revision, ordinal, std::move(suggestion), std::move(actor), ReviewAction::Accept};
}

// A completed snapshot whose result carries `events` review decisions.
RunSnapshot with_history(std::size_t events) {
  // Starts from a completed snapshot because a history without a result is refused. Event k gets
  // revision k + 1 and ordinal k, so with_history(2) holds revisions 1, 2 with ordinals 0, 1 and a
  // result at revision 2.
  RunSnapshot s = fixtures::completed_snapshot("run-1");
  s.financial_history.clear();
  for (std::size_t k = 0; k < events; ++k) {
    s.financial_history.push_back(history_event(k + 1, static_cast<std::uint32_t>(k)));
  }
  // The result's revision has to equal the number of events. Leaving it at the fixture's 0 would
  // make any snapshot with events invalid.
  s.result->revision = events;
  return s;
}

// One row of the table. The snapshot is built by a function, when its row runs, so the rows with
// 20000 events or several megabytes of text are not all held at once. An empty `expected` means
// the check must accept.
struct Case {
  const char* name;
  std::function<RunSnapshot()> build;
  std::optional<VaultErrorCode> expected;
};

TEST(StoreValidate, RulesInOrder) {
  constexpr auto kInvalid = VaultErrorCode::InvalidSnapshot;
  constexpr auto kLimit = VaultErrorCode::FinancialHistoryLimit;
  const std::vector<Case> cases = {
      {"prepared snapshot passes", [] { return fixtures::prepared_snapshot("run-1"); }, std::nullopt},
      {"completed snapshot passes", [] { return fixtures::completed_snapshot("run-1"); }, std::nullopt},
      {"manifest refused by its contract",
       [] {
         auto s = fixtures::prepared_snapshot("run-1");
         s.manifest.engine_version.clear();
         return s;
       },
       kInvalid},
      {"two input files of one source, one source record",
       [] {
         auto s = fixtures::prepared_snapshot("run-1");
         // Source records are matched to digests by source id and not by file, so the one record
         // of src-1 also covers file-2.
         s.manifest.input_digests.push_back({"src-1", "file-2", std::string(fixtures::kSha256)});
         return s;
       },
       std::nullopt},
      {"source record of a source id no digest names",
       [] {
         auto s = fixtures::prepared_snapshot("run-1");
         auto extra = s.sources[0];
         // The copied record stays valid in every other field, so the refusal can only come from
         // its id.
         extra.source_id = "src-9";
         s.sources.push_back(extra);
         return s;
       },
       kInvalid},
      {"input source without a source record",
       [] {
         auto s = fixtures::prepared_snapshot("run-1");
         s.manifest.input_digests.push_back({"src-2", "file-2", std::string(fixtures::kSha256)});
         return s;
       },
       kInvalid},
      {"source currency other than BRL",
       [] {
         auto s = fixtures::prepared_snapshot("run-1");
         s.sources[0].currency = "USD";
         return s;
       },
       kInvalid},
      {"entry establishment differs from its source",
       [] {
         auto s = fixtures::prepared_snapshot("run-1");
         s.entries[0].establishment = "98ZYX76501DE35";
         return s;
       },
       kInvalid},
      {"entry component from an unknown file",
       [] {
         auto s = fixtures::prepared_snapshot("run-1");
         // The component's origin names a known source but file-9, which no input digest lists; a
         // known source id is not enough.
         s.entries[0].components.push_back({contracts::EntryComponentKind::Fee, "-10", {"src-1", "file-9", std::nullopt, 2}});
         return s;
       },
       kInvalid},
      {"duplicate entry id",
       [] {
         auto s = fixtures::prepared_snapshot("run-1");
         // The prepared snapshot has no result, so no residual or allocation is upset by the lost
         // e-2 and only the repeated id is at fault.
         s.entries[1].id = "e-1";
         return s;
       },
       kInvalid},
      {"result of another run",
       [] {
         auto s = fixtures::completed_snapshot("run-1");
         s.result->run_id = "run-2";
         return s;
       },
       kInvalid},
      {"result at revision 2 with one event",
       [] {
         auto s = with_history(1);
         // with_history(1) leaves the result at revision 1, matching its single event; raising it
         // to 2 breaks just that equality.
         s.result->revision = 2;
         return s;
       },
       kInvalid},
      {"two identical allocations",
       [] {
         auto s = fixtures::completed_snapshot("run-1");
         s.result->allocations.push_back(s.result->allocations[0]);
         return s;
       },
       kInvalid},
      {"allocation naming an unknown entry",
       [] {
         auto s = fixtures::completed_snapshot("run-1");
         s.result->allocations[0].right_id = "e-9";
         return s;
       },
       kInvalid},
      {"pending id repeated",
       [] {
         auto s = fixtures::completed_snapshot("run-1");
         // e-1 is a known entry, so it is the repetition that is refused and not the id.
         s.result->pending_ids = {"e-1", "e-1"};
         return s;
       },
       kInvalid},
      {"residual missing for an entry",
       [] {
         auto s = fixtures::completed_snapshot("run-1");
         s.result->residuals.erase("e-2");
         return s;
       },
       kInvalid},
      {"history numbered 1, 2 with ordinals 0, 1", [] { return with_history(2); }, std::nullopt},
      {"second event with ordinal 2",
       [] {
         auto s = with_history(2);
         // The revisions stay 1, 2 while the ordinals become 0, 2: ordinals may not skip, even
         // when they still increase.
         s.financial_history[1].ordinal = 2;
         return s;
       },
       kInvalid},
      {"history without a result",
       [] {
         auto s = fixtures::prepared_snapshot("run-1");
         // The event itself is numbered correctly (revision 1, ordinal 0), which leaves the absent
         // result as the only reason to refuse.
         s.financial_history = {history_event(1, 0)};
         return s;
       },
       kInvalid},
      {"exactly 20000 events", [] { return with_history(20000); }, std::nullopt},
      {"20001 events", [] { return with_history(20001); }, kLimit},
      {"invalid entry before too long a history",
       [] {
         auto s = with_history(20001);
         // The snapshot breaks two rules with different codes. Expecting InvalidSnapshot pins the
         // order: entries are judged before the length of the history, so swapping those checks
         // would fail this row.
         s.entries[0].establishment = "98ZYX76501DE35";
         return s;
       },
       kInvalid},
      {"suggestion id of 6600002 bytes",
       [] {
         auto s = with_history(1);
         // The longest suggestion id accepted. One byte more, in the next row, is InvalidSnapshot
         // and not FinancialHistoryLimit, because a single text has its own bound besides the one
         // on the history's total.
         s.financial_history[0].suggestion_id = std::string(6600002, 's');
         return s;
       },
       std::nullopt},
      {"suggestion id of 6600003 bytes",
       [] {
         auto s = with_history(1);
         s.financial_history[0].suggestion_id = std::string(6600003, 's');
         return s;
       },
       kInvalid},
      {"outbox sequences 5, 9, 12",
       [] {
         auto s = fixtures::prepared_snapshot("run-1");
         // Sequences must increase strictly but may leave gaps: 5, 9, 12 passes, while 5, 5 in the
         // next row does not.
         s.outbox = {{"ev-1", "run-started", 5}, {"ev-2", "run-stopped", 9}, {"ev-3", "run-started", 12}};
         return s;
       },
       std::nullopt},
      {"outbox sequences 5, 5",
       [] {
         auto s = fixtures::prepared_snapshot("run-1");
         s.outbox = {{"ev-1", "run-started", 5}, {"ev-2", "run-stopped", 5}};
         return s;
       },
       kInvalid},
      {"checkpoint label with a space",
       [] {
         auto s = fixtures::prepared_snapshot("run-1");
         s.checkpoint = RunCheckpoint{"label 1", 1};
         return s;
       },
       kInvalid},
      {"duplicate mapping id",
       [] {
         auto s = fixtures::prepared_snapshot("run-1");
         // The versions differ, yet the rows still clash: a mapping is unique by its id, not by id
         // and version together.
         s.mappings = {{"map-1", "v1"}, {"map-1", "v2"}};
         return s;
       },
       kInvalid},
      {"managed input with the digest's hash",
       [] {
         auto s = fixtures::prepared_snapshot("run-1");
         s.managed_inputs = {{"src-1", "file-1", "inputs/a.csv", std::string(fixtures::kSha256)}};
         return s;
       },
       std::nullopt},
      {"managed input with another hash",
       [] {
         auto s = fixtures::prepared_snapshot("run-1");
         // Sixty-four hex digits are a well-formed SHA-256 text, so the refusal comes from the
         // mismatch with the digest of src-1/file-1 and not from the form.
         s.managed_inputs = {{"src-1", "file-1", "inputs/a.csv", std::string(64, 'a')}};
         return s;
       },
       kInvalid},
      {"managed input named twice",
       [] {
         auto s = fixtures::prepared_snapshot("run-1");
         ManagedInput input{"src-1", "file-1", "a.csv", std::string(fixtures::kSha256)};
         s.managed_inputs = {input, input};
         return s;
       },
       kInvalid},
  };
  // EXPECT lets the remaining rows run after a failure, and the trace names the row that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of(validate_run_snapshot(c.build())), c.expected);
  }
}

TEST(StoreValidate, HistoryTextBound) {
  // Eleven events whose texts add up to exactly the bound, then to one byte more.
  constexpr std::size_t kEvents = 11;
  const std::size_t actor_bytes = 7;
  // Integer division leaves up to 10 bytes over, which the first event takes. With a bound of 100,
  // per_event would be 9 and remainder 1: ten events of 9 bytes and one of 10 make 100. The total
  // has to be spread because one suggestion id is refused past 6600002 bytes, before it could
  // reach this bound alone.
  const std::size_t per_event = kMaxFinancialHistoryTextBytes / kEvents;
  const std::size_t remainder = kMaxFinancialHistoryTextBytes - per_event * kEvents;
  for (std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(extra);
    RunSnapshot s = with_history(kEvents);
    for (std::size_t k = 0; k < kEvents; ++k) {
      // The suggestion gives up the actor's 7 bytes, so both texts of an event together take
      // per_event. Only the first event carries the remainder and the extra byte.
      std::size_t suggestion = per_event - actor_bytes + (k == 0 ? remainder + extra : 0);
      s.financial_history[k].suggestion_id = std::string(suggestion, 's');
      s.financial_history[k].actor_id = std::string(actor_bytes, 'a');
    }
    // A total equal to the bound passes, and a single byte over it is reported as the history
    // limit, not as an invalid snapshot.
    EXPECT_EQ(code_of(validate_run_snapshot(s)),
              extra == 0 ? std::nullopt : std::optional(VaultErrorCode::FinancialHistoryLimit));
  }
}

TEST(StoreValidate, Comparisons) {
  const RunSnapshot stored = fixtures::completed_snapshot("run-1");

  RunSnapshot reordered = stored;
  // Entries compare without regard to their order, in both comparisons.
  std::swap(reordered.entries[0], reordered.entries[1]);
  EXPECT_TRUE(same_run_content(stored, reordered));
  EXPECT_TRUE(snapshot_equals(stored, reordered));

  RunSnapshot changed_entry = stored;
  changed_entry.entries[0].cents = "1001";
  EXPECT_FALSE(same_run_content(stored, changed_entry));

  RunSnapshot with_outbox = stored;
  with_outbox.outbox = {{"ev-1", "run-started", 1}, {"ev-2", "run-completed", 2}};
  RunSnapshot outbox_swapped = with_outbox;
  // Outbox order separates the two comparisons: it does not affect same_run_content, but
  // snapshot_equals refuses the swapped events although both snapshots hold the same two.
  std::swap(outbox_swapped.outbox[0], outbox_swapped.outbox[1]);
  EXPECT_TRUE(same_run_content(with_outbox, outbox_swapped));
  EXPECT_FALSE(snapshot_equals(with_outbox, outbox_swapped));

  RunSnapshot next_version = stored;
  next_version.store_version = 1;
  EXPECT_FALSE(snapshot_equals(stored, next_version));

  RunSnapshot no_result = stored;
  no_result.result.reset();
  EXPECT_FALSE(snapshot_equals(stored, no_result));

  auto other = *stored.result;
  EXPECT_TRUE(result_equals(*stored.result, other));
  other.pending_ids = {"e-1"};
  EXPECT_FALSE(result_equals(*stored.result, other));
}

// The walk over a result's residual keys and pending ids against the look-up of each id it
// replaces: generated entry ids and results whose residuals miss, add or swap an id and whose
// pending ids are in order or not, repeated or unknown.
TEST(StoreValidate, ResultIdsWalkedAnswerAsLookedUp) {
  // The fixed seed makes every run draw the same cases. One generator serves all rounds, so the
  // number printed on a failure is the round to reach by replaying from the start, not a seed to
  // start from.
  std::mt19937 random(20241216);
  // Only twelve ids exist, entry:a to entry:l, so that random draws often repeat an id or hit a
  // known one.
  const auto id = [&random] { return "entry:" + std::string(1, static_cast<char>('a' + random() % 12)); };
  std::set<std::string> answers;
  for (int seed = 0; seed < 4000; ++seed) {
    std::vector<std::string> ids;
    for (std::size_t k = random() % 9; k > 0; --k) ids.push_back(id());
    // The set holds views into `ids`, which therefore must stay alive and unchanged for the rest
    // of the round. It also drops repeated draws and sorts the rest.
    const std::set<std::string_view> entry_ids(ids.begin(), ids.end());

    contracts::ReconciliationResult result;
    // Starts with exactly one residual per entry, the state that is accepted; the switch below
    // then may disturb it.
    for (const auto& entry : entry_ids) result.residuals.emplace(std::string(entry), "0");
    switch (random() % 5) {
      case 0: if (!result.residuals.empty()) result.residuals.erase(result.residuals.begin()); break;
      // Adding an id that is already a key changes nothing, so this case yields accepted results
      // as well as refused ones.
      case 1: result.residuals.emplace(id(), "0"); break;
      case 2:
        if (!result.residuals.empty()) {
          // Keeps the number of residuals when the drawn id is new, so a check comparing sizes
          // alone would miss it: {entry:b, entry:d} can become {entry:b, entry:k}.
          result.residuals.erase(std::prev(result.residuals.end()));
          result.residuals.emplace(id(), "0");
        }
        break;
      default: break;
    }
    // Walking the sorted set gives pending ids that are known, unique and ascending; the next
    // switch breaks one or more of these properties, or none.
    for (const auto& entry : entry_ids) {
      if (random() % 2 == 0) result.pending_ids.emplace_back(entry);
    }
    switch (random() % 6) {
      case 0: std::shuffle(result.pending_ids.begin(), result.pending_ids.end(), random); break;
      case 1: if (!result.pending_ids.empty()) result.pending_ids.push_back(result.pending_ids.back()); break;
      // The drawn id may be unknown, a repeat or merely out of order. Case 3 does the same at the
      // front, where the disorder comes first.
      case 2: result.pending_ids.push_back(id()); break;
      case 3: result.pending_ids.insert(result.pending_ids.begin(), id()); break;
      default: break;
    }
    const bool plain = result_names_entries_plain(result, entry_ids);
    // The plain look-up is the reference. ASSERT stops at the first round where the walk
    // disagrees.
    ASSERT_EQ(result_names_entries(result, entry_ids), plain) << seed;
    answers.insert(plain ? "named" : "refused");
  }
  // Both answers must have come up, or the agreement above would prove nothing about one of them.
  EXPECT_EQ(answers, (std::set<std::string>{"named", "refused"}));
}

// The result's contract rules read from the record against the way through its JSON form they
// replace: the stored fixture's result with up to three damages drawn from a table (each breaks
// one rule or keeps it on its edge), and the whole snapshot check refuses exactly those the JSON
// form refuses.
TEST(StoreValidate, ResultContractReadFromTheRecordAnswersAsThroughJson) {
  using contracts::ReasonCode;
  using Damage = std::function<void(contracts::ReconciliationResult&)>;
  // The explicit return type matters: without it the lambda would return a copy and the damages
  // would never reach the result. No damage removes allocations, so front() stays valid however
  // they are combined.
  const auto first = [](contracts::ReconciliationResult& r) -> contracts::Allocation& { return r.allocations.front(); };
  const std::vector<Damage> damages = {
      [&](auto& r) { first(r).cents = "01"; },
      [&](auto& r) { first(r).cents = ""; },
      [&](auto& r) { first(r).cents = "1.5"; },
      [&](auto& r) { first(r).cents = "-0"; },
      [&](auto& r) { first(r).cents = "-150"; },
      [&](auto& r) { first(r).cents = "170141183460469231731687303715884105728"; },
      [&](auto& r) { first(r).evidence.reason_codes.clear(); },
      [&](auto& r) { first(r).evidence.reason_codes = {ReasonCode::ReferenceMatch, ReasonCode::DocumentedComposition}; },
      [&](auto& r) { first(r).evidence.reason_codes = {ReasonCode::DocumentedComposition, ReasonCode::ReferenceMatch}; },
      [&](auto& r) { first(r).evidence.reason_codes = {ReasonCode::ReviewApproved, ReasonCode::ReviewApproved}; },
      [&](auto& r) { first(r).evidence.reason_codes = {static_cast<ReasonCode>(7)}; },
      [&](auto& r) { first(r).evidence.origins.resize(1); },
      [&](auto& r) { auto& o = first(r).evidence.origins; std::reverse(o.begin(), o.end()); },
      [&](auto& r) { first(r).evidence.origins.push_back(first(r).evidence.origins.front()); },
      [&](auto& r) {
        // Rows 4 to 66 add 63 distinct origins, so the list grows long without containing a repeat
        // among them.
        for (std::uint32_t row = 4; row < 67; ++row) first(r).evidence.origins.push_back({"src-1", "file-1", std::nullopt, row});
      },
      [&](auto& r) { first(r).evidence.origins.back().sheet = ""; },
      [&](auto& r) { first(r).evidence.origins.back().sheet = "a\tb"; },
      [&](auto& r) { first(r).evidence.origins.back().sheet = std::string(129, 's'); },
      [&](auto& r) { first(r).evidence.origins.back().sheet = std::string(128, 's'); },
      [&](auto& r) { first(r).evidence.origins.back().sheet = "Ma\xC3\xA7o"; },
      [&](auto& r) { first(r).evidence.origins.back().sheet = "\xFF\xFE"; },
      [&](auto& r) { first(r).evidence.origins.front().file_id = "a b"; },
      [&](auto& r) { first(r).evidence.rule_id = "__proto__"; },
      [&](auto& r) { first(r).left_id = std::string(129, 'x'); },
      [&](auto& r) { first(r).right_id = "-x"; },
      [&](auto& r) { first(r).stage = static_cast<contracts::AllocationStage>(3); },
      [&](auto& r) { r.allocations.push_back(fixtures::allocation("e-2", "e-1", "5")); },
      [](auto& r) { r.pending_ids.push_back("e-1"); },
      [](auto& r) { r.pending_ids.push_back("caf\xC3\xA9"); },
      [](auto& r) { r.residuals["e-1"] = "1.00"; },
      [](auto& r) { r.residuals["e-2"] = "-7"; },
      [](auto& r) { r.residuals.emplace("constructor", "0"); },
      [](auto& r) { r.revision = contracts::kMaxSafeInteger + 1; },
      [](auto& r) { r.run_id = ""; },
  };
  std::mt19937 random(16122026);
  std::set<std::string> answers;
  for (int sample = 0; sample < 3000; ++sample) {
    RunSnapshot snapshot = fixtures::completed_snapshot("run-1");
    // Applies 0 to 3 damages on top of one another, the same one possibly twice. A later damage
    // can overwrite an earlier one, so the expected answer is taken from the JSON form and not
    // from the table.
    for (std::size_t k = random() % 4; k > 0; --k) damages[random() % damages.size()](*snapshot.result);
    const bool reference = result_meets_contract_through_json(*snapshot.result);
    ASSERT_EQ(result_meets_contract(*snapshot.result), reference) << sample;
    // Checked in this direction only: a result that meets its contract can still be refused by the
    // whole check, which also holds it against the snapshot's entries and history.
    if (!reference) {
      ASSERT_EQ(code_of(validate_run_snapshot(snapshot)), VaultErrorCode::InvalidSnapshot) << sample;
    }
    answers.insert(reference ? "meets" : "refused");
  }
  EXPECT_EQ(answers, (std::set<std::string>{"meets", "refused"}));
}

}  // namespace
}  // namespace ledgrove::vault
