// Result pages are written straight from the records. Their bytes must be those of each page
// frame's value tree written compactly: the tests hold the two ways side by side on generated
// results whose texts need every kind of escape.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine_job.hpp"
#include "ledgrove/worker/protocol/frames.hpp"
#include "ledgrove/contracts/record_json.hpp"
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

}  // namespace
}  // namespace ledgrove::worker
