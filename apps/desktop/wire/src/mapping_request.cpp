/*
 * Reads source mapping requests from JSON values and turns them back into JSON. Reading runs on
 * rule tables that pair each member name with a small reader, with special readers for the nested
 * bank and for the mapping source, which may take more than one shape. Writing builds the tree by
 * hand and decides for each optional member whether absence is shown as null or by leaving the
 * name out. Detected bank identities are written here too, as a tree and as compact text.
 */
#include "ledgrove/desktop/wire/mapping_request.hpp"

#include <utility>

#include "compact.hpp"

namespace ledgrove::desktop::wire {
namespace {

// The one message for every mapping source that fits no accepted shape; it does not tell which
// part was wrong.
constexpr std::string_view kUntaggedFailure = "data did not match any variant of untagged enum MappingSourceInput";

constexpr MemberRule<BankIdentityRequest> kBankMembers[] = {
    {"bankId", Presence::Required, [](const json::Value& v, BankIdentityRequest& r) { return read_text(v, r.bank_id); }},
    {"branchId", Presence::Required, [](const json::Value& v, BankIdentityRequest& r) { return read_text(v, r.branch_id); }},
    {"accountId", Presence::Required, [](const json::Value& v, BankIdentityRequest& r) { return read_text(v, r.account_id); }},
};
constexpr RecordRules<BankIdentityRequest> kBankRules{"BankIdentityRequest", kBankMembers};

// Null means no bank. Otherwise the value is read into a local first, so a failure leaves out as
// it was and passes on the status of the nested read.
MemberStatus read_bank(const json::Value& value, std::optional<BankIdentityRequest>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  BankIdentityRequest bank;
  if (auto status = read_nested(value, kBankRules, bank); !status) return status;
  out = std::move(bank);
  return {};
}

// The kinds are tried in order: any string is a mode; otherwise only an object whose one member
// is `confirmedFingerprint` with a string value is a confirmed fingerprint (no array form).
MemberStatus read_mapping_source(const json::Value& value, std::optional<MappingSourceInput>& out) {
  // Null is handled before the shapes are tried and clears any earlier value; it is not an error.
  if (value.is_null()) {
    out.reset();
    return {};
  }
  // The text is taken as it is, so an unknown mode is not refused at this point.
  if (const std::string* text = value.if_string()) {
    out = MappingSourceMode{*text};
    return {};
  }
  // The size test refuses extra members: {"confirmedFingerprint":"ab"} is accepted, but the same
  // object with a second member falls through to the failure below, as does a fingerprint that is
  // a number or null.
  if (const json::Object* object = value.if_object(); object != nullptr && object->size() == 1) {
    const json::Value* fingerprint = value.find("confirmedFingerprint");
    if (fingerprint != nullptr && fingerprint->is_string()) {
      out = MappingSourceConfirmed{*fingerprint->if_string()};
      return {};
    }
  }
  return std::unexpected(std::string(kUntaggedFailure));
}

using R = SourceMappingRequest;
// The first five members are required and the other twelve are defaulted, each of those backed by
// an optional field. The order of the rows matters for the array form, where a value is known by
// its position and not by its name.
constexpr MemberRule<R> kRequestMembers[] = {
    {"handleId", Presence::Required, [](const json::Value& v, R& r) { return read_text(v, r.handle_id); }},
    {"role", Presence::Required, [](const json::Value& v, R& r) { return read_text(v, r.role); }},
    {"sourceId", Presence::Required, [](const json::Value& v, R& r) { return read_text(v, r.source_id); }},
    {"establishment", Presence::Required, [](const json::Value& v, R& r) { return read_text(v, r.establishment); }},
    {"accountId", Presence::Required, [](const json::Value& v, R& r) { return read_text(v, r.account_id); }},
    {"dateColumn", Presence::Defaulted, [](const json::Value& v, R& r) { return read_optional_text(v, r.date_column); }},
    {"moneyColumn", Presence::Defaulted, [](const json::Value& v, R& r) { return read_optional_text(v, r.money_column); }},
    {"referenceColumn", Presence::Defaulted,
     [](const json::Value& v, R& r) { return read_optional_text(v, r.reference_column); }},
    {"sheet", Presence::Defaulted, [](const json::Value& v, R& r) { return read_optional_text(v, r.sheet); }},
    {"encoding", Presence::Defaulted, [](const json::Value& v, R& r) { return read_optional_text(v, r.encoding); }},
    {"separator", Presence::Defaulted, [](const json::Value& v, R& r) { return read_optional_text(v, r.separator); }},
    {"dateFormat", Presence::Defaulted, [](const json::Value& v, R& r) { return read_optional_text(v, r.date_format); }},
    {"moneyFormat", Presence::Defaulted, [](const json::Value& v, R& r) { return read_optional_text(v, r.money_format); }},
    {"feeColumn", Presence::Defaulted, [](const json::Value& v, R& r) { return read_optional_text(v, r.fee_column); }},
    {"descriptionColumn", Presence::Defaulted,
     [](const json::Value& v, R& r) { return read_optional_text(v, r.description_column); }},
    {"bank", Presence::Defaulted, [](const json::Value& v, R& r) { return read_bank(v, r.bank); }},
    {"mappingSource", Presence::Defaulted, [](const json::Value& v, R& r) { return read_mapping_source(v, r.mapping_source); }},
};
// The array form lists all 17 positions, nulls standing for absent optional members.
constexpr RecordRules<R> kRequestRules{"SourceMappingRequest", kRequestMembers};

// Keeps an absent text apart from an empty one: absent becomes null, empty becomes "".
json::Value optional_text_value(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

WireResult<SourceMappingRequest> read_source_mapping_request(const json::Value& value) {
  return read_record_value(value, kRequestRules);
}

// All or nothing: the first element that can't be read ends the loop, and the requests read so far
// are dropped. The reader's detailed error is replaced by InvalidMappingRequest, so the caller
// does not learn which element failed. Order and duplicates are kept, and no elements give an
// empty vector.
std::expected<std::vector<SourceMappingRequest>, WireCode> read_mapping_requests(std::span<const json::Value> elements) {
  std::vector<SourceMappingRequest> requests;
  requests.reserve(elements.size());
  for (const json::Value& element : elements) {
    auto request = read_source_mapping_request(element);
    if (!request) return std::unexpected(WireCode::InvalidMappingRequest);
    requests.push_back(std::move(*request));
  }
  return requests;
}

// Absence has two forms here. A request without sheet and feeColumn yields "sheet" with null but
// no "feeColumn" at all. Moving a member from one form to the other changes the resulting value
// even though the request is the same.
json::Value mapping_request_to_value(const SourceMappingRequest& request) {
  json::Object object;
  object.emplace("handleId", json::Value(request.handle_id));
  object.emplace("role", json::Value(request.role));
  object.emplace("sourceId", json::Value(request.source_id));
  object.emplace("establishment", json::Value(request.establishment));
  object.emplace("accountId", json::Value(request.account_id));
  object.emplace("dateColumn", optional_text_value(request.date_column));
  object.emplace("moneyColumn", optional_text_value(request.money_column));
  object.emplace("referenceColumn", optional_text_value(request.reference_column));
  object.emplace("sheet", optional_text_value(request.sheet));
  object.emplace("encoding", optional_text_value(request.encoding));
  object.emplace("separator", optional_text_value(request.separator));
  // These four are left out when absent, unlike the members above; the fingerprint depends on
  // the difference.
  if (request.date_format) object.emplace("dateFormat", json::Value(*request.date_format));
  if (request.money_format) object.emplace("moneyFormat", json::Value(*request.money_format));
  if (request.fee_column) object.emplace("feeColumn", json::Value(*request.fee_column));
  if (request.description_column) object.emplace("descriptionColumn", json::Value(*request.description_column));
  // Unlike the four members above, bank is named even when absent, with null.
  if (request.bank) {
    json::Object bank;
    bank.emplace("bankId", json::Value(request.bank->bank_id));
    bank.emplace("branchId", json::Value(request.bank->branch_id));
    bank.emplace("accountId", json::Value(request.bank->account_id));
    object.emplace("bank", json::Value(std::move(bank)));
  } else {
    object.emplace("bank", json::Value(nullptr));
  }
  // Gives back the shapes that read_mapping_source accepts: null when absent, a plain string for a
  // mode, and an object with the single member confirmedFingerprint otherwise.
  if (!request.mapping_source) {
    object.emplace("mappingSource", json::Value(nullptr));
  } else if (const auto* mode = std::get_if<MappingSourceMode>(&*request.mapping_source)) {
    object.emplace("mappingSource", json::Value(mode->text));
  } else {
    json::Object confirmed;
    // std::get throws if the variant holds another type. It relies on the branch above having
    // taken the mode, so a new kind of source needs its own branch before this one.
    confirmed.emplace("confirmedFingerprint",
                      json::Value(std::get<MappingSourceConfirmed>(*request.mapping_source).confirmed_fingerprint));
    object.emplace("mappingSource", json::Value(std::move(confirmed)));
  }
  return json::Value(std::move(object));
}

// One element for each request, in the given order; the position in the array is the only link
// back to the request.
json::Value mapping_to_value(std::span<const SourceMappingRequest> requests) {
  json::Array array;
  array.reserve(requests.size());
  for (const SourceMappingRequest& request : requests) array.push_back(mapping_request_to_value(request));
  return json::Value(std::move(array));
}

// The three parts are independent optionals, since detection may find only some of them. The bank
// in a mapping request, by contrast, has all three or is absent as a whole.
json::Value detected_bank_to_value(const DetectedBankIdentity& bank) {
  json::Object object;
  object.emplace("bankId", optional_text_value(bank.bank_id));
  object.emplace("branchId", optional_text_value(bank.branch_id));
  object.emplace("accountId", optional_text_value(bank.account_id));
  return json::Value(std::move(object));
}

// The text counterpart of detected_bank_to_value, with the same names and the same nulls; a member
// added to one belongs in the other as well. With only a bank id "1" it appends
// {"bankId":"1","branchId":null,"accountId":null}.
void write_detected_bank(const DetectedBankIdentity& bank, std::string& out) {
  compact::Object object(out);
  object.optional_text("bankId", bank.bank_id);
  object.optional_text("branchId", bank.branch_id);
  object.optional_text("accountId", bank.account_id);
  object.finish();
}

}  // namespace ledgrove::desktop::wire
