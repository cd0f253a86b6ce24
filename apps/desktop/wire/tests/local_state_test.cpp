/*
 * Exercises the readers and writers of two small JSON records kept as local state, plus the format
 * check for a consent subject. The tour record is strict and refuses undeclared members, while the
 * consent record skips them. Each parse test runs a table in which nullopt marks a text that must
 * be refused, then pins the exact text the writer produces. The subject check is separate from
 * parsing: the consent reader accepts the subject "s", which the check's length rule would refuse.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/desktop/wire/local_state.hpp"
#include "support/wire_fixtures.hpp"

namespace ledgrove::desktop::wire {
namespace {

using testing::nested_arrays;

TEST(LocalStateTest, TourStateFile) {
  struct Row {
    std::string_view name;
    std::string_view text;
    std::optional<bool> invite_seen;  // nullopt: refused
  };
  // White space may follow the record, but any other trailing byte refuses it, be it a second
  // record or a stray 0xFF. The value must be a JSON boolean; 1 and "true" are not converted.
  const std::vector<Row> rows = {
      {"seen", R"({"inviteSeen":true})", true},
      {"followed by a line feed and spaces", "{\"inviteSeen\":false}\n  ", false},
      {"array of one", "[true]", true},
      {"added member", R"({"inviteSeen":true,"since":1})", std::nullopt},
      {"empty object", "{}", std::nullopt},
      {"null", R"({"inviteSeen":null})", std::nullopt},
      {"the number 1", R"({"inviteSeen":1})", std::nullopt},
      {"the text true", R"({"inviteSeen":"true"})", std::nullopt},
      {"empty array", "[]", std::nullopt},
      {"true twice in an array", "[true,true]", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"inviteSeen\":true}", std::nullopt},
      {"a second record", R"({"inviteSeen":true}{"inviteSeen":true})", std::nullopt},
      {"not UTF-8", "{\"inviteSeen\":true}\xFF", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto record = parse_tour_state_record(row.text);
    // Must be fatal: on a mismatch the lines below would dereference a result that holds no
    // record.
    ASSERT_EQ(record.has_value(), row.invite_seen.has_value());
    if (row.invite_seen) {
      EXPECT_EQ(record->invite_seen, *row.invite_seen);
    }
  }
  const std::string written = write_tour_state_record({true});
  EXPECT_EQ(written, R"({"inviteSeen":true})");
  // 19 bytes are two braces, the quoted key of 12, the colon and the four letters of true, so the
  // writer adds neither spaces nor a final line feed.
  EXPECT_EQ(written.size(), 19U);
}

TEST(LocalStateTest, ConsentFile) {
  // Uppercase letters show that the subject comes back as written, with no change of case.
  const std::string subject(64, 'A');
  struct Row {
    std::string_view name;
    std::string text;
    std::optional<ConsentRecord> expected;
  };
  // Undeclared members may repeat and nest 200 levels deep, yet they must still be valid JSON: the
  // unclosed array in the last row refuses the whole record. Declared members may not repeat, even
  // with equal values. The consent text is accepted bare or as a one-key object whose value is
  // null.
  const std::vector<Row> rows = {
      {"denied, uppercase subject", R"({"consent":"denied","subject":")" + subject + "\"}", ConsentRecord{ConsentState::Denied, subject}},
      {"further member skipped, twice and deep",
       R"({"x":1,"consent":"unset","x":)" + nested_arrays(200) + R"(,"subject":"s"})", ConsentRecord{ConsentState::Unset, "s"}},
      {"granted as a one-key object", R"({"consent":{"granted":null},"subject":"s"})", ConsentRecord{ConsentState::Granted, "s"}},
      {"Granted", R"({"consent":"Granted","subject":"s"})", std::nullopt},
      {"subject missing", R"({"consent":"granted"})", std::nullopt},
      {"subject null", R"({"consent":"granted","subject":null})", std::nullopt},
      {"consent twice", R"({"consent":"granted","consent":"granted","subject":"s"})", std::nullopt},
      {"skipped member that is not JSON", R"({"consent":"granted","subject":"s","x":[})", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto record = parse_consent_record(row.text);
    // The message is read only when parsing failed, because error() may not be called on a result
    // that holds a value.
    ASSERT_EQ(record.has_value(), row.expected.has_value()) << (record ? "" : record.error().message);
    if (row.expected) {
      EXPECT_EQ(*record, *row.expected);
    }
  }
  // The writer takes a two-character subject, so it does not apply the 64-character rule either.
  EXPECT_EQ(write_consent_record({ConsentState::Granted, "ab"}), R"({"consent":"granted","subject":"ab"})");
}

// A subject is 64 hexadecimal digits in either letter case. Lengths 63 and 65 sit on both sides of
// the limit, and "g" is the first letter past the hexadecimal range, placed last so that the check
// has to reach the final character.
TEST(LocalStateTest, ConsentSubjects) {
  EXPECT_TRUE(is_consent_subject(std::string(64, 'F')));
  EXPECT_TRUE(is_consent_subject(std::string(32, 'a') + std::string(32, '9')));
  EXPECT_FALSE(is_consent_subject(std::string(63, 'a')));
  EXPECT_FALSE(is_consent_subject(std::string(65, 'a')));
  EXPECT_FALSE(is_consent_subject(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace ledgrove::desktop::wire
