/*
 * Checks how one source request turns into a cache key, an import attempt and a status. The key
 * tests compare requests that differ in one place, and the diagnostics test fixes which findings
 * survive the cut and in what order. The import tests hand detect_source or test_import a
 * replacement import function where a throw, a refusal or the number of attempts has to be
 * controlled. Both import tests also read the state's cache, to see that a failed attempt left no
 * result behind.
 */
#include "ledgrove/desktop/session/source_status.hpp"

#include <gtest/gtest.h>

#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ledgrove/desktop/session/detect.hpp"
#include "support/session_fixtures.hpp"

namespace ledgrove::desktop::session {
namespace {

using testing::World;

// Only the code, row and column vary and the rest is fixed, so two calls with the same arguments
// give equal diagnostics; the duplicate cases below rely on that.
engine::ImportDiagnostic diagnostic(engine::ImportCode code, std::uint32_t row, std::optional<std::string> column = {}) {
  return engine::ImportDiagnostic{contracts::Ref{"s", "file-1", std::nullopt, row}, std::move(column), code};
}

TEST(SourceCacheKey, BankIdentitiesThatJoinAlikeStayApart) {
  auto a = testing::ofx_request("h");
  auto b = a;
  // Joined with colons, both identities read "1:2:3:4", so a key built from the joined text would
  // take two different accounts for one.
  a.bank = wire::BankIdentityRequest{"1:2", "3", "4"};
  b.bank = wire::BankIdentityRequest{"1", "2:3", "4"};
  EXPECT_NE(source_cache_key(a, testing::kRoot, "ofx-sgml"), source_cache_key(b, testing::kRoot, "ofx-sgml"));
  // The field separator inside a field cannot shift one field into the next either.
  auto c = testing::csv_request("h");
  auto d = c;
  // The literal is split because a hex escape takes in every hex digit that follows: "\x1Fb" would
  // be one escape, not the separator and the letter b. Joined with that separator, both requests
  // read a, b, c.
  c.source_id = "a\x1F" "b";
  c.establishment = "c";
  d.source_id = "a";
  d.establishment = "b\x1F" "c";
  EXPECT_NE(source_cache_key(c, testing::kRoot, "csv"), source_cache_key(d, testing::kRoot, "csv"));
}

TEST(SourceCacheKey, BindsEveryMemberButTheHandle) {
  const auto base = testing::csv_request("h1");
  const std::string key = source_cache_key(base, testing::kRoot, "csv");
  EXPECT_EQ(key.size(), 64u);
  auto other_handle = base;
  other_handle.handle_id = "h2";
  EXPECT_EQ(source_cache_key(other_handle, testing::kRoot, "csv"), key);

  // Each entry changes one member of a fresh copy of the base request. A member added to the
  // request needs an entry here, or a key that leaves it out goes unnoticed.
  std::vector<std::function<void(wire::SourceMappingRequest&)>> changes = {
      [](auto& r) { r.role = "sales"; }, [](auto& r) { r.source_id = "x"; }, [](auto& r) { r.establishment = "x"; },
      [](auto& r) { r.account_id = "x"; }, [](auto& r) { r.date_column = "x"; }, [](auto& r) { r.money_column = "x"; },
      [](auto& r) { r.reference_column = "x"; }, [](auto& r) { r.sheet = "x"; }, [](auto& r) { r.encoding = "utf-8"; },
      [](auto& r) { r.separator.reset(); }, [](auto& r) { r.date_format = "iso"; },
      [](auto& r) { r.money_format = "brl"; }, [](auto& r) { r.fee_column = "taxa"; },
      [](auto& r) { r.description_column = "historico"; },
      [](auto& r) { r.bank = wire::BankIdentityRequest{"1", "2", "3"}; },
      [](auto& r) { r.mapping_source = wire::MappingSourceMode{"rediscover"}; },
      [](auto& r) { r.mapping_source = wire::MappingSourceConfirmed{"sha256:" + std::string(64, 'a')}; },
  };
  // The set starts with the base key, so an insert fails both for a change the key ignores and for
  // two changes that end in the same key.
  std::set<std::string> keys = {key};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto changed = base;
    changes[i](changed);
    EXPECT_TRUE(keys.insert(source_cache_key(changed, testing::kRoot, "csv")).second) << "change " << i;
  }
  // Root and format are arguments beside the request. Their keys go into the same set, so they
  // must differ from the keys of all the changed requests too.
  EXPECT_TRUE(keys.insert(source_cache_key(base, "99ZZZ999", "csv")).second);
  EXPECT_TRUE(keys.insert(source_cache_key(base, testing::kRoot, "xlsx")).second);
}

TEST(SummarizeDiagnostics, EachCodeBeforeAnyRepeatAndNoDuplicates) {
  using engine::ImportCode;
  std::vector<engine::ImportDiagnostic> found;
  for (std::uint32_t row = 1; row <= 10; ++row) found.push_back(diagnostic(ImportCode::InvalidDate, row));
  for (std::uint32_t row = 11; row <= 15; ++row) found.push_back(diagnostic(ImportCode::InvalidMoney, row, "valor"));
  for (std::uint32_t row = 16; row <= 20; ++row) found.push_back(diagnostic(ImportCode::InvalidReference, row));
  found.push_back(diagnostic(ImportCode::InvalidDate, 1));  // the same as the first
  const auto kept = summarize_diagnostics(found);
  // The input has 20 distinct findings and one repeat. Five passes of three fill indexes 0 to 14
  // and use up money and references; index 15 then goes to the sixth date, row 6.
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept[0].code, "INVALID_DATE");
  EXPECT_EQ(kept[1].code, "INVALID_MONEY");
  EXPECT_EQ(kept[1].column, "valor");
  EXPECT_EQ(kept[2].code, "INVALID_REFERENCE");
  EXPECT_EQ(kept[3].row, 2u);  // second pass
  // Passes of three until money and reference run out after five each; then dates only.
  EXPECT_EQ(kept[15].code, "INVALID_DATE");
  EXPECT_EQ(kept[15].row, 6u);

