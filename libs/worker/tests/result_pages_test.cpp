// Result pages are written straight from the records. Their bytes must be those of each page
// frame's value tree written compactly: the tests hold the two ways side by side on generated
// results whose texts need every kind of escape.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine_job.hpp"
#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/engine/matching/engine.hpp"
#include "ledgrove/worker/protocol/frames.hpp"
#include "support/worker_fixtures.hpp"

namespace ledgrove::worker {
namespace {

namespace json = contracts::json;
using contracts::Allocation;
using contracts::ReconciliationResult;
using contracts::Ref;
using testing::CaptureOutput;

json::Value tree_page(json::Array allocations, json::Array pending_ids, json::Object residuals) {
  json::Object page;
  page.emplace("allocations", json::Value(std::move(allocations)));
  page.emplace("pendingIds", json::Value(std::move(pending_ids)));
  page.emplace("residuals", json::Value(std::move(residuals)));
  return json::Value(std::move(page));
}

// The pages as value trees, one frame each.
SessionStatus tree_pages(OutputStream& output, std::string_view nonce, const ReconciliationResult& result) {
  const std::uint64_t items = result.allocations.size() + result.pending_ids.size() + result.residuals.size();
  const std::uint64_t page_count = items == 0 ? 1 : items;
  std::uint64_t counter = 0;
  for (const Allocation& allocation : result.allocations) {
    json::Array one;
    one.push_back(contracts::allocation_to_value(allocation));
    LEDGROVE_TRY(write_result_page(output, nonce, counter, page_count, tree_page(std::move(one), {}, {})));
  }
  for (const std::string& id : result.pending_ids) {
    json::Array one;
    one.emplace_back(id);
    LEDGROVE_TRY(write_result_page(output, nonce, counter, page_count, tree_page({}, std::move(one), {})));
  }
  for (const auto& [id, cents] : result.residuals) {
    json::Object one;
    one.emplace(id, json::Value(cents));
    LEDGROVE_TRY(write_result_page(output, nonce, counter, page_count, tree_page({}, {}, std::move(one))));
  }
  if (items == 0) LEDGROVE_TRY(write_result_page(output, nonce, counter, page_count, tree_page({}, {}, {})));
  return {};
}

// Texts with quotes, backslashes, every control byte kind, DEL and UTF-8, and plain ones.
const std::vector<std::string> kTexts = {
    "E-1", "", "a\"b", "back\\slash", "\b\t\n\f\r", std::string("\x00\x01\x1F", 3), "\x7F", "/", "caf\xC3\xA9",
    "\xF0\x9F\x98\x80", "\xFF", "NF-00042", "12345678901234567890"};

std::string pick(std::mt19937& random, const std::vector<std::string>& pool) {
  return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(random)];
}

Ref random_ref(std::mt19937& random) {
  std::optional<std::string> sheet;
  if (std::bernoulli_distribution(0.5)(random)) sheet = pick(random, kTexts);
  return Ref{pick(random, kTexts), pick(random, kTexts), sheet,
             std::uniform_int_distribution<std::uint32_t>(0, 0xFFFFFFFFu)(random)};
}

ReconciliationResult random_result(std::mt19937& random) {
  std::uniform_int_distribution<int> small(0, 3);
  ReconciliationResult result;
  result.run_id = pick(random, kTexts);
  result.revision = std::uniform_int_distribution<std::uint64_t>()(random);
  for (int i = small(random); i > 0; --i) {
    Allocation a;
    a.stage = static_cast<contracts::AllocationStage>(small(random));
    a.left_id = pick(random, kTexts);
    a.right_id = pick(random, kTexts);
    a.cents = pick(random, kTexts);
    a.evidence.rule_id = pick(random, kTexts);
    for (int j = small(random); j > 0; --j) a.evidence.origins.push_back(random_ref(random));
    for (int j = small(random); j > 0; --j) {
      a.evidence.reason_codes.push_back(static_cast<contracts::ReasonCode>(small(random)));
    }
    result.allocations.push_back(std::move(a));
  }
  for (int i = small(random); i > 0; --i) result.pending_ids.push_back(pick(random, kTexts));
  for (int i = small(random); i > 0; --i) result.residuals.emplace(pick(random, kTexts), pick(random, kTexts));
  return result;
}

std::string answer_text(const SessionStatus& status) {
  return status ? "ok" : std::string(to_text(status.error()));
}

TEST(ResultPages, WrittenLikeTheirValueTreesOnGeneratedResults) {
  std::mt19937 random(31);
  const std::vector<std::string> nonces = {std::string(testing::kNonce), "n\"o\\n\x01"};
  for (int i = 0; i < 3000; ++i) {
    const ReconciliationResult result = random_result(random);
    const std::string& nonce = nonces[static_cast<std::size_t>(i) % nonces.size()];
    CaptureOutput direct;
    CaptureOutput trees;
    const std::string direct_answer = answer_text(write_result_pages(direct, nonce, result));
    ASSERT_EQ(direct_answer, answer_text(tree_pages(trees, nonce, result))) << i;
    ASSERT_EQ(direct_answer, "ok");
    ASSERT_EQ(direct.text(), trees.text()) << i;
  }
}

// A frame past the reply limit is refused before anything of it is written, the pages before it
// staying written, and a failed write stops at the same page either way.
TEST(ResultPages, LimitsAndWriteFailuresStopAtTheSamePage) {
  ReconciliationResult result;
  result.run_id = "run-1";
  result.pending_ids = {"P1", "P2", "P3"};
  ReconciliationResult huge = result;
  Allocation a;
  a.left_id = "E-1";
  a.right_id = "B-1";
  a.cents = "1";
  a.evidence.rule_id = std::string(kMaxReplyBytes, 'r');
  huge.allocations = {Allocation{}, a};
  // Just within the limit and one byte over, found from the tree form's own length.
  ReconciliationResult edge = result;
  edge.pending_ids = {"P"};
  CaptureOutput probe;
  ASSERT_TRUE(tree_pages(probe, testing::kNonce, edge));
  const std::size_t room = kMaxReplyBytes - (probe.text().size() - 1);
  ReconciliationResult at_limit = edge;
  at_limit.pending_ids = {"P" + std::string(room, 'x')};
  ReconciliationResult over_limit = edge;
  over_limit.pending_ids = {"P" + std::string(room + 1, 'x')};

  struct Row {
    const char* name;
    const ReconciliationResult* result;
    std::optional<std::size_t> writes_allowed;
    const char* answer;
  };
  const std::vector<Row> rows = {
      {"an allocation past the limit", &huge, std::nullopt, "C5_RESPONSE_LIMIT"},
      {"a page exactly at the limit", &at_limit, std::nullopt, "ok"},
      {"a page one byte over", &over_limit, std::nullopt, "C5_RESPONSE_LIMIT"},
      {"the reader gone after two pages", &result, 2, "C5_RESPONSE_WRITE_FAILED"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CaptureOutput direct(row.writes_allowed);
    CaptureOutput trees(row.writes_allowed);
    EXPECT_EQ(answer_text(write_result_pages(direct, testing::kNonce, *row.result)), row.answer);
    EXPECT_EQ(answer_text(tree_pages(trees, testing::kNonce, *row.result)), row.answer);
    EXPECT_EQ(direct.text(), trees.text());
  }
}

// --- the final frames gathered into larger writes, against one write a frame ---------------

// Identifiers and money texts the result's rules accept, so that the pages are written.
std::string valid_id(std::mt19937& random) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-.:_";
  const std::size_t length = std::uniform_int_distribution<std::size_t>(1, 128)(random);
  std::string id(1, 'A' + static_cast<char>(std::uniform_int_distribution<int>(0, 25)(random)));
  while (id.size() < length) id += kAlphabet[std::uniform_int_distribution<std::size_t>(0, kAlphabet.size() - 1)(random)];
  return id;
}

std::string valid_cents(std::mt19937& random) {
  const std::int64_t cents = std::uniform_int_distribution<std::int64_t>(-2'000'000'000'000, 2'000'000'000'000)(random);
  return cents == 0 ? "1" : std::to_string(cents);
}

// `items` pages' worth of allocations, pending ids and residuals, every one committable.
ReconciliationResult valid_result(std::mt19937& random, std::size_t items) {
  ReconciliationResult result;
  result.run_id = valid_id(random);
  result.revision = std::uniform_int_distribution<std::uint64_t>(0, contracts::kMaxSafeInteger)(random);
  for (std::size_t i = 0; i < items; ++i) {
    switch (std::uniform_int_distribution<int>(0, 2)(random)) {
      case 0: {
        Allocation a;
        a.stage = static_cast<contracts::AllocationStage>(std::uniform_int_distribution<int>(0, 2)(random));
        a.left_id = valid_id(random);
        a.right_id = valid_id(random);
        a.cents = valid_cents(random);
        a.evidence.rule_id = valid_id(random);
        // Mostly a few origins, now and then the most an allocation may carry.
        const std::size_t origins =
            std::bernoulli_distribution(0.05)(random) ? 64 : std::uniform_int_distribution<std::size_t>(2, 4)(random);
        for (std::size_t j = 0; j < origins; ++j) {
          std::optional<std::string> sheet;
          if (std::bernoulli_distribution(0.3)(random)) sheet = valid_id(random);
          a.evidence.origins.push_back(Ref{valid_id(random), valid_id(random), sheet,
                                           std::uniform_int_distribution<std::uint32_t>()(random)});
        }
        std::sort(a.evidence.origins.begin(), a.evidence.origins.end(),
                  [](const Ref& x, const Ref& y) { return contracts::compare_origin(x, y) < 0; });
        a.evidence.origins.erase(std::unique(a.evidence.origins.begin(), a.evidence.origins.end()), a.evidence.origins.end());
        if (a.evidence.origins.size() < 2) a.evidence.origins = {Ref{"a", "f", std::nullopt, 1}, Ref{"b", "f", std::nullopt, 2}};
        // The spellings' byte order: documented-composition, reference-match, review-approved.
        for (auto code : {contracts::ReasonCode::DocumentedComposition, contracts::ReasonCode::ReferenceMatch,
                          contracts::ReasonCode::ReviewApproved}) {
          if (std::bernoulli_distribution(0.5)(random)) a.evidence.reason_codes.push_back(code);
        }
        if (a.evidence.reason_codes.empty()) a.evidence.reason_codes.push_back(contracts::ReasonCode::ReferenceMatch);
        result.allocations.push_back(std::move(a));
        break;
      }
      case 1: result.pending_ids.push_back(valid_id(random)); break;
      default: result.residuals.emplace(valid_id(random), valid_cents(random)); break;
    }
  }
  return result;
}

// Results the engine itself makes: the small run, a long run of lines that find nothing, and
// pairs that match by reference with lines left over.
std::vector<ReconciliationResult> engine_results() {
  using contracts::SourceRole;
  std::vector<std::vector<contracts::Entry>> runs = {testing::small_run_entries(), testing::many_entries(1500)};
  std::vector<contracts::Entry> pairs;
  std::uint32_t row = 0;
  // Spread over accounts and days, as a month's lines are, so every bucket stays small.
  const auto add = [&](std::string id, SourceRole role, int cents, std::optional<std::string> reference, int slot) {
    contracts::Entry e = testing::entry(std::move(id), role, std::to_string(cents), std::move(reference), ++row);
    e.account_id = "acc-" + std::to_string(slot % 13);
    const int day = slot % 28 + 1;
    e.date = std::string("2024-03-") + (day < 10 ? "0" : "") + std::to_string(day);
    pairs.push_back(std::move(e));
  };
  for (int i = 0; i < 400; ++i) {
    const std::string n = std::to_string(i);
    add("E-" + n, SourceRole::Erp, 100 + i, "NF-" + n, i);
    add("B-" + n, SourceRole::Bank, 100 + i, "NF-" + n, i);
    if (i % 7 == 0) add("U-" + n, SourceRole::Erp, 77, std::nullopt, i);
  }
  runs.push_back(std::move(pairs));
  std::vector<ReconciliationResult> results;
  for (const auto& entries : runs) {
    auto outcome = engine::run_matching_fresh(testing::manifest(), entries, engine::MatchingLimits{});
    EXPECT_TRUE(outcome.has_value()) << entries.size();
    if (outcome) results.push_back(std::move(outcome->result));
  }
  return results;
}

struct Written {
  std::string answer;
  std::string text;
};

Written gathered(const ReconciliationResult& result, std::string_view nonce, std::optional<std::size_t> bytes_allowed) {
  CaptureOutput output = bytes_allowed ? CaptureOutput::with_byte_budget(*bytes_allowed) : CaptureOutput();
  const std::string answer = answer_text(write_result(output, nonce, result));
  return {answer, output.text()};
}

Written frame_by_frame(const ReconciliationResult& result, std::string_view nonce,
                       std::optional<std::size_t> bytes_allowed) {
  CaptureOutput output = bytes_allowed ? CaptureOutput::with_byte_budget(*bytes_allowed) : CaptureOutput();
  const std::string answer = answer_text(write_result_frame_by_frame(output, nonce, result));
  return {answer, output.text()};
}

// The same answer and the same bytes, and an output that breaks at any byte breaks both ways at
// that byte with the same code.
void expect_written_alike(const ReconciliationResult& result, std::string_view nonce, std::mt19937& random) {
  const Written whole = frame_by_frame(result, nonce, std::nullopt);
  const Written batched = gathered(result, nonce, std::nullopt);
  ASSERT_EQ(batched.answer, whole.answer);
  ASSERT_EQ(batched.text, whole.text);
  std::vector<std::size_t> cuts = {0, 1, whole.text.size() / 2};
  if (!whole.text.empty()) cuts.push_back(whole.text.size() - 1);
  cuts.push_back(whole.text.size());
  // Just before, at and after the first gathered write's end, and anywhere.
  for (std::size_t batch = 64 * 1024; batch < std::min<std::size_t>(whole.text.size() + 2, 2 * 64 * 1024 + 2); batch += 64 * 1024) {
    cuts.insert(cuts.end(), {batch - 1, batch, batch + 1});
  }
  cuts.push_back(std::uniform_int_distribution<std::size_t>(0, whole.text.size())(random));
  for (std::size_t cut : cuts) {
    SCOPED_TRACE(cut);
    const Written reference = frame_by_frame(result, nonce, cut);
    const Written broken = gathered(result, nonce, cut);
    ASSERT_EQ(broken.answer, reference.answer);
    ASSERT_EQ(broken.text, reference.text);
  }
}

TEST(GatheredResultWrites, GiveTheBytesAndAnswersOfOneWriteAFrame) {
  std::mt19937 random(77);
  const std::vector<std::string> nonces = {std::string(testing::kNonce), std::string(64, 'n')};
  {
    SCOPED_TRACE("engine results");
    for (const ReconciliationResult& result : engine_results()) {
      for (const std::string& nonce : nonces) expect_written_alike(result, nonce, random);
    }
  }
  // Empty, a handful of items, and enough to fill several writes; the value-tree tests' results
  // too, whose texts mostly cannot be committed to (nothing written either way).
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    const std::size_t items = i < 5 ? static_cast<std::size_t>(i) : i < 56 ? 20 : 600;
    expect_written_alike(valid_result(random, items), nonces[static_cast<std::size_t>(i) % 2], random);
    expect_written_alike(random_result(random), nonces[static_cast<std::size_t>(i) % 2], random);
  }
}

