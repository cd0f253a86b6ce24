/*
 * Reads the testimonial form from parsed JSON and writes a submission as JSON text. Reading checks
 * that members are present and of the right kind, not that their content makes sense, so limits on
 * it have to be applied between the two steps.
 */
#include "ledgrove/desktop/wire/testimonial.hpp"

#include "compact.hpp"

namespace ledgrove::desktop::wire {
namespace {

using F = TestimonialFormInput;
// `company` may be missing or null, but `hideCompany` is required even then. `rating` accepts any
// 64-bit signed integer, and a form with `consent` false is read without a failure.
constexpr MemberRule<F> kFormMembers[] = {
    {"displayName", Presence::Required, [](const json::Value& v, F& r) { return read_text(v, r.display_name); }},
    {"hideSurname", Presence::Required, [](const json::Value& v, F& r) { return read_bool(v, r.hide_surname); }},
    {"role", Presence::Required, [](const json::Value& v, F& r) { return read_text(v, r.role); }},
    {"company", Presence::Defaulted, [](const json::Value& v, F& r) { return read_optional_text(v, r.company); }},
    {"hideCompany", Presence::Required, [](const json::Value& v, F& r) { return read_bool(v, r.hide_company); }},
    {"text", Presence::Required, [](const json::Value& v, F& r) { return read_text(v, r.text); }},
    {"rating", Presence::Required, [](const json::Value& v, F& r) { return read_i64(v, r.rating); }},
    {"consent", Presence::Required, [](const json::Value& v, F& r) { return read_bool(v, r.consent); }},
};
constexpr RecordRules<F> kFormRules{"TestimonialFormInput", kFormMembers};

}  // namespace

WireResult<TestimonialFormInput> read_testimonial_form(const json::Value& payload) {
  return read_record_value(payload, kFormRules);
}

std::string write_testimonial_submission(const TestimonialSubmission& submission) {
  std::string out;
  compact::Object object(out);
  object.text("displayName", submission.display_name);
  object.boolean("hideSurname", submission.hide_surname);
  object.text("role", submission.role);
  object.optional_text("company", submission.company);
  object.boolean("hideCompany", submission.hide_company);
  object.text("text", submission.text);
  object.signed_integer("rating", submission.rating);
  // Written as a constant, not taken from the submission, so this must be called only once consent
  // has been given. The version on the next line records which consent wording applies.
  object.boolean("consent", true);
  object.text("consentVersion", kTestimonialConsentVersion);
  object.finish();
  return out;
}

}  // namespace ledgrove::desktop::wire
