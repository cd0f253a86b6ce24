/*
 * Converts the updater's small records between compact JSON text and C++ structs. Each parse
 * function hands its text to read_record_text with one constexpr rule table, whose rows pair a
 * JSON member name with a reader for one field. The write functions build their string through
 * compact::Object, so a member name has to match in both the table and the writer. An install
 * outcome is only written here and a publisher policy only read; the policy then passes a second
 * check on how its members combine.
 */
#include "ledgrove/desktop/wire/updater_state.hpp"

#include "compact.hpp"
#include "ledgrove/contracts/error.hpp"

namespace ledgrove::desktop::wire {
namespace {

constexpr MemberRule<UpdatePrefs> kPrefsMembers[] = {
    {"autoUpdatesEnabled", Presence::Defaulted,
     [](const json::Value& v, UpdatePrefs& r) { return read_bool(v, r.auto_updates_enabled); }},
    {"snoozeUntil", Presence::Defaulted, [](const json::Value& v, UpdatePrefs& r) { return read_optional_u64(v, r.snooze_until); }},
};
// Undeclared members are skipped, so prefs text with an extra "x":1 can still be read; the
// check-state table below refuses such text.
constexpr RecordRules<UpdatePrefs> kPrefsRules{"UpdatePrefs", kPrefsMembers, Undeclared::Skip, ArrayForm::MayEndEarly};

constexpr MemberRule<UpdateCheckState> kCheckMembers[] = {
    {"lastSuccessAt", Presence::Defaulted,
     [](const json::Value& v, UpdateCheckState& r) { return read_optional_u64(v, r.last_success_at); }},
    {"consecutiveFailures", Presence::Defaulted,
     [](const json::Value& v, UpdateCheckState& r) { return read_u32(v, r.consecutive_failures); }},
};
// Undeclared members are refused here, so a member added to write_update_check_state needs a row
// in this table too, or the parser rejects the writer's own output.
constexpr RecordRules<UpdateCheckState> kCheckRules{"UpdateCheckState", kCheckMembers, Undeclared::Refuse,
                                                    ArrayForm::MayEndEarly};

constexpr MemberRule<IntegrityState> kIntegrityMembers[] = {
    {"version", Presence::Defaulted, [](const json::Value& v, IntegrityState& r) { return read_optional_text(v, r.version); }},
    {"failures", Presence::Defaulted, [](const json::Value& v, IntegrityState& r) { return read_u32(v, r.failures); }},
};
constexpr RecordRules<IntegrityState> kIntegrityRules{"IntegrityState", kIntegrityMembers, Undeclared::Refuse,
                                                      ArrayForm::MayEndEarly};

// The first two rows match those of IntegrityState. Both tables refuse undeclared members, so text
// that holds "attempting" does not parse as an IntegrityState.
constexpr MemberRule<InstallFailureState> kInstallMembers[] = {
    {"version", Presence::Defaulted, [](const json::Value& v, InstallFailureState& r) { return read_optional_text(v, r.version); }},
    {"failures", Presence::Defaulted, [](const json::Value& v, InstallFailureState& r) { return read_u32(v, r.failures); }},
    {"attempting", Presence::Defaulted,
     [](const json::Value& v, InstallFailureState& r) { return read_optional_text(v, r.attempting); }},
};
constexpr RecordRules<InstallFailureState> kInstallRules{"InstallFailureState", kInstallMembers, Undeclared::Refuse,
                                                         ArrayForm::MayEndEarly};

// The marker names a file in its own folder that the next start deletes: only a bare name is
// read, never one that leads elsewhere ("../x", "a/b", ".", "..", or one holding NUL).
MemberStatus read_marker_file_name(const json::Value& value, std::string& out) {
  // out is filled before the name is checked, so after a refusal it can still hold the bad name;
  // callers must go by the returned status.
  LEDGROVE_TRY(read_text(value, out));
  // The dot names are compared whole, so "a..b" passes while ".." fails. NUL is looked for because
  // a std::string can hold one, while a C path call would stop there and see a shorter name.
  if (out.empty() || out == "." || out == ".." || out.find('/') != std::string::npos ||
      out.find('\0') != std::string::npos) {
    return std::unexpected(std::string("file_name is not a bare file name"));
  }
  return {};
}

// file_name is the one required member, and its reader applies the bare-name rule, so a bad name
// fails the whole record.
constexpr MemberRule<PendingInstallMarker> kMarkerMembers[] = {
    {"file_name", Presence::Required, [](const json::Value& v, PendingInstallMarker& r) { return read_marker_file_name(v, r.file_name); }},
    {"target_version", Presence::Defaulted,
     [](const json::Value& v, PendingInstallMarker& r) { return read_optional_text(v, r.target_version); }},
    {"handoff_at", Presence::Defaulted,
     [](const json::Value& v, PendingInstallMarker& r) { return read_optional_u64(v, r.handoff_at); }},
};
constexpr RecordRules<PendingInstallMarker> kMarkerRules{"PendingInstallMarker", kMarkerMembers, Undeclared::Skip,
                                                         ArrayForm::MayEndEarly};

constexpr MemberRule<ReadyMeta> kReadyMembers[] = {
    {"version", Presence::Required, [](const json::Value& v, ReadyMeta& r) { return read_text(v, r.version); }},
    {"sha256", Presence::Required, [](const json::Value& v, ReadyMeta& r) { return read_text(v, r.sha256); }},
    {"downloadedAt", Presence::Required, [](const json::Value& v, ReadyMeta& r) { return read_u64(v, r.downloaded_at); }},
};
constexpr RecordRules<ReadyMeta> kReadyRules{"ReadyMeta", kReadyMembers, Undeclared::Refuse, ArrayForm::MayEndEarly};

// mode is read as plain text here: the accepted modes, and whether each one needs a publisher, are
// decided in check_publisher_policy.
constexpr MemberRule<WirePublisherPolicy> kPolicyMembers[] = {
    {"mode", Presence::Required, [](const json::Value& v, WirePublisherPolicy& r) { return read_text(v, r.mode); }},
    {"publisher", Presence::Defaulted,
     [](const json::Value& v, WirePublisherPolicy& r) { return read_optional_text(v, r.publisher); }},
};
// Refusing undeclared members matters for the later check: if they were skipped, a misspelt
// "Publisher" next to "manifest-only" would look like a policy with no publisher.
constexpr RecordRules<WirePublisherPolicy> kPolicyRules{"WirePublisherPolicy", kPolicyMembers, Undeclared::Refuse,
                                                        ArrayForm::MayEndEarly};

// Accepts 1 to kMaxPublisherBytes bytes without ASCII control characters. The length is in bytes,
// so a two-byte UTF-8 letter counts twice.
bool is_publisher_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxPublisherBytes) return false;
  for (char c : name) {
    // Plain char may be signed: 0xC3 would then be -61, fall below 0x20, and make the loop refuse
    // non-ASCII names.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace

WireResult<UpdatePrefs> parse_update_prefs(std::string_view text) { return read_record_text(text, kPrefsRules); }
WireResult<UpdateCheckState> parse_update_check_state(std::string_view text) { return read_record_text(text, kCheckRules); }
WireResult<IntegrityState> parse_integrity_state(std::string_view text) { return read_record_text(text, kIntegrityRules); }
WireResult<InstallFailureState> parse_install_failure_state(std::string_view text) {
  return read_record_text(text, kInstallRules);
}
WireResult<PendingInstallMarker> parse_pending_install_marker(std::string_view text) {
  return read_record_text(text, kMarkerRules);
}
WireResult<ReadyMeta> parse_ready_meta(std::string_view text) { return read_record_text(text, kReadyRules); }
WireResult<WirePublisherPolicy> parse_wire_publisher_policy(std::string_view text) {
  return read_record_text(text, kPolicyRules);
}

// object appends to out, so the order of the calls is the order of the members in the text, and
// finish() has to run before out is returned.
std::string write_update_prefs(const UpdatePrefs& prefs) {
  std::string out;
  compact::Object object(out);
  object.boolean("autoUpdatesEnabled", prefs.auto_updates_enabled);
  object.optional_unsigned("snoozeUntil", prefs.snooze_until);
  object.finish();
  return out;
}

std::string write_update_check_state(const UpdateCheckState& state) {
  std::string out;
  compact::Object object(out);
  object.optional_unsigned("lastSuccessAt", state.last_success_at);
  object.unsigned_integer("consecutiveFailures", state.consecutive_failures);
  object.finish();
  return out;
}

std::string write_integrity_state(const IntegrityState& state) {
  std::string out;
  compact::Object object(out);
  object.optional_text("version", state.version);
  object.unsigned_integer("failures", state.failures);
  object.finish();
  return out;
}

std::string write_install_failure_state(const InstallFailureState& state) {
  std::string out;
  compact::Object object(out);
  object.optional_text("version", state.version);
  object.unsigned_integer("failures", state.failures);
  object.optional_text("attempting", state.attempting);
  object.finish();
  return out;
}

// Writing does not apply the bare-name rule, so file_name must already keep it: a marker holding
// "a/b" would be written and then refused by parse_pending_install_marker.
std::string write_pending_install_marker(const PendingInstallMarker& marker) {
  std::string out;
  compact::Object object(out);
  object.text("file_name", marker.file_name);
  object.optional_text("target_version", marker.target_version);
  object.optional_unsigned("handoff_at", marker.handoff_at);
  object.finish();
  return out;
}

std::string write_ready_meta(const ReadyMeta& meta) {
  std::string out;
  compact::Object object(out);
  object.text("version", meta.version);
  object.text("sha256", meta.sha256);
  object.unsigned_integer("downloadedAt", meta.downloaded_at);
  object.finish();
  return out;
}

// The "kind" member tells the outcomes apart, and only a confirmed one carries a version, as in
// {"kind":"confirmed","version":"1.2.3"}.
std::string write_install_outcome(const InstallOutcome& outcome) {
  std::string out;
  compact::Object object(out);
  if (const auto* confirmed = std::get_if<InstallConfirmed>(&outcome)) {
    object.text("kind", "confirmed");
    object.text("version", confirmed->version);
  } else if (std::holds_alternative<InstallInProgress>(outcome)) {
    object.text("kind", "inProgress");
  } else {
    // This branch takes whatever the two tests above did not match, so a new alternative in
    // InstallOutcome would be written as "failed" until it gets its own branch.
    object.text("kind", "failed");
  }
  object.finish();
  return out;
}

// Parses the policy and then checks mode and publisher together. Malformed text and a bad
// combination give the same code, so the parser's own message is dropped.
std::expected<WirePublisherPolicy, WireCode> check_publisher_policy(std::string_view text) {
  auto policy = parse_wire_publisher_policy(text);
  if (!policy) return std::unexpected(WireCode::PublisherPolicyInvalid);
  // A publisher beside "manifest-only" is a contradiction and is refused rather than ignored.
  if (policy->mode == "manifest-only" && !policy->publisher) return std::move(*policy);
  // The presence test must come before the dereference. Modes are compared exactly, so
  // "Authenticode" matches neither branch and falls through to the refusal.
  if (policy->mode == "authenticode" && policy->publisher && is_publisher_name(*policy->publisher)) {
    return std::move(*policy);
  }
  return std::unexpected(WireCode::PublisherPolicyInvalid);
}

}  // namespace ledgrove::desktop::wire