// A frame over the reply limit after one that was gathered: a small allocation, then one with
// the most origins of the longest texts, under nonces around the long page's room. What was
// gathered before the refused page must go out first.
TEST(GatheredResultWrites, StopAtTheSameByteBeforeAFrameOverTheLimit) {
  const std::string longest(128, 'x');
  Allocation small;
  small.left_id = "E-1";
  small.right_id = "B-1";
  small.cents = "100";
  small.evidence.rule_id = "pair";
  small.evidence.origins = {Ref{"bank", "f", std::nullopt, 1}, Ref{"erp", "f", std::nullopt, 2}};
  small.evidence.reason_codes = {contracts::ReasonCode::ReferenceMatch};
  Allocation large = small;
  large.evidence.rule_id = longest;
  large.evidence.origins.clear();
  for (std::uint32_t row = 0; row < 64; ++row) large.evidence.origins.push_back(Ref{longest, longest, longest, row});
  ReconciliationResult result;
  result.run_id = "run-1";
  result.allocations = {small, large};
  result.pending_ids = {"P1"};

  const Written plain = frame_by_frame(result, "", std::nullopt);
  ASSERT_EQ(plain.answer, "ok");
  const std::size_t small_page = plain.text.find('\n');
  const std::size_t large_page = plain.text.find('\n', small_page + 1) - small_page - 1;
  ASSERT_GT(large_page, small_page + 20000);
  std::mt19937 random(5);
  for (std::size_t nonce_length : {kMaxReplyBytes - large_page, kMaxReplyBytes - large_page + 1,
                                   kMaxReplyBytes - small_page, kMaxReplyBytes - small_page + 1}) {
    SCOPED_TRACE(nonce_length);
    expect_written_alike(result, std::string(nonce_length, 'n'), random);
  }
  // The small page fits the batch and is still waiting when the large one is refused.
  const Written written = gathered(result, std::string(kMaxReplyBytes - large_page + 1, 'n'), std::nullopt);
  EXPECT_EQ(written.answer, "C5_RESPONSE_LIMIT");
  EXPECT_EQ(std::count(written.text.begin(), written.text.end(), '\n'), 1);
}

}  // namespace
}  // namespace ledgrove::worker
