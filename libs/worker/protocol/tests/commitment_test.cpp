// The result commitment is computed straight from the record. It must answer exactly like the
// commitment taken through the result's JSON form (parse, then canonical bytes), digest for
// digest and code for code: the tests hold the two side by side.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ledgrove/contracts/commitments.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/contracts/rules.hpp"
#include "ledgrove/worker/protocol/commitment.hpp"

namespace ledgrove::worker {
namespace {

using contracts::Allocation;
using contracts::ReasonCode;
using contracts::ReconciliationResult;
using contracts::Ref;

// Folds a digest or an error code into one string, so a single comparison covers both. The "error
// " prefix also lets the tests tell refused results apart.
std::string answer(const contracts::Result<std::string>& result) {
  return result ? *result : "error " + std::string(contracts::to_text(result.error()));
}

// Mostly valid texts, with the ones that break each rule now and then.
const std::vector<std::string> kIds = {"E-1", "B-2", "entry:ab", "", "__proto__", "a b", std::string(129, 'x'),
                                       "-x", "caf\xC3\xA9"};
const std::vector<std::string> kMoney = {"1", "-150", "0", "-0", "01", "1.5", "",
                                         "170141183460469231731687303715884105728"};
// The quote, the backslash, the tab and the two-byte character make the two routes agree on
// escaping as well as on the rules.
const std::vector<std::optional<std::string>> kSheets = {std::nullopt, "Plan1", "a\"b\\c", "Ma\xC3\xA7o", "", "a\tb",
                                                         std::string(129, 's')};

// Returns the front of the pool with probability `valid`, otherwise a uniform draw over the whole
// pool, front included. For the nine kIds at 0.9 the front comes up about 0.9 + 0.1 / 9 = 91% of
// the time. The pool must not be empty, and its usual value must stand first.
template <class T>
const T& pick(std::mt19937& random, const std::vector<T>& pool, double valid = 0.9) {
  if (std::bernoulli_distribution(valid)(random)) return pool.front();
  return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(random)];
}

// The braces fix the order of the draws from left to right, so a seed gives the same fields in the
// same order. Rows are drawn from only 41 values, so equal origins can turn up.
Ref random_ref(std::mt19937& random) {
  return Ref{std::bernoulli_distribution(0.5)(random) ? "b" : "e", pick(random, kIds, 0.95),
             pick(random, kSheets, 0.6), std::uniform_int_distribution<std::uint32_t>(0, 40)(random)};
}

// Each field goes wrong only rarely because one result has many of them: with higher odds per
// field hardly any result would get through every rule, and the digest side would go untested.
ReconciliationResult random_result(std::mt19937& random) {
  std::uniform_int_distribution<int> count(0, 4);
  ReconciliationResult r;
  r.run_id = pick(random, kIds, 0.97);
  // The rare branch straddles the limit: count gives 0 to 4, so the revision lies between
  // kMaxSafeInteger - 1 and kMaxSafeInteger + 3.
  r.revision = std::bernoulli_distribution(0.97)(random) ? std::uniform_int_distribution<std::uint64_t>(0, 99)(random)
                                                         : contracts::kMaxSafeInteger + count(random) - 1;
  for (int i = count(random); i > 0; --i) {
    Allocation a;
    // The usual branch cycles through stages 0, 1 and 2; the rare one casts 3, which i % 3 cannot
    // give.
    a.stage = static_cast<contracts::AllocationStage>(std::bernoulli_distribution(0.97)(random) ? i % 3 : 3);
    a.left_id = pick(random, kIds, 0.97);
    a.right_id = pick(random, kIds, 0.97);
    a.cents = pick(random, kMoney, 0.95);
    a.evidence.rule_id = std::bernoulli_distribution(0.97)(random) ? "reference-exact" : pick(random, kIds);
    // Origins sorted and distinct most of the time; sometimes as drawn.
    const int origins = std::bernoulli_distribution(0.95)(random) ? 2 + count(random) : count(random) / 2;
    // Usually 2 to 6 origins; the rare branch halves 0 to 4 into 0, 1 or 2, so evidence with no
    // origin or a single one is drawn too.
    for (int j = 0; j < origins; ++j) a.evidence.origins.push_back(random_ref(random));
    if (std::bernoulli_distribution(0.9)(random)) {
      std::sort(a.evidence.origins.begin(), a.evidence.origins.end(),
                [](const Ref& x, const Ref& y) { return contracts::compare_origin(x, y) < 0; });
    }
    const std::vector<std::vector<ReasonCode>> codes = {
        {ReasonCode::ReferenceMatch},
        {ReasonCode::DocumentedComposition, ReasonCode::ReferenceMatch},
        {ReasonCode::ReferenceMatch, ReasonCode::DocumentedComposition},
        {ReasonCode::DocumentedComposition, ReasonCode::ReferenceMatch, ReasonCode::ReviewApproved},
        {},
        {ReasonCode::ReviewApproved, ReasonCode::ReviewApproved},
        {static_cast<ReasonCode>(7)}};
    // The front list, a lone ReferenceMatch, wins about 66% of the time; the rest cover both
    // orders of a pair, three codes, none, a repeated code and a number cast to the enum.
    a.evidence.reason_codes = pick(random, codes, 0.6);
    r.allocations.push_back(std::move(a));
  }
  // The suffix is one digit from 4 down to 1, so ids within a result differ in their last
  // character even when pick returns the same text twice: "E-1" becomes "E-12", then "E-11". The
  // residual keys below stay distinct in the same way.
  for (int i = count(random); i > 0; --i) r.pending_ids.push_back(pick(random, kIds, 0.97) + std::to_string(i));
  for (int i = count(random); i > 0; --i) r.residuals.emplace("R" + pick(random, kIds, 0.97) + std::to_string(i), pick(random, kMoney, 0.95));
  return r;
}

// The fixed seed lets a failing index be run again with the same standard library. The JSON text
// is built only for the failure message.
TEST(ResultCommitment, AnswersLikeTheJsonFormOnGeneratedResults) {
  std::mt19937 random(7);
  std::size_t committed = 0;
  std::size_t refused = 0;
  for (int i = 0; i < 6000; ++i) {
    const ReconciliationResult result = random_result(random);
    const std::string expected = answer(contracts::compute_result_commitment(result));
    std::string json;
    contracts::write_result_json(result, json);
    ASSERT_EQ(answer(result_commitment(result)), expected) << i << ": " << json;
    // Made once with the result, the commitment is the same one; it counts for an equal result only.
    auto made = CommittedResult::of(result);
    ASSERT_EQ(made ? made->commitment() : "error " + std::string(contracts::to_text(made.error())),
              expected)
        << i;
    if (made) {
      // A separate object with equal contents shows that the match goes by value and not by
      // address; raising the revision alone must already break it.
      const ReconciliationResult copy = result;
      ASSERT_TRUE(made->commitment_of(copy) != nullptr && *made->commitment_of(copy) == expected) << i;
      ReconciliationResult changed = result;
      changed.revision += 1;
      ASSERT_EQ(made->commitment_of(changed), nullptr) << i;
    }
    // check_result_fields gives no digest, so its success is compared as "ok", while a refusal
    // must carry the same code as the commitment's.
    const contracts::Status checked = check_result_fields(result);
    ASSERT_EQ(checked ? std::string("ok") : "error " + std::string(contracts::to_text(checked.error())),
              expected.starts_with("error") ? expected : "ok");
    (expected.starts_with("error") ? refused : committed) += 1;
  }
  // Both sides of the rules came up often.
  EXPECT_GT(committed, 1000u);
  EXPECT_GT(refused, 1000u);
}

// The canonical text goes into the hash in pieces; a result larger than one piece hashes like
// its whole text, and its text is the tree's canonical text.
TEST(ResultCommitment, ALargeResultHashesItsWholeCanonicalText) {
  ReconciliationResult result;
  result.run_id = "run-1";
  result.revision = 3;
  for (int i = 0; i < 3000; ++i) {
    Allocation a;
    a.left_id = "E-" + std::to_string(i);
    a.right_id = "B-" + std::to_string(i);
    a.cents = std::to_string(100 + i);
    a.evidence.rule_id = "reference-exact";
    a.evidence.origins = {Ref{"b", "b-file", std::nullopt, static_cast<std::uint32_t>(i)},
                          Ref{"e", "e-file", "Plan \"1\"", static_cast<std::uint32_t>(i)}};
    a.evidence.reason_codes = {ReasonCode::ReferenceMatch};
    result.allocations.push_back(std::move(a));
    result.pending_ids.push_back("P-" + std::to_string(i));
    result.residuals.emplace("E-" + std::to_string(i), "-" + std::to_string(i + 1));
  }
  std::string canonical;
  append_canonical_result(canonical, result);
  // Guards the premise of the test: if the sample shrank, its text might fit in one piece and the
  // hashing across pieces would no longer be reached.
  ASSERT_GT(canonical.size(), 200'000u);
  EXPECT_EQ(canonical, *contracts::json::write_canonical_json(contracts::result_to_value(result)));
  EXPECT_EQ(answer(result_commitment(result)), answer(contracts::compute_result_commitment(result)));
}

}  // namespace
}  // namespace ledgrove::worker
