/*
 * Checks how the updater's small JSON states are read from text and written back. Readers differ
 * in strictness: preferences and the install marker skip members they do not know, while the
 * counted states, the ready metadata and the publisher policy refuse them. Several also take an
 * array whose elements fill the fields in order. Preferences and counted states fill missing
 * fields with defaults, but the marker needs its file name and the ready metadata needs all its
 * fields. Writers are compared byte for byte, so member order and the null written for an absent
 * value are part of the format.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/desktop/wire/updater_state.hpp"
#include "support/wire_fixtures.hpp"

namespace ledgrove::desktop::wire {
namespace {

using testing::nested_arrays;

TEST(UpdaterStateTest, PreferencesTakeDefaultsAndSkipUndeclaredMembers) {
  struct Row {
    std::string_view name;
    std::string text;
    std::optional<UpdatePrefs> expected;
  };
  // An array fills fields from the front: "[false]" sets the first and leaves the snooze empty,
  // while a third element is refused even though an extra object member is skipped. The skipped
  // member is repeated and its second value comes from nested_arrays(150), so neither a duplicate
  // unknown name nor its nesting may fail the read. Null means no snooze, but it is no value for
  // the enabled flag.
  const std::vector<Row> rows = {
      {"empty object", "{}", UpdatePrefs{true, std::nullopt}},
      {"empty array", "[]", UpdatePrefs{true, std::nullopt}},
      {"snooze null", R"({"autoUpdatesEnabled":false,"snoozeUntil":null})", UpdatePrefs{false, std::nullopt}},
      {"snooze time", R"({"snoozeUntil":1767225600})", UpdatePrefs{true, 1767225600}},
      {"added member skipped", R"({"theme":"dark","theme":)" + nested_arrays(150) + "}", UpdatePrefs{true, std::nullopt}},
      {"array prefix", "[false]", UpdatePrefs{false, std::nullopt}},
      {"enabled null", R"({"autoUpdatesEnabled":null})", std::nullopt},
      {"snooze negative", R"({"snoozeUntil":-1})", std::nullopt},
      {"array too long", "[true,null,1]", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto prefs = parse_update_prefs(row.text);
    // ASSERT leaves the test at the first mismatch, which keeps the dereference below from
    // touching an empty result; the rows after it then do not run.
    ASSERT_EQ(prefs.has_value(), row.expected.has_value());
    if (row.expected) {
      EXPECT_EQ(*prefs, *row.expected);
    }
  }
  EXPECT_EQ(write_update_prefs({true, std::nullopt}), R"({"autoUpdatesEnabled":true,"snoozeUntil":null})");
  EXPECT_EQ(write_update_prefs({false, 86400}), R"({"autoUpdatesEnabled":false,"snoozeUntil":86400})");
}

TEST(UpdaterStateTest, CountedStatesRefuseUndeclaredMembers) {
  struct Row {
    std::string_view name;
    std::string_view text;
    std::optional<UpdateCheckState> expected;
  };
  // 4294967295 is the largest 32-bit count. One more must be refused, since cutting it to 32 bits
  // would give 0 and read as no failures at all. 1.0 is refused too: a count has to be written as
  // an integer, not just equal one.
  const std::vector<Row> rows = {
      {"empty object", "{}", UpdateCheckState{std::nullopt, 0}},
      {"largest count", R"({"consecutiveFailures":4294967295})", UpdateCheckState{std::nullopt, 4294967295U}},
      {"both", R"({"lastSuccessAt":5,"consecutiveFailures":1})", UpdateCheckState{5, 1}},
      {"count above 32 bits", R"({"consecutiveFailures":4294967296})", std::nullopt},
      {"count -1", R"({"consecutiveFailures":-1})", std::nullopt},
      {"count 1.0", R"({"consecutiveFailures":1.0})", std::nullopt},
      {"count null", R"({"consecutiveFailures":null})", std::nullopt},
      {"added member", R"({"consecutiveFailures":1,"x":1})", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto state = parse_update_check_state(row.text);
    ASSERT_EQ(state.has_value(), row.expected.has_value());
    if (row.expected) {
      EXPECT_EQ(*state, *row.expected);
    }
  }
  EXPECT_FALSE(parse_integrity_state(R"({"version":"1.0.0","failures":1,"x":1})").has_value());
  // A short array is enough here: the version is filled and the failure count stays at 0.
  EXPECT_EQ(parse_integrity_state("[\"1.0.0\"]"), (IntegrityState{"1.0.0", 0}));
  // The unknown name alone causes the refusal; its null value does not excuse it.
  EXPECT_FALSE(parse_install_failure_state(R"({"attempting":"1.0.0","extra":null})").has_value());
  EXPECT_EQ(parse_install_failure_state(R"({"attempting":"1.0.1"})"), (InstallFailureState{std::nullopt, 0, "1.0.1"}));

  EXPECT_EQ(write_update_check_state({std::nullopt, 0}), R"({"lastSuccessAt":null,"consecutiveFailures":0})");
  EXPECT_EQ(write_integrity_state({"1.2.3", 2}), R"({"version":"1.2.3","failures":2})");
  EXPECT_EQ(write_install_failure_state({std::nullopt, 0, "1.2.3"}), R"({"version":null,"failures":0,"attempting":"1.2.3"})");
}

TEST(UpdaterStateTest, MarkerFileNameMustBeABareName) {
  // The next start deletes the file the marker names, so a name that leads out of the folder
  // must make the marker unreadable.
  const std::vector<std::string> refused = {
      R"({"file_name":"../../x"})", R"({"file_name":"a/b.exe"})", R"({"file_name":"/etc/passwd"})",
      R"({"file_name":"."})",       R"({"file_name":".."})",      R"({"file_name":""})",
      R"({"file_name":"a\u0000.exe"})", R"(["../setup.exe"])",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_pending_install_marker(text).has_value());
  }
  // Two leading dots are fine in a longer name; only the whole names "." and ".." are refused for
  // their dots.
  EXPECT_TRUE(parse_pending_install_marker(R"({"file_name":"..setup.exe"})").has_value());
}

TEST(UpdaterStateTest, MarkerAndReadyMeta) {
  EXPECT_EQ(parse_pending_install_marker(R"({"file_name":"setup.exe"})"),
            (PendingInstallMarker{"setup.exe", std::nullopt, std::nullopt}));
  // The pid member is unknown to the marker and is dropped without failing the read.
  EXPECT_EQ(parse_pending_install_marker(R"({"file_name":"s","target_version":"1.2.3","handoff_at":9,"pid":42})"),
            (PendingInstallMarker{"s", "1.2.3", 9}));
  // Member names match exactly, so fileName is skipped as unknown and the required file_name is
  // then missing.
  EXPECT_FALSE(parse_pending_install_marker(R"({"fileName":"setup.exe"})").has_value());
  EXPECT_FALSE(parse_pending_install_marker("[]").has_value());
  EXPECT_EQ(parse_pending_install_marker(R"(["s"])"), (PendingInstallMarker{"s", std::nullopt, std::nullopt}));
  EXPECT_EQ(write_pending_install_marker({"setup.exe", std::nullopt, std::nullopt}),
            R"({"file_name":"setup.exe","target_version":null,"handoff_at":null})");

  EXPECT_EQ(parse_ready_meta(R"({"version":"1.2.3","sha256":"ab","downloadedAt":7})"), (ReadyMeta{"1.2.3", "ab", 7}));
  EXPECT_EQ(parse_ready_meta(R"(["1.2.3","ab",7])"), (ReadyMeta{"1.2.3", "ab", 7}));
  EXPECT_FALSE(parse_ready_meta(R"({"version":"1.2.3","sha256":"ab"})").has_value());
  EXPECT_FALSE(parse_ready_meta(R"({"version":"1.2.3","sha256":"ab","downloadedAt":"7"})").has_value());
  EXPECT_FALSE(parse_ready_meta(R"({"version":"1.2.3","sha256":"ab","downloadedAt":7,"x":1})").has_value());
  // Unlike the integrity state, a short array is refused here because no field has a default.
  EXPECT_FALSE(parse_ready_meta(R"(["1.2.3","ab"])").has_value());
  EXPECT_EQ(write_ready_meta({"1.2.3", "ab", 7}), R"({"version":"1.2.3","sha256":"ab","downloadedAt":7})");
}

TEST(UpdaterStateTest, PublisherPolicy) {
  struct Row {
    std::string_view name;
    std::string text;
    // Whether the text has the right shape, before the rules on mode and publisher are applied.
    bool reads;
    // Whether the text also passes those rules; a row that does not read is never accepted.
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"built-in text", std::string(kBuiltInPublisherPolicy), true, true},
      {"manifest-only with null publisher", R"({"mode":"manifest-only","publisher":null})", true, true},
      {"authenticode with a publisher", R"({"mode":"authenticode","publisher":"Example Publisher"})", true, true},
      {"authenticode, 256-byte publisher", R"({"mode":"authenticode","publisher":")" + std::string(256, 'p') + "\"}", true, true},
      {"authenticode without publisher", R"({"mode":"authenticode"})", true, false},
      {"authenticode, 257-byte publisher", R"({"mode":"authenticode","publisher":")" + std::string(257, 'p') + "\"}", true, false},
      {"authenticode, empty publisher", R"({"mode":"authenticode","publisher":""})", true, false},
      {"authenticode, control byte", R"({"mode":"authenticode","publisher":"a\u0009b"})", true, false},
      {"authenticode, DEL", "{\"mode\":\"authenticode\",\"publisher\":\"a\x7F\"}", true, false},
      {"manifest-only with a publisher", R"({"mode":"manifest-only","publisher":"P"})", true, false},
      {"another mode", R"({"mode":"none"})", true, false},
      {"added member", R"({"mode":"manifest-only","x":1})", false, false},
      {"mode missing", "{}", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_wire_publisher_policy(row.text).has_value(), row.reads);
    auto checked = check_publisher_policy(row.text);
    EXPECT_EQ(checked.has_value(), row.accepted);
    if (!row.accepted) {
      // Text that cannot be read and text that breaks a rule give the same code, so callers cannot
      // tell them apart by it.
      EXPECT_EQ(checked.error(), WireCode::PublisherPolicyInvalid);
    }
  }
  // An edit that changes the length of the built-in text fails here, even if the new text would
  // still pass the policy check.
  EXPECT_EQ(kBuiltInPublisherPolicy.size(), 24U);
}

// The kind member tells the outcomes apart, and only a confirmed one carries a version.
TEST(UpdaterStateTest, InstallOutcomeGoldenBytes) {
  EXPECT_EQ(write_install_outcome(InstallConfirmed{"1.2.3"}), R"({"kind":"confirmed","version":"1.2.3"})");
  EXPECT_EQ(write_install_outcome(InstallInProgress{}), R"({"kind":"inProgress"})");
  EXPECT_EQ(write_install_outcome(InstallFailed{}), R"({"kind":"failed"})");
}

}  // namespace
}  // namespace ledgrove::desktop::wire
