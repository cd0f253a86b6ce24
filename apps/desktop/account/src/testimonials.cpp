/*
 * Checks a testimonial form and posts it to the service for the signed-in user. Each text is
 * decoded to code points, trimmed, screened for control characters and measured, and the first
 * failing check decides the error code. Submitting runs in a fixed order: take the guard, validate
 * the form, read the session, check the service origin, then send. Form errors therefore show up
 * before any session or network error, and the guard lets one submission run at a time.
 */
#include "ledgrove/account/testimonials.hpp"

#include "ledgrove/contracts/utf8.hpp"

namespace ledgrove::desktop::account {
namespace {

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Offset and length point into the source text, so a trimmed range can be cut from the original
// bytes without encoding it again.
struct CodePoint {
  std::size_t offset;
  std::size_t length;
  char32_t value;
};

std::optional<std::vector<CodePoint>> decode(std::string_view text) {
  std::vector<CodePoint> out;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    std::size_t n = contracts::decode_utf8(text, pos, c);
    // Length zero marks a sequence that cannot be decoded. Going on would also leave pos where it
    // is and loop forever.
    if (n == 0) return std::nullopt;
    out.push_back({pos, n, c});
    pos += n;
  }
  return out;
}

std::optional<std::string> normalize(std::string_view text, std::size_t least, std::size_t most, bool allow_breaks) {
  auto points = decode(text);
  if (!points) return std::nullopt;
  std::size_t first = 0, last = points->size();
  while (first < last && is_white_space((*points)[first].value)) ++first;
  while (last > first && is_white_space((*points)[last - 1].value)) --last;
  // Trimming is done by now, so a line break at either end of a one-line field is dropped, while
  // one in the middle is refused.
  for (std::size_t i = first; i < last; ++i) {
    char32_t c = (*points)[i].value;
    // 0x85 is not let through here: it counts as white space at the ends but as a control
    // character inside the text.
    if (allow_breaks && (c == 0x09 || c == 0x0A || c == 0x0D)) continue;
    if (is_control(c)) return std::nullopt;
  }
  // The limits count code points after trimming, not bytes: " é " has a count of 1 although the
  // letter takes two bytes.
  std::size_t count = last - first;
  if (count < least || count > most) return std::nullopt;
  // With no points left, the index last - 1 below would name no element of the range.
  if (count == 0) return std::string();
  std::size_t begin = (*points)[first].offset;
  std::size_t end = (*points)[last - 1].offset + (*points)[last - 1].length;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

std::optional<std::string> normalize_testimonial_field(std::string_view text, std::size_t least) {
  return normalize(text, least, kMaxTestimonialFieldLength, false);
}

std::expected<wire::TestimonialSubmission, AccountCode> validate_testimonial_form(
    const wire::TestimonialFormInput& form) {
  if (!form.consent) return std::unexpected(AccountCode::TestimonialConsentRequired);
  auto name = normalize_testimonial_field(form.display_name, 2);
  if (!name) return std::unexpected(AccountCode::TestimonialInvalidDisplayName);
  auto role = normalize_testimonial_field(form.role, 2);
  if (!role) return std::unexpected(AccountCode::TestimonialInvalidRole);
  std::optional<std::string> company;
  if (form.company) {
    // A least length of 0 lets a blank company through as an empty string; an absent one stays
    // absent.
    company = normalize_testimonial_field(*form.company, 0);
    if (!company) return std::unexpected(AccountCode::TestimonialInvalidCompany);
  }
  auto text = normalize(form.text, kMinTestimonialTextLength, kMaxTestimonialTextLength, true);
  if (!text) return std::unexpected(AccountCode::TestimonialInvalidText);
  if (form.rating < 1 || form.rating > 5) return std::unexpected(AccountCode::TestimonialInvalidRating);
  return wire::TestimonialSubmission{*name, form.hide_surname, *role, company, form.hide_company, *text, form.rating};
}

std::expected<void, AccountCode> submit_testimonial(TestimonialGuard& guard, const wire::TestimonialFormInput& form,
                                                    SessionSource& state, const ServiceConfig& config) {
  if (!guard.try_take()) return std::unexpected(AccountCode::TestimonialInProgress);
  // Declared only after the guard was taken: a refused second call must not release the first
  // one's hold, while each return from here on gives it back.
  struct Release {
    TestimonialGuard& guard;
    ~Release() { guard.release(); }
  } release{guard};

  auto submission = validate_testimonial_form(form);
  if (!submission) return std::unexpected(submission.error());
  auto session = state.current_session();
  if (!session) return std::unexpected(AccountCode::TestimonialSessionRequired);
  auto origin = service_origin(config);
  if (!origin) return std::unexpected(AccountCode::TestimonialConfigUnavailable);
  // This comes before the request is built, so the session token is not sent to an origin that
  // fails the check.
  if (!check_service_origin(*origin)) return std::unexpected(AccountCode::TestimonialUnavailable);
  auto url = parse_url("/api/desktop/testimonials", &*origin);
  if (!url) return std::unexpected(AccountCode::TestimonialUnavailable);
  HttpClientSettings settings;
  settings.connect_timeout = kTestimonialTimeout;
  settings.total_timeout = kTestimonialTimeout;
  settings.ca_file = config.ca_file;
  auto http = make_https_client(settings);
  if (!http) return std::unexpected(AccountCode::TestimonialUnavailable);

  HttpRequest request;
  request.method = "POST";
  request.url = url->serialize();
  request.headers = {json_content_type()};
  request.authorization = bearer_authorization(session->token);
  request.body = wire::write_testimonial_submission(*submission);
  request.body_limit = 0;  // the body is never read
  auto reply = (*http)->send(request);
  if (!reply) return std::unexpected(AccountCode::TestimonialUnavailable);
  switch (reply->status) {
    // Only 201 is success; another 2xx status such as 200 ends in the default branch as
    // unavailable.
    case 201: return {};
    case 400: return std::unexpected(AccountCode::TestimonialInvalid);
    case 401: return std::unexpected(AccountCode::TestimonialSessionExpired);
    case 413: return std::unexpected(AccountCode::TestimonialTooLarge);
    case 429: return std::unexpected(AccountCode::TestimonialRateLimited);
    default: return std::unexpected(AccountCode::TestimonialUnavailable);
  }
}

}  // namespace ledgrove::desktop::account
