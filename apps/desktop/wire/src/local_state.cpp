/*
 * Reads and writes two small records as JSON text: whether the tour invitation was seen, and a
 * consent choice with its subject. Reading is driven by constant rule tables handed to
 * read_record_text, writing by compact::Object; the member names in both must agree for a written
 * record to be read back. A separate test checks the form of a consent subject.
 */
#include "ledgrove/desktop/wire/local_state.hpp"

#include <cstddef>

#include "compact.hpp"

namespace ledgrove::desktop::wire {
namespace {

// Indexed by the number of the ConsentState and also used for reading, so the order must follow
// the enum.
constexpr std::string_view kConsentStateTexts[] = {"unset", "denied", "granted"};
constexpr std::size_t kConsentSubjectLength = 64;

constexpr MemberRule<TourStateRecord> kTourMembers[] = {
    {"inviteSeen", Presence::Required, [](const json::Value& v, TourStateRecord& r) { return read_bool(v, r.invite_seen); }},
};
constexpr RecordRules<TourStateRecord> kTourRules{"TourStateRecord", kTourMembers, Undeclared::Refuse,
                                                  ArrayForm::MayEndEarly};

constexpr MemberRule<ConsentRecord> kConsentMembers[] = {
    {"consent", Presence::Required, [](const json::Value& v, ConsentRecord& r) { return read_enum(v, kConsentStateTexts, r.consent); }},
    {"subject", Presence::Required, [](const json::Value& v, ConsentRecord& r) { return read_text(v, r.subject); }},
};
// Undeclared members are skipped here, whereas the tour record refuses them.
constexpr RecordRules<ConsentRecord> kConsentRules{"ConsentRecord", kConsentMembers, Undeclared::Skip,
                                                   ArrayForm::MayEndEarly};

bool is_hex_digit(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// A number outside the table is spelled "unset", so it can't come out as a granted consent.
std::string_view spelling(ConsentState state) noexcept {
  const auto index = static_cast<std::size_t>(state);
  return index < std::size(kConsentStateTexts) ? kConsentStateTexts[index] : kConsentStateTexts[0];
}

WireResult<TourStateRecord> parse_tour_state_record(std::string_view text) { return read_record_text(text, kTourRules); }
WireResult<ConsentRecord> parse_consent_record(std::string_view text) { return read_record_text(text, kConsentRules); }

std::string write_tour_state_record(const TourStateRecord& record) {
  std::string out;
  compact::Object object(out);
  object.boolean("inviteSeen", record.invite_seen);
  object.finish();
  return out;
}

std::string write_consent_record(const ConsentRecord& record) {
  std::string out;
  compact::Object object(out);
  object.text("consent", spelling(record.consent));
  object.text("subject", record.subject);
  object.finish();
  return out;
}

// Exactly 64 hexadecimal digits in either case. The length is tested first, so an empty subject is
// refused before the loop, which would otherwise let it through.
bool is_consent_subject(std::string_view subject) noexcept {
  if (subject.size() != kConsentSubjectLength) return false;
  for (char c : subject) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

}  // namespace ledgrove::desktop::wire
