/*
 * Checks how a testimonial form is read from a JSON value and which exact text is written for a
 * submission. form_with builds the JSON and expected_form the record it should give, so their
 * fixed values must stay in step. The reader settles names and types but not the range of the
 * rating, and `company` is the one member shown to be optional.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/desktop/wire/testimonial.hpp"
#include "support/wire_fixtures.hpp"

namespace ledgrove::desktop::wire {
namespace {

using testing::value_of;

// The arguments are raw JSON fragments: `company` must be empty or end with a comma, and `more`
// must begin with one. `rating` is raw too, so a row can pass 5.0 or a quoted 5.
std::string form_with(std::string_view company, std::string_view rating = "5", std::string_view more = "") {
  return std::string(R"({"displayName":"Ana Lima","hideSurname":true,"role":"CFO",)") + std::string(company) +
         R"("hideCompany":false,"text":"Ótimo","rating":)" + std::string(rating) + R"(,"consent":true)" +
         std::string(more) + "}";
}

TestimonialFormInput expected_form(std::optional<std::string> company, std::int64_t rating = 5) {
  // The escapes are the two UTF-8 bytes of the accented capital O used in form_with. The second
  // one ends at the t, which is not a hex digit.
  return TestimonialFormInput{"Ana Lima", true, "CFO", std::move(company), false, "\xC3\x93timo", rating, true};
}

TEST(TestimonialTest, ReadsTheForm) {
  struct Row {
    std::string_view name;
    std::string text;
    TestimonialFormInput expected;
  };
  // A company that is left out and one that is null both give nullopt, while an empty text is kept
  // as a value of its own. In the array form null holds the company's place.
  const std::vector<Row> rows = {
      {"company left out", form_with(""), expected_form(std::nullopt)},
      {"company null", form_with(R"("company":null,)"), expected_form(std::nullopt)},
      {"company empty text kept", form_with(R"("company":"",)"), expected_form("")},
      {"rating 0 passes the reader", form_with("", "0"), expected_form(std::nullopt, 0)},
      {"rating negative", form_with("", "-9223372036854775808"), expected_form(std::nullopt, INT64_MIN)},
      {"array of eight", R"(["Ana Lima",true,"CFO",null,false,"Ótimo",5,true])", expected_form(std::nullopt)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto form = read_testimonial_form(value_of(row.text));
    ASSERT_TRUE(form.has_value()) << form.error().message;
    EXPECT_EQ(*form, row.expected);
  }
}

TEST(TestimonialTest, RefusesFormsOfTheWrongShape) {
  struct Row {
    std::string_view name;
    std::string text;
  };
  // A rating must be written as an integer within signed 64 bits: 5.0 and 5e0 are refused though
  // they equal 5, and 9223372036854775808 is one past the largest value. The array form needs
  // eight values, so seven and nine both fail.
  const std::vector<Row> rows = {
      {"rating 5.0", form_with("", "5.0")},
      {"rating 5e0", form_with("", "5e0")},
      {"rating in a text", form_with("", R"("5")")},
      {"rating above i64", form_with("", "9223372036854775808")},
      {"hideSurname 0", R"({"displayName":"A","hideSurname":0,"role":"r","hideCompany":false,"text":"t","rating":5,"consent":true})"},
      {"hideSurname \"false\"",
       R"({"displayName":"A","hideSurname":"false","role":"r","hideCompany":false,"text":"t","rating":5,"consent":true})"},
      {"hideSurname null", R"({"displayName":"A","hideSurname":null,"role":"r","hideCompany":false,"text":"t","rating":5,"consent":true})"},
      {"a ninth member", form_with("", "5", R"(,"email":"a@b")")},
      {"consent missing", R"({"displayName":"A","hideSurname":true,"role":"r","hideCompany":false,"text":"t","rating":5})"},
      {"array of seven", R"(["A",true,"r",null,false,"t",5])"},
      {"array of nine", R"(["A",true,"r",null,false,"t",5,true,1])"},
      {"a text", R"("form")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(read_testimonial_form(value_of(row.text)).has_value());
  }
}

TEST(TestimonialTest, SubmissionGoldenBytes) {
  // The submission built here sets neither `consent` nor `consentVersion`, yet both must appear in
  // the text. A missing company is written as null.
  EXPECT_EQ(write_testimonial_submission(TestimonialSubmission{"Ana", false, "CFO", std::nullopt, true, "Bom \"mesmo\"", 5}),
            R"({"displayName":"Ana","hideSurname":false,"role":"CFO","company":null,"hideCompany":true,)"
            R"("text":"Bom \"mesmo\"","rating":5,"consent":true,"consentVersion":"2026-09-24"})");
  // Accented letters are written as they are, not as escapes, and a rating of -1 goes out
  // unchanged.
  EXPECT_EQ(write_testimonial_submission(TestimonialSubmission{"Ana", true, "CFO", "Açaí Ltda", false, "t", -1}),
            R"({"displayName":"Ana","hideSurname":true,"role":"CFO","company":"Açaí Ltda","hideCompany":false,)"
            R"("text":"t","rating":-1,"consent":true,"consentVersion":"2026-09-24"})");
}

}  // namespace
}  // namespace ledgrove::desktop::wire