  // Two equal findings are far below the limit, so this shows that repeats are dropped even when
  // nothing has to be cut.
  const auto few = summarize_diagnostics(std::vector{diagnostic(ImportCode::InvalidDate, 3),
                                                     diagnostic(ImportCode::InvalidDate, 3)});
  ASSERT_EQ(few.size(), 1u);
  EXPECT_EQ(few[0].row, 3u);
  EXPECT_EQ(few[0].sheet, std::nullopt);
}

TEST(TestImport, FaultsAndRefusalsBecomeErrorStatuses) {
  World world;
  const std::string handle = world.add_file("razao.csv", testing::erp_csv(2));
  const auto request = testing::csv_request(handle);
  // The parameter pack lets the lambda accept whatever ImportFunction passes. The return type must
  // be written out, since a body that only throws would be deduced as void.
  const ImportFunction throws_logic = [](auto&&...) -> engine::ImportResult { throw std::logic_error("broken"); };
  const ImportFunction throws_memory = [](auto&&...) -> engine::ImportResult { throw std::bad_alloc(); };
  const ImportFunction refuses = [](auto&&...) -> engine::ImportResult {
    return std::unexpected(contracts::ContractError::UnknownField);
  };
  // The two exceptions are unrelated below std::exception, yet both must end in the same error
  // status instead of leaving detect_source.
  for (const auto* import : {&throws_logic, &throws_memory}) {
    auto detected = detect_source(world.state(), testing::kRoot, request, *import);
    ASSERT_TRUE(detected);
    EXPECT_EQ(detected->status.status, "error");
    EXPECT_EQ(detected->status.code, "IMPORT_PARSER_PANIC");
    EXPECT_TRUE(detected->status.diagnostics.empty());
    // The role comes from the request, so it is still reported when no import finished.
    EXPECT_EQ(detected->status.source_roles, std::vector{contracts::SourceRole::Erp});
  }
  // A refusal is returned, not thrown. It gets a code of its own, and its reason becomes a single
  // diagnostic without any position in the file.
  auto refused = detect_source(world.state(), testing::kRoot, request, refuses);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status.code, "PREFLIGHT_FAILED");
  EXPECT_EQ(refused->status.entry_count, 0u);
  ASSERT_EQ(refused->status.diagnostics.size(), 1u);
  EXPECT_EQ(refused->status.diagnostics[0],
            (wire::SourceDiagnostic{"UNKNOWN_FIELD", std::nullopt, std::nullopt, std::nullopt}));
  // The arrow reaches the inner value of what the lookup returns: after three failed attempts on
  // this handle no source is held for it.
  EXPECT_FALSE(world.state().cached_preflight_source(handle)->has_value());
}

