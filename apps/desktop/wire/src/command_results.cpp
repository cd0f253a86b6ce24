/*
 * Writes the answers of desktop commands as compact JSON text. A writer starts from an empty
 * string, binds a compact::Object to it, adds members one call at a time, and calls finish()
 * before returning the string. The order of those calls is the member order of the answer. For
 * lists and nested values, key() comes first and hands over the string to which a helper then
 * appends the value. No state outlives a call.
 */
#include "ledgrove/desktop/wire/command_results.hpp"

#include "compact.hpp"
#include "ledgrove/desktop/wire/contract_values.hpp"

namespace ledgrove::desktop::wire {
namespace {

// Indexed by the number of LocalApiScope, so the order here must follow the enumerators;
// spelling() and, through it, both local API writers depend on it.
constexpr std::string_view kScopeTexts[] = {"runs:write", "results:read", "exports:write"};

// Shared by the backup summary and the restore outcome, so an entry has the same two members in
// both. It appends the array alone: the caller must have written the member's key to `out`
// already.
void write_missing_inputs(std::span<const MissingManagedInput> inputs, std::string& out) {
  compact::append_list(out, inputs, [](const MissingManagedInput& input, std::string& o) {
    compact::Object object(o);
    object.text("relativeName", input.relative_name);
    object.text("sha256", input.sha256);
    object.finish();
  });
}

// Scopes go out as texts in the order given; nothing here sorts them or removes repeats. As with
// write_missing_inputs, the key must already be in place.
void write_scopes(std::span<const LocalApiScope> scopes, std::string& out) {
  compact::append_list(out, scopes, [](LocalApiScope scope, std::string& o) { json::append_string(o, spelling(scope)); });
}

}  // namespace

std::string_view spelling(LocalApiScope scope) noexcept {
  const auto index = static_cast<std::size_t>(scope);
  // A number past the table is written as "runs:write" instead of reading beyond its end; 1 gives
  // "results:read".
  return index < std::size(kScopeTexts) ? kScopeTexts[index] : kScopeTexts[0];
}

std::string write_consent_status(const ConsentStatus& status) {
  std::string out;
  compact::Object object(out);
  object.text("consent", spelling(status.consent));
  object.boolean("persisted", status.persisted);
  // Must run before the return, since `out` itself is the answer and has to hold the finished
  // object by then. The other writers follow the same order.
  object.finish();
  return out;
}

std::string write_login_state(const LoginStarted& login) {
  std::string out;
  compact::Object object(out);
  // Only `state` goes out; a field of LoginStarted reaches the answer only when it is named here.
  object.text("state", login.state);
  object.finish();
  return out;
}

// The returned text contains the recovery key itself, so it needs the same care as `backup`.
std::string write_recovery_key(const BackupCreated& backup) {
  std::string out;
  compact::Object object(out);
  object.text("recoveryKey", backup.recovery_key);
  object.finish();
  return out;
}

std::string write_backup_summary(const BackupSummary& summary) {
  std::string out;
  compact::Object object(out);
  // The version goes through the signed writer while the counts below use the unsigned one; keep
  // each matched to its field's type.
  object.signed_integer("schemaVersion", summary.schema_version);
  object.text_list("runIds", summary.run_ids);
  object.text_list("nonTerminalRunIds", summary.non_terminal_run_ids);
  object.unsigned_integer("resultRevisions", summary.result_revisions);
  object.unsigned_integer("financialHistoryEvents", summary.financial_history_events);
  object.unsigned_integer("mappings", summary.mappings);
  // key() is an argument, so it runs before the body of write_missing_inputs; that is what puts
  // the name ahead of the array.
  write_missing_inputs(summary.managed_inputs_missing, object.key("managedInputsMissing"));
  object.finish();
  return out;
}

std::string write_restore_outcome(const RestoreOutcome& outcome) {
  std::string out;
  compact::Object object(out);
  object.text_list("importedRunIds", outcome.imported_run_ids);
  object.text_list("pendingRecovery", outcome.pending_recovery);
  object.unsigned_integer("restoredInstallationCredentials", outcome.restored_installation_credentials);
  write_missing_inputs(outcome.managed_inputs_missing, object.key("managedInputsMissing"));
  // Comes last here but first in write_backup_summary, so code that compares the raw texts cannot
  // assume one common order.
  object.signed_integer("schemaVersion", outcome.schema_version);
  object.finish();
  return out;
}

std::string write_local_api_status(const LocalApiStatus& status) {
  std::string out;
  compact::Object object(out);
  object.boolean("enabled", status.enabled);
  // The writer takes an optional 64-bit number, so a present port is widened by hand and an absent
  // one passed on as empty. The test is on presence, not on the number: a stored 0 would still be
  // written as 0.
  object.optional_unsigned("port", status.port ? std::optional<std::uint64_t>(*status.port) : std::nullopt);
  object.optional_text("tokenId", status.token_id);
  write_scopes(status.scopes, object.key("scopes"));
  object.finish();
  return out;
}

std::string write_local_api_token(const LocalApiToken& token) {
  std::string out;
  compact::Object object(out);
  object.unsigned_integer("port", token.port);
  object.text("tokenId", token.token_id);
  // The token's own text is part of this answer, whereas write_local_api_status gives just the
  // token's id.
  object.text("token", token.token);
  write_scopes(token.scopes, object.key("scopes"));
  object.finish();
  return out;
}

std::string write_update_availability(const UpdateAvailability& availability) {
  std::string out;
  compact::Object object(out);
  object.text("version", availability.version);
  object.boolean("available", availability.available);
  object.finish();
  return out;
}

// Unlike in write_update_availability, the version may be absent here, and it follows `available`
// instead of leading.
std::string write_update_check_result(const UpdateCheckResult& result) {
  std::string out;
  compact::Object object(out);
  object.boolean("available", result.available);
  object.optional_text("version", result.version);
  object.finish();
  return out;
}

std::string write_update_policy(const UpdatePolicy& policy) {
  std::string out;
  compact::Object object(out);
  object.text("channel", policy.channel);
  object.boolean("canApplyUpdates", policy.can_apply_updates);
  object.text("currentVersion", policy.current_version);
  object.text("minimumSupported", policy.minimum_supported);
  object.finish();
  return out;
}

std::string write_release_trust_status(const ReleaseTrustStatus& status) {
  std::string out;
  compact::Object object(out);
  object.text("channel", status.channel);
  object.finish();
  return out;
}

// Builds one outer object with two counts and three lists. The counts are copied from `result`,
// not derived from the list lengths, so whoever fills the record must keep them in agreement.
std::string write_demo_tour_result(const DemoTourResult& result) {
  std::string out;
  compact::Object object(out);
  object.text("label", result.label);
  object.unsigned_integer("automatic", result.automatic);
  object.unsigned_integer("pending", result.pending);
  compact::append_list(object.key("automaticItems"), std::span<const DemoAutomaticItem>(result.automatic_items),
                       [](const DemoAutomaticItem& item, std::string& o) {
                         // A list item gets its own Object on the string passed to the callback,
                         // and must be finished before the callback returns, or the next item
                         // would land inside an open object.
                         compact::Object member(o);
                         member.optional_text("leftReference", item.left_reference);
                         member.text("leftDate", item.left_date);
                         member.optional_text("rightReference", item.right_reference);
                         member.text("rightDate", item.right_date);
                         member.text("cents", item.cents);
                         member.finish();
                       });
  compact::append_list(object.key("reviewItems"), std::span<const DemoReviewItem>(result.review_items),
                       [](const DemoReviewItem& item, std::string& o) {
                         compact::Object member(o);
                         member.optional_text("reference", item.reference);
                         member.text("date", item.date);
                         member.text("cents", item.cents);
                         member.finish();
                       });
  compact::append_list(object.key("rows"), std::span<const DemoResidualRow>(result.rows),
                       [](const DemoResidualRow& row, std::string& o) {
                         compact::Object member(o);
                         member.text("id", row.id);
                         member.text("date", row.date);
                         // Amounts are written as JSON strings, not numbers, so a reader that
                         // holds numbers as doubles keeps all digits: 9007199254740993 would
                         // otherwise become 9007199254740992.
                         member.text("cents", row.cents);
                         member.optional_text("reference", row.reference);
                         member.text("role", contracts::spelling(row.role));
                         member.text("establishment", row.establishment);
                         member.text("accountId", row.account_id);
                         // The origin is a nested value, so its key is written first and write_ref
                         // then appends to the same string.
                         write_ref(row.origin, member.key("origin"));
                         member.text("residualCents", row.residual_cents);
                         member.finish();
                       });
  object.finish();
  return out;
}

std::string write_exported_file(const ExportedFile& file) {
  std::string out;
  compact::Object object(out);
  object.text("fileName", file.file_name);
  object.unsigned_integer("bytes", file.bytes);
  object.finish();
  return out;
}

std::string write_input_handle(const std::optional<InputHandle>& handle) {
  // No handle gives the bare word null, a complete JSON value, so the caller need not treat an
  // empty answer separately. A handle that is present but has empty text still gives an object.
  if (!handle) return "null";
  std::string out;
  compact::Object object(out);
  object.text("handle", handle->handle);
  object.finish();
  return out;
}

}  // namespace ledgrove::desktop::wire
