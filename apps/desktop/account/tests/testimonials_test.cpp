/*
 * Checks the validation of testimonial forms, their submission to the fake service, and the filter
 * for diagnostic events. The form and event rules are tables whose rows pair an input with the
 * expected result. The submission tests share one service process, reset before each test, while
 * the signed-in state and the in-progress guard are new each time. Special replies are scripted
 * before submit() runs, and the service's request log shows what was sent.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ledgrove/account/diagnostics.hpp"
#include "ledgrove/account/testimonials.hpp"
#include "ledgrove/contracts/json_read.hpp"
#include "support/fake_service.hpp"

namespace ledgrove::desktop::account {
namespace {

wire::TestimonialFormInput good_form() {
  return {"Ana Souza", false, "Gerente", std::string("Loja"), false, "Um texto de pelo menos vinte.", 5, true};
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Rows sit on both sides of the limits. Lengths count characters, not bytes: 80 letters of two
// bytes each pass as 160 bytes. The text of 600 is a 10-character piece repeated 60 times, with
// line breaks and a tab allowed. Stripping comes before counting, so 23 characters that strip to
// 19 are refused. U+0085 is stripped at the ends but refused inside. With consent missing, the
// consent error wins over a bad rating and an empty name.
TEST(TestimonialForm, FieldRules) {
  struct Row {
    std::string name;
    std::function<void(wire::TestimonialFormInput&)> change;
    std::optional<AccountCode> code;
  } rows[] = {
      {"good", [](auto&) {}, std::nullopt},
      {"one letter in spaces", [](auto& f) { f.display_name = " A "; }, AccountCode::TestimonialInvalidDisplayName},
      {"80 accented letters", [](auto& f) { f.display_name = repeat("\xc3\xa9", 80); }, std::nullopt},
      {"81 accented letters", [](auto& f) { f.display_name = repeat("\xc3\xa9", 81); }, AccountCode::TestimonialInvalidDisplayName},
      {"control in role", [](auto& f) { f.role = "Ge\x01rente"; }, AccountCode::TestimonialInvalidRole},
      {"company of 81", [](auto& f) { f.company = std::string(81, 'c'); }, AccountCode::TestimonialInvalidCompany},
      {"600 with breaks", [](auto& f) { f.text = repeat("ab\r\ncd\tfgh", 60); }, std::nullopt},
      {"601", [](auto& f) { f.text = std::string(601, 't'); }, AccountCode::TestimonialInvalidText},
      {"bell inside", [](auto& f) { f.text = "Um texto \x07 de pelo menos vinte."; }, AccountCode::TestimonialInvalidText},
      {"U+0085 inside", [](auto& f) { f.text = "Um texto \xc2\x85 de pelo menos vinte."; }, AccountCode::TestimonialInvalidText},
      {"U+0085 at the ends", [](auto& f) { f.text = "\xc2\x85Um texto de pelo menos vinte.\xc2\x85"; }, std::nullopt},
      {"19 after stripping", [](auto& f) { f.text = "   " + std::string(19, 't') + "\xe3\x80\x80"; }, AccountCode::TestimonialInvalidText},
      {"rating 0", [](auto& f) { f.rating = 0; }, AccountCode::TestimonialInvalidRating},
      {"rating 6", [](auto& f) { f.rating = 6; }, AccountCode::TestimonialInvalidRating},
      {"no consent beats everything", [](auto& f) { f.consent = false; f.rating = 9; f.display_name = ""; },
       AccountCode::TestimonialConsentRequired},
      {"invalid UTF-8", [](auto& f) { f.display_name = "Ana \xff"; }, AccountCode::TestimonialInvalidDisplayName},
  };
  for (const Row& row : rows) {
    auto form = good_form();
    row.change(form);
    auto outcome = validate_testimonial_form(form);
    if (row.code) {
      // error() may be read only when there is no value, so a wrongly accepted form has to stop
      // the test here.
      ASSERT_FALSE(outcome) << row.name;
      EXPECT_EQ(outcome.error(), *row.code) << row.name;
    } else {
      // The streamed message is evaluated only on failure, when error() exists.
      EXPECT_TRUE(outcome) << row.name << ": " << to_text(outcome.error());
    }
  }
}

TEST(TestimonialForm, CompanyNormalisation) {
  auto form = good_form();
  // Blank input stays present as an empty string, while a missing company stays missing.
  form.company = "   ";
  EXPECT_EQ(validate_testimonial_form(form)->company, std::optional<std::string>(""));
  form.company.reset();
  EXPECT_EQ(validate_testimonial_form(form)->company, std::nullopt);
  // A no-break space and an em space are stripped like plain ones.
  form.display_name = "\xc2\xa0 Ana \xe2\x80\x83";
  EXPECT_EQ(validate_testimonial_form(form)->display_name, "Ana");
}

class TestimonialSubmitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service = new testing::FakeService(); }
  static void TearDownTestSuite() { delete service; }
  void SetUp() override {
    service->reset();
    state.sign_in({std::string(43, 't'), "ROOT0001", "123e4567-e89b-12d3-a456-426614174000", "2099-01-01T00:00:00.000Z", 1});
  }
  std::expected<void, AccountCode> submit() { return submit_testimonial(guard, good_form(), state, service->config()); }
  static testing::FakeService* service;
  testing::FakeState state;
  TestimonialGuard guard;
};
testing::FakeService* TestimonialSubmitTest::service = nullptr;

TEST_F(TestimonialSubmitTest, StatusMapping) {
  EXPECT_TRUE(submit());
  auto body = contracts::json::read_json(*service->requests().front().find("body")->if_string());
  EXPECT_EQ(*body->find("consentVersion")->if_string(), "2026-09-24");
  // 200 counts as a failure, although 201 succeeds in the next test. Each submit() after a failed
  // one must reach the service again, so the guard has to be released on errors too.
  struct Row {
    int status;
    AccountCode code;
  } rows[] = {{200, AccountCode::TestimonialUnavailable}, {400, AccountCode::TestimonialInvalid},
              {401, AccountCode::TestimonialSessionExpired}, {413, AccountCode::TestimonialTooLarge},
              {429, AccountCode::TestimonialRateLimited},   {500, AccountCode::TestimonialUnavailable}};
  for (const Row& row : rows) {
    service->script(R"({"/api/desktop/testimonials": [{"status": )" + std::to_string(row.status) + R"(, "body": "ignored"}]})");
    EXPECT_EQ(submit().error(), row.code) << row.status;
  }
  EXPECT_TRUE(state.session);  // a 401 does not sign out
}

TEST_F(TestimonialSubmitTest, OneSubmissionAtATimeAndNoSessionNoRequest) {
  // The delay holds the first reply back so that the second submit() meets a taken guard. The
  // request showing up in the log proves that the first one is under way.
  service->script(R"({"/api/desktop/testimonials": [{"status": 201, "delay": 1}]})");
  // Starts as an error, so the later check passes only if the thread stored a success.
  std::expected<void, AccountCode> first = std::unexpected(AccountCode::TestimonialUnavailable);
  std::thread t([&] { first = submit(); });
  while (service->count_requests("/api/desktop/testimonials") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(submit().error(), AccountCode::TestimonialInProgress);
  t.join();
  EXPECT_TRUE(first);
  state.sign_out();
  EXPECT_EQ(submit().error(), AccountCode::TestimonialSessionRequired);
  // Still one request: neither the refused overlap nor the signed-out call reached the service.
  EXPECT_EQ(service->count_requests("/api/desktop/testimonials"), 1u);
}

TEST(Diagnostics, EventRules) {
  std::vector<DiagnosticEvent> seen;
  set_diagnostic_sink([&](const DiagnosticEvent& e) { seen.push_back(e); });
  auto event = [](std::string code, std::string version, std::string stage) {
    contracts::json::Object o;
    o.emplace("code", code);
    o.emplace("version", version);
    o.emplace("stage", stage);
    return o;
  };
  struct Row {
    std::string name;
    contracts::json::Object value;
    bool accepted;
  } rows[] = {
      {"any code with any stage", event("RUN_FAILED", "0.2.7", "import"), true},
      {"leading zeros", event("LOGIN_FAILED", "00.02.007", "account"), true},
      {"four pieces", event("RUN_FAILED", "0.2.7.1", "run"), false},
      {"two pieces", event("RUN_FAILED", "0.2", "run"), false},
      {"empty piece", event("RUN_FAILED", "0..7", "run"), false},
      {"letter", event("RUN_FAILED", "0.2.7a", "run"), false},
      {"lower-case code", event("run_failed", "0.2.7", "run"), false},
      {"stage with a space", event("RUN_FAILED", "0.2.7", "run "), false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(check_diagnostic_event(contracts::json::Value(row.value)).has_value(), row.accepted) << row.name;

  auto with_id = [&](contracts::json::Value id) {
    auto o = event("RUN_COMPLETED", "0.2.7", "run");
    o.emplace("opaqueId", std::move(id));
    o.emplace("fifth", "dropped");
    return check_diagnostic_event(contracts::json::Value(std::move(o)));
  };
  // Eight characters are enough and seven are not; the extra member "fifth" does not cause a
  // refusal.
  EXPECT_EQ(with_id("abcdefgh")->opaque_id, "abcdefgh");
  EXPECT_FALSE(with_id("abcdefg"));
  EXPECT_FALSE(with_id(std::string(65, 'a')));
  EXPECT_FALSE(with_id("abcd.efgh"));
  // The literal is split because the f would otherwise be read as part of the hex escape.
  EXPECT_FALSE(with_id("abcd\xc3\xa9" "fgh"));
  EXPECT_FALSE(with_id(contracts::json::Value::unsigned_integer(12345678)));
  // Two accepted table rows plus the id "abcdefgh" make three.
  EXPECT_EQ(seen.size(), 3u);  // the accepted ones only
  report_login_failure();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.back(), (DiagnosticEvent{"LOGIN_FAILED", "0.2.7", "account", std::nullopt}));
}

}  // namespace
}  // namespace ledgrove::desktop::account