TEST(TestImport, RediscoverFollowsAChangedLayoutOnce) {
  World world;
  const std::string csv = testing::erp_csv(2);
  const std::string handle = world.add_file("razao.csv", csv);
  // The request expects a layout the file does not have.
  auto request = testing::csv_request(handle);
  request.mapping_source = wire::MappingSourceConfirmed{"sha256:" + std::string(64, '0')};
  auto confirmed = detect_source(world.state(), testing::kRoot, request);
  ASSERT_TRUE(confirmed);
  // A confirmed layout that does not match is not swapped for the one found. The caller gets the
  // detected fingerprint to decide on, and nothing is cached.
  EXPECT_EQ(confirmed->status.status, "adjust");
  EXPECT_EQ(confirmed->status.code, "LAYOUT_CHANGED");
  ASSERT_TRUE(confirmed->status.detected_fingerprint);
  EXPECT_FALSE(world.state().cached_preflight_source(handle)->has_value());

  // Rediscover imports again with the layout found; a mapping the file cannot fit stays adjust.
  auto plan = plan_source(request, "csv", contracts::SourceRole::Erp);
  // The plan is made from the confirmed request, so its mapping still expects the wrong layout and
  // the first import of each test_import call below meets the mismatch.
  ASSERT_TRUE(plan);
  int calls = 0;
  // Counts the attempt and then runs the real import, so the outcomes below are genuine.
  const ImportFunction counting = [&](std::string_view bytes, std::string_view format, const engine::SourceMapping& m,
                                      const engine::ImportSourceContext& s, const engine::ImportContext& c) {
    ++calls;
    return engine::import_file(bytes, format, m, s, c);
  };
  engine::ImportSourceContext source{"erp-1", "file-1", std::string(testing::kRoot), std::string(testing::kEstablishment),
                                     "acct-1", std::nullopt, contracts::SourceRole::Erp};
  auto outcome = test_import(csv, "csv", plan->mapping, source, engine::default_import_context(),
                             MappingSourceKind::Rediscover, counting);
  // The first attempt reports the changed layout; the second runs with the layout found and reads
  // both rows.
  EXPECT_EQ(calls, 2);
  auto* imported = std::get_if<engine::ImportOutcome>(&outcome);
  ASSERT_NE(imported, nullptr);
  EXPECT_EQ(imported->severity, engine::ImportSeverity::Ok);
  EXPECT_EQ(imported->entries.size(), 2u);

  // The lambda holds the counter by reference, so it is reset to count this call alone.
  calls = 0;
  auto defaulted = test_import(csv, "csv", plan->mapping, source, engine::default_import_context(),
                               MappingSourceKind::Default, counting);
  // Without rediscovery the mismatch is the final answer and no second attempt is made.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(std::get<engine::ImportOutcome>(defaulted).code, engine::ImportCode::LayoutChanged);

  request.mapping_source = wire::MappingSourceMode{"rediscover"};
  // The file's headers are data, valor and documento. Adopting its layout cannot supply a column
  // "dia", so rediscovery must not end in ready.
  request.date_column = "dia";  // a header the file does not have
  auto rediscovered = detect_source(world.state(), testing::kRoot, request);
  ASSERT_TRUE(rediscovered);
  EXPECT_NE(rediscovered->status.status, "ready");
}

}  // namespace
}  // namespace ledgrove::desktop::session
