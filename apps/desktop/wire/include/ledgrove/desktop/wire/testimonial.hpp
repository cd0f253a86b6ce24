#pragma once
// The testimonial form as the web interface sends it, and the body sent to the service.
// The reader checks names, kinds and presence only; lengths, the rating's range, the consent and
// the characters of the texts are the testimonial client's checks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/desktop/wire/record_reader.hpp"

namespace ledgrove::desktop::wire {

inline constexpr std::string_view kTestimonialConsentVersion = "2026-09-24";

struct TestimonialFormInput {
  std::string display_name;
  bool hide_surname = false;
  std::string role;
  std::optional<std::string> company;  // absent and null alike: no company
  bool hide_company = false;
  std::string text;
  std::int64_t rating = 0;
  bool consent = false;
  friend bool operator==(const TestimonialFormInput&, const TestimonialFormInput&) = default;
};

struct TestimonialSubmission {
  std::string display_name;
  bool hide_surname = false;
  std::string role;
  std::optional<std::string> company;
  bool hide_company = false;
  std::string text;
  std::int64_t rating = 0;
  // `consent` is always written true and `consentVersion` as kTestimonialConsentVersion: a form
  // without consent never becomes a submission.
  friend bool operator==(const TestimonialSubmission&, const TestimonialSubmission&) = default;
};

// The `payload` argument: an object (only `company` may be missing) or an array of the eight
// values in declaration order.
[[nodiscard]] WireResult<TestimonialFormInput> read_testimonial_form(const json::Value& payload);

// The compact body for POST "/api/desktop/testimonials".
[[nodiscard]] std::string write_testimonial_submission(const TestimonialSubmission& submission);

}  // namespace ledgrove::desktop::wire
