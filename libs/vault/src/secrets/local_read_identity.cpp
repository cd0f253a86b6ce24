/*
 * Keeps one local identity record in a file protected with DPAPI and carries changes to it through
 * a two-step rotation. Staging sets the stable identity aside as previous and stores the new one
 * as candidate; a later settle or revert makes one side stable again, or deletes the file when
 * that side is empty. A read passes from folder and file checks through size limits, unprotecting,
 * the purpose tag and strict JSON to the field rules, and a write takes the reverse path. No state
 * is kept in memory between calls, so a rotation survives a restart as the staged form on disk.
 */
#include "ledgrove/vault/local_read_identity.hpp"

#include <array>
#include <limits>
#include <span>
#include <utility>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/contracts/json.hpp"
#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/platform/data_protection.hpp"
#include "ledgrove/platform/files.hpp"
#include "ledgrove/platform/secret_bytes.hpp"

namespace ledgrove::vault {
namespace {

namespace json = contracts::json;
using platform::SecretBytes;

constexpr std::string_view kStateMember = "state";
constexpr std::string_view kStableName = "stable";
constexpr std::string_view kStagedName = "staged";
constexpr std::string_view kIdentityMember = "identity";
constexpr std::string_view kPreviousMember = "previous";
constexpr std::string_view kCandidateMember = "candidate";

// The identity's JSON keys in declaration order; the array form lists the values in this order.
constexpr std::array<std::string_view, 6> kIdentityMembers = {
    "version", "userId", "root", "role", "installationId", "generation",
};
// These indexes must agree with the order of kIdentityMembers, because both the object and the
// array form are read through them. Moving "role" away from index 3, for example, would make
// existing array files put their values in the wrong fields.
constexpr std::size_t kVersionSlot = 0;
constexpr std::size_t kUserIdSlot = 1;
constexpr std::size_t kRootSlot = 2;
constexpr std::size_t kRoleSlot = 3;
constexpr std::size_t kInstallationIdSlot = 4;
constexpr std::size_t kGenerationSlot = 5;

std::unexpected<LocalSecretError> fail(LocalSecretError error) { return std::unexpected(error); }

// The span borrows the text's memory, so the text must outlive it; seal uses it within a single
// expression.
std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Accepts ASCII letters, digits and hyphens, with explicit ranges so that the locale has no say.
// The length is counted in bytes and max_bytes itself is still allowed. "ab-1" passes, while
// "ab_1", a space or an empty text fails.
bool is_identity_text(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.empty() || text.size() > max_bytes) return false;
  for (const char c : text) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-') return false;
  }
  return true;
}

// ---- writing --------------------------------------------------------------------------------

void write_identity(std::string& out, const LocalReadIdentity& identity) {
  // The object writer and append_string work on the same buffer, so a key must be followed at once
  // by its value. The braces are added by hand around the writer's fields.
  out.push_back('{');
  json::ObjectWriter object{out};
  json::write_json_field_integer(object, kIdentityMembers[kVersionSlot], identity.version);
  object.key(kIdentityMembers[kUserIdSlot]);
  json::append_string(out, identity.user_id);
  object.key(kIdentityMembers[kRootSlot]);
  json::append_string(out, identity.root);
  object.key(kIdentityMembers[kRoleSlot]);
  json::append_string(out, identity.role);
  object.key(kIdentityMembers[kInstallationIdSlot]);
  json::append_string(out, identity.installation_id);
  json::write_json_field_u32(object, kIdentityMembers[kGenerationSlot], identity.generation);
  out.push_back('}');
}

// An empty side is written as null rather than left out, so a staged record written here names
// both sides. The object reader would take a left-out side too, but the array form needs the null
// to hold its place.
void write_optional_identity(std::string& out, const std::optional<LocalReadIdentity>& identity) {
  if (identity) {
    write_identity(out, *identity);
  } else {
    out.append("null");
  }
}

// ---- reading --------------------------------------------------------------------------------
// The value tree comes from the strict reader, so no object in it can hold a name twice: a
// repeated member has already failed the text.

LocalSecretResult<std::string> text_member(const json::Value& value) {
  // The text is copied out because the value tree it belongs to is a local of
  // read_stored_identity_json and ends with that call. A number, null or nested value gives no
  // string and is refused.
  const std::string* text = value.if_string();
  if (text == nullptr) return fail(LocalSecretError::InvalidContent);
  return *text;
}

// Only an unsigned integer literal counts: 1.0, -0, 1e0 and "1" are refused.
LocalSecretResult<std::uint64_t> unsigned_member(const json::Value& value, std::uint64_t max) {
  // The maximum is inclusive, and checking it here is what makes the narrowing casts in
  // identity_from_value lossless: with a limit of 255, a version of 255 passes and 256 is refused
  // instead of wrapping to 0.
  const std::uint64_t* number = value.if_unsigned();
  if (number == nullptr || *number > max) return fail(LocalSecretError::InvalidContent);
  return *number;
}

// Both JSON forms are first reduced to one table of six pointers, then converted by position. This
// checks names, count and JSON types; whether the values are acceptable is left to
// validate_local_read_identity.
LocalSecretResult<LocalReadIdentity> identity_from_value(const json::Value& value) {
  // The braces set the pointers to null, which later marks a member that was not found. The
  // pointers borrow from value, so the table must not outlive it.
  std::array<const json::Value*, kIdentityMembers.size()> slots{};
  if (const json::Object* object = value.if_object()) {
    for (const auto& [name, member] : *object) {
      std::size_t slot = 0;
      while (slot < kIdentityMembers.size() && kIdentityMembers[slot] != name) ++slot;
      // An unmatched name runs the search to the end, slot 6, and is refused before it could index
      // past the table. "role" stops at slot 3, wherever it stands in the object.
      if (slot == kIdentityMembers.size()) return fail(LocalSecretError::InvalidContent);
      slots[slot] = &member;
    }
  } else if (const json::Array* array = value.if_array()) {
    // The count must match exactly, as values in an array can be told apart by position alone.
    if (array->size() != kIdentityMembers.size()) return fail(LocalSecretError::InvalidContent);
    for (std::size_t slot = 0; slot < slots.size(); ++slot) slots[slot] = &(*array)[slot];
  } else {
    return fail(LocalSecretError::InvalidContent);
  }
  // The array form has filled the table by now, so a null here means an object that lacked a
  // member. The check must come before the conversions, which dereference the slots without
  // looking.
  for (const json::Value* slot : slots) {
    if (slot == nullptr) return fail(LocalSecretError::InvalidContent);
  }

  LocalReadIdentity identity;
  // Other versions up to 255 still parse here; the comparison with the supported version happens
  // in validation.
  auto version = unsigned_member(*slots[kVersionSlot], std::numeric_limits<std::uint8_t>::max());
  if (!version) return fail(version.error());
  identity.version = static_cast<std::uint8_t>(*version);
  auto user_id = text_member(*slots[kUserIdSlot]);
  if (!user_id) return fail(user_id.error());
  identity.user_id = std::move(*user_id);
  auto root = text_member(*slots[kRootSlot]);
  if (!root) return fail(root.error());
  identity.root = std::move(*root);
  auto role = text_member(*slots[kRoleSlot]);
  if (!role) return fail(role.error());
  identity.role = std::move(*role);
  auto installation_id = text_member(*slots[kInstallationIdSlot]);
  if (!installation_id) return fail(installation_id.error());
  identity.installation_id = std::move(*installation_id);
  auto generation = unsigned_member(*slots[kGenerationSlot], std::numeric_limits<std::uint32_t>::max());
  if (!generation) return fail(generation.error());
  identity.generation = static_cast<std::uint32_t>(*generation);
  return identity;
}

// A missing member (nullptr) and null are both "absent".
LocalSecretResult<std::optional<LocalReadIdentity>> optional_identity(const json::Value* value) {
  if (value == nullptr || value->is_null()) return std::optional<LocalReadIdentity>{};
  auto identity = identity_from_value(*value);
  // A side that is present but malformed is an error and is not treated as absent, so a damaged
  // previous identity cannot pass for "there was none".
  if (!identity) return fail(identity.error());
  return std::optional<LocalReadIdentity>(std::move(*identity));
}

// The parsed form of the state name, which decides what other members or elements are allowed.
enum class Variant : std::uint8_t { Stable, Staged };

// "state" names the variant as an exact, case-sensitive JSON string.
LocalSecretResult<Variant> variant_of(const json::Value& value) {
  const std::string* name = value.if_string();
  if (name != nullptr && *name == kStableName) return Variant::Stable;
  if (name != nullptr && *name == kStagedName) return Variant::Staged;
  return fail(LocalSecretError::InvalidContent);
}

LocalSecretResult<StoredIdentity> stored_from_object(const json::Object& object) {
  // The state is looked up first because members may come in any order, and the names allowed
  // beside it depend on its value.
  const auto state = object.find(kStateMember);
  if (state == object.end()) return fail(LocalSecretError::InvalidContent);
  auto variant = variant_of(state->second);
  if (!variant) return fail(variant.error());

  // A stable object holds "state" and "identity" and nothing else; a stray "previous" or
  // "candidate" fails it rather than being ignored.
  if (*variant == Variant::Stable) {
    const json::Value* identity = nullptr;
    for (const auto& [name, member] : object) {
      if (name == kStateMember) continue;
      if (name != kIdentityMember) return fail(LocalSecretError::InvalidContent);
      identity = &member;
    }
    // Unlike the two sides of a staged record, a stable identity may be neither missing nor null.
    if (identity == nullptr || identity->is_null()) return fail(LocalSecretError::InvalidContent);
    auto current = identity_from_value(*identity);
    if (!current) return fail(current.error());
    return StoredIdentity{StoredIdentity::Stable{std::move(*current)}};
  }

  // Both sides start as null pointers and may stay so: {"state":"staged"} reads as a rotation with
  // neither a previous identity nor a candidate.
  const json::Value* previous = nullptr;
  const json::Value* candidate = nullptr;
  for (const auto& [name, member] : object) {
    if (name == kStateMember) continue;
    if (name == kPreviousMember) {
      previous = &member;
    } else if (name == kCandidateMember) {
      candidate = &member;
    } else {
      return fail(LocalSecretError::InvalidContent);
    }
  }
  auto previous_identity = optional_identity(previous);
  if (!previous_identity) return fail(previous_identity.error());
  auto candidate_identity = optional_identity(candidate);
  if (!candidate_identity) return fail(candidate_identity.error());
  return StoredIdentity{StoredIdentity::Staged{std::move(*previous_identity), std::move(*candidate_identity)}};
}

// ["stable", identity] or ["staged", previous, candidate], every element present.
LocalSecretResult<StoredIdentity> stored_from_array(const json::Array& array) {
  // front() needs at least one element, so the empty array is refused first.
  if (array.empty()) return fail(LocalSecretError::InvalidContent);
  auto variant = variant_of(array.front());
  if (!variant) return fail(variant.error());

  if (*variant == Variant::Stable) {
    // The size is tested before element 1 is touched; the short-circuit keeps that access within
    // the array.
    if (array.size() != 2 || array[1].is_null()) return fail(LocalSecretError::InvalidContent);
    auto identity = identity_from_value(array[1]);
    if (!identity) return fail(identity.error());
    return StoredIdentity{StoredIdentity::Stable{std::move(*identity)}};
  }

  // A short array is not filled up with nulls: ["staged", null] is refused, while ["staged", null,
  // null] reads as a rotation with two empty sides.
  if (array.size() != 3) return fail(LocalSecretError::InvalidContent);
  auto previous = optional_identity(&array[1]);
  if (!previous) return fail(previous.error());
  auto candidate = optional_identity(&array[2]);
  if (!candidate) return fail(candidate.error());
  return StoredIdentity{StoredIdentity::Staged{std::move(*previous), std::move(*candidate)}};
}

// The outer form picks the reader, and that choice does not bind the identities inside: an outer
// object may hold an identity in array form, and the other way round.
LocalSecretResult<StoredIdentity> stored_from_value(const json::Value& value) {
  if (const json::Object* object = value.if_object()) return stored_from_object(*object);
  if (const json::Array* array = value.if_array()) return stored_from_array(*array);
  return fail(LocalSecretError::InvalidContent);
}

// Applies the field rules to the identities that are present. Empty sides are skipped, so a staged
// record with two empty sides is valid; settling or reverting it deletes the file.
LocalSecretResult<void> validate_stored(const StoredIdentity& stored) {
  if (const auto* stable = std::get_if<StoredIdentity::Stable>(&stored.state)) {
    return validate_local_read_identity(stable->identity);
  }
  const auto& staged = std::get<StoredIdentity::Staged>(stored.state);
  if (staged.previous) LEDGROVE_TRY(validate_local_read_identity(*staged.previous));
  if (staged.candidate) LEDGROVE_TRY(validate_local_read_identity(*staged.candidate));
  return {};
}

// ---- file steps -----------------------------------------------------------------------------

// A failed read of the file, and whether the one thing wrong was the seal's tag under a master
// key that was read fine: no key at hand will ever open such a file.
struct ReadRefusal {
  LocalSecretError error;
  // Refusals built by refuse() leave this false, so the unprotect step in read_content is the one
  // place that can set it.
  bool lost_seal = false;
};

using ContentRead = std::expected<std::optional<StoredIdentity>, ReadRefusal>;

std::unexpected<ReadRefusal> refuse(LocalSecretError error) { return std::unexpected(ReadRefusal{error}); }

// There are three outcomes: a validated record, an empty optional when the file does not exist,
// and a refusal. The folder check creates a missing folder, so even a read can leave a new
// directory behind.
ContentRead read_content(const std::filesystem::path& folder) {
  if (auto plain = ensure_plain_directory(folder); !plain) return refuse(plain.error());
  auto file = open_plain_file(folder / kLocalReadIdentityFileName);
  if (!file) {
    // No file is an ordinary state, as before a first sign-in, and is therefore a successful empty
    // result. Other errors from opening are passed on.
    if (file.error() == LocalSecretError::Absent) return std::optional<StoredIdentity>{};
    return refuse(file.error());
  }

  // The size is checked before reading, and the read is bounded by the limit plus one byte, so a
  // file that grows in between is still refused without reading more.
  const auto size = file->size();
  if (!size || *size == 0 || *size > kMaxLocalReadIdentityFileBytes) return refuse(LocalSecretError::ReadFailed);
  auto protected_data = file->read_up_to(kMaxLocalReadIdentityFileBytes + 1);
  (void)file->close();  // read-only: a failed close loses nothing
  if (!protected_data || protected_data->empty() || protected_data->size() > kMaxLocalReadIdentityFileBytes) {
    return refuse(LocalSecretError::ReadFailed);
  }

  auto plaintext = platform::dpapi_unprotect(protected_data->span());
  if (!plaintext) {
    // The flag is true just for a Rejected failure. Other unprotect failures give the same error
    // code without it, so stage keeps refusing them even under LostSeal::Replace.
    return std::unexpected(ReadRefusal{LocalSecretError::ProtectionFailed,
                                       plaintext.error().failure == platform::ProtectionFailure::Rejected});
  }
  // Data that unprotects correctly but was sealed for another purpose stops here. The test also
  // proves that the plaintext holds the tag and its zero byte, which the pointer and length
  // arithmetic below relies on.
  if (!has_envelope_tag(plaintext->span(), kLocalReadIdentityPurpose)) return refuse(LocalSecretError::ProtectionFailed);
  // With a tag of 10 bytes the prefix is 11, so a plaintext of 11 bytes leaves an empty text,
  // which the JSON reader is left to judge. The view points into plaintext, which has to stay
  // alive until parsing is done.
  const std::size_t prefix = kLocalReadIdentityPurpose.size() + 1;
  const std::string_view text(reinterpret_cast<const char*>(plaintext->data()) + prefix, plaintext->size() - prefix);

  auto stored = read_stored_identity_json(text);
  if (!stored) return refuse(stored.error());
  // Parsing settled the shape; this applies the field rules, so callers of read_content can rely
  // on the identities they get.
  if (auto valid = validate_stored(*stored); !valid) return refuse(valid.error());
  return std::optional<StoredIdentity>(std::move(*stored));
}

// Tells stage what to do with a file whose seal was rejected: report the error, or go on as though
// no file existed.
enum class LostSeal : std::uint8_t { Refuse, Replace };

LocalSecretResult<SignInStaging> stage(const std::filesystem::path& folder,
                                       const std::optional<LocalReadIdentity>& identity, LostSeal lost_seal) {
  // The check comes before the file is read or replaced, so a bad identity leaves the stored
  // record as it was. It is also needed because write_local_read_identity does not check fields.
  if (identity) LEDGROVE_TRY(validate_local_read_identity(*identity));
  SignInStaging answer;
  auto stored = read_content(folder);
  // Only the tag speaks for a key that is gone: a read error, a frame that is no blob or content
  // that opens but is wrong may still be mended, and are refused as every reader refuses them.
  if (!stored && stored.error().lost_seal && lost_seal == LostSeal::Replace) {
    // Going on with an empty record means there is no previous identity, so a later revert deletes
    // the file instead of restoring something.
    answer.replaced_lost_seal = true;
    stored = std::optional<StoredIdentity>{};
  }
  if (!stored) return fail(stored.error().error);

  // previous stays empty when there was no file, when a lost seal is replaced or when an
  // unfinished rotation is dropped. An empty candidate stages a removal: settling it deletes the
  // file, reverting it brings previous back.
  StoredIdentity::Staged staged{.previous = std::nullopt, .candidate = identity};
  if (*stored) {
    if (auto* stable = std::get_if<StoredIdentity::Stable>(&(*stored)->state)) {
      staged.previous = std::move(stable->identity);
    } else {
      // A rotation left staged (a crash between store and settle) is dropped whole: neither of
      // its sides is known to match the session that is about to be saved.
      answer.dropped_rotation = true;
    }
  }
  // The answer's flags reach the caller only after this write has succeeded; a failed write
  // returns its error instead.
  LEDGROVE_TRY(write_local_read_identity(folder, StoredIdentity{std::move(staged)}));
  return answer;
}

// The purpose tag, its zero byte and the JSON, protected; the plaintext is cleared on return.
LocalSecretResult<SecretBytes> seal(std::string_view json_text) {
  const SecretBytes plaintext = seal_envelope(kLocalReadIdentityPurpose, {bytes_of(json_text)});
  auto protected_data = platform::dpapi_protect(plaintext.span());
  // The limit is the one read_content enforces, so a blob too large to be read back is refused
  // before it reaches the disk.
  if (!protected_data || protected_data->empty() || protected_data->size() > kMaxLocalReadIdentityFileBytes) {
    return fail(LocalSecretError::ProtectionFailed);
  }
  return std::move(*protected_data);
}

// Settle and revert: the chosen side of a staged rotation becomes Stable, or the file goes.
LocalSecretResult<void> finish_rotation(const std::filesystem::path& folder, bool keep_candidate) {
  // A staged file is required. After a settle that kept a candidate the file is stable, so a
  // second settle, or a late revert, ends in WriteFailed and changes nothing.
  auto stored = read_stored_identity(folder);
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(LocalSecretError::WriteFailed);
  const auto* staged = std::get_if<StoredIdentity::Staged>(&(*stored)->state);
  if (staged == nullptr) return fail(LocalSecretError::WriteFailed);
  // outcome refers into stored, which must stay alive until the write below is done.
  const std::optional<LocalReadIdentity>& outcome = keep_candidate ? staged->candidate : staged->previous;
  // After a first sign-in, previous is empty and the candidate is set: settle writes the candidate
  // as stable, while revert goes on to the deletion.
  if (outcome) return write_stable_identity(folder, *outcome);
  return delete_local_read_identity(folder);
}

}  // namespace

// Fills in the current version and checks the finished record, so a caller gets either a valid
// identity or InvalidContent, for instance for generation 0 or an unknown role.
LocalSecretResult<LocalReadIdentity> new_local_read_identity(std::string_view user_id, std::string_view root,
                                                             std::string_view role, std::string_view installation_id,
                                                             std::uint32_t generation) {
  LocalReadIdentity identity{
      .version = kLocalReadIdentityVersion,
      .user_id = std::string(user_id),
      .root = std::string(root),
      .role = std::string(role),
      .installation_id = std::string(installation_id),
      .generation = generation,
  };
  LEDGROVE_TRY(validate_local_read_identity(identity));
  return identity;
}

// One error stands for whichever rule failed. The version must match exactly, the role must be one
// of two fixed names, and generations count from 1 because 0 is refused.
LocalSecretResult<void> validate_local_read_identity(const LocalReadIdentity& identity) {
  const bool valid = identity.version == kLocalReadIdentityVersion &&
                     is_identity_text(identity.user_id, kMaxIdentityUserIdBytes) &&
                     is_identity_text(identity.root, kMaxIdentityRootBytes) &&
                     (identity.role == kRoleOwner || identity.role == kRoleOperator) &&
                     is_identity_text(identity.installation_id, kMaxIdentityInstallationIdBytes) &&
                     identity.generation != 0;
  if (!valid) return fail(LocalSecretError::InvalidContent);
  return {};
}

// Writes the object form, as in {"state":"stable","identity":{...}}, and leaves the array forms to
// the reader. Fields are not checked here; that is up to the caller.
std::string write_stored_identity_json(const StoredIdentity& stored) {
  std::string out;
  out.push_back('{');
  json::ObjectWriter object{out};
  object.key(kStateMember);
  if (const auto* stable = std::get_if<StoredIdentity::Stable>(&stored.state)) {
    json::append_string(out, kStableName);
    object.key(kIdentityMember);
    write_identity(out, stable->identity);
  } else {
    const auto& staged = std::get<StoredIdentity::Staged>(stored.state);
    json::append_string(out, kStagedName);
    object.key(kPreviousMember);
    write_optional_identity(out, staged.previous);
    object.key(kCandidateMember);
    write_optional_identity(out, staged.candidate);
  }
  out.push_back('}');
  return out;
}

LocalSecretResult<StoredIdentity> read_stored_identity_json(std::string_view text) {
  const json::ReadOptions strict{.duplicates = json::DuplicateKeys::Refuse};
  auto value = json::read_json(text, strict);
  if (!value) return fail(LocalSecretError::InvalidContent);
  // The two attempts cannot be confused. A bare identity object has no "state", and a bare array
  // starts with a number where the state name would be; a tagged record, in turn, fails as a bare
  // identity on its names or its element count.
  if (auto stored = stored_from_value(*value)) return stored;
  // Older files held the identity alone.
  auto bare = identity_from_value(*value);
  if (!bare) return fail(bare.error());
  return StoredIdentity{StoredIdentity::Stable{std::move(*bare)}};
}

// Drops the lost-seal detail, so a rejected seal looks like any other ProtectionFailed to callers.
// An empty optional means there is no file.
LocalSecretResult<std::optional<StoredIdentity>> read_stored_identity(const std::filesystem::path& folder) {
  auto stored = read_content(folder);
  if (!stored) return fail(stored.error().error);
  return std::move(*stored);
}

// Hands out settled identities and nothing else: during a rotation it answers InvalidContent, and
// without a file Absent, where read_stored_identity would return a value for both.
LocalSecretResult<LocalReadIdentity> load_local_read_identity(const std::filesystem::path& folder) {
  auto stored = read_stored_identity(folder);
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(LocalSecretError::Absent);
  auto* stable = std::get_if<StoredIdentity::Stable>(&(*stored)->state);
  if (stable == nullptr) return fail(LocalSecretError::InvalidContent);
  return std::move(stable->identity);
}

// True means an unfinished rotation was overwritten. Passing no identity stages a removal, which
// takes effect when it is settled.
LocalSecretResult<bool> store_local_read_identity(const std::filesystem::path& folder,
                                                  const std::optional<LocalReadIdentity>& identity) {
  auto staged = stage(folder, identity, LostSeal::Refuse);
  if (!staged) return fail(staged.error());
  return staged->dropped_rotation;
}

// A new sign-in brings its own identity, so a file whose seal was rejected does not block it;
// store_local_read_identity refuses in that case.
LocalSecretResult<SignInStaging> stage_sign_in_identity(const std::filesystem::path& folder,
                                                        const LocalReadIdentity& identity) {
  return stage(folder, identity, LostSeal::Replace);
}

LocalSecretResult<void> settle_local_read_identity(const std::filesystem::path& folder) {
  return finish_rotation(folder, true);
}

LocalSecretResult<void> revert_local_read_identity(const std::filesystem::path& folder) {
  return finish_rotation(folder, false);
}

// Skips staging and replaces whatever record the file holds, a staged one included.
LocalSecretResult<void> write_stable_identity(const std::filesystem::path& folder,
                                              const LocalReadIdentity& identity) {
  LEDGROVE_TRY(validate_local_read_identity(identity));
  return write_local_read_identity(folder, StoredIdentity{StoredIdentity::Stable{identity}});
}

// The caller must have validated the identities, since only the length of the JSON is checked
// here. Sealing comes before a temporary name is picked, so a protection failure leaves no file
// behind.
LocalSecretResult<void> write_local_read_identity(const std::filesystem::path& folder,
                                                  const StoredIdentity& stored) {
  const std::string json_text = write_stored_identity_json(stored);
  if (json_text.empty() || json_text.size() > kMaxStoredIdentityJsonBytes) {
    return fail(LocalSecretError::InvalidContent);
  }
  LEDGROVE_TRY(ensure_plain_directory(folder));
  auto protected_data = seal(json_text);
  if (!protected_data) return fail(protected_data.error());

  const std::filesystem::path target = folder / kLocalReadIdentityFileName;
  // A directory or other non-file at the target is refused up front, because the later replace is
  // requested without regard to what stands there.
  LEDGROVE_TRY(check_replaceable_target(target));
  auto now = secret_clock_now();
  if (!now) return fail(now.error());
  auto temporary = pick_temporary_path(folder, kLocalReadIdentityFileName, *now);
  if (!temporary) return fail(temporary.error());
  return write_file_atomically(*temporary, target, protected_data->span());
}

LocalSecretResult<void> delete_local_read_identity(const std::filesystem::path& folder) {
  // Deleting a file that is already gone succeeds, so the call can be repeated. A missing folder
  // is created on the way.
  LEDGROVE_TRY(ensure_plain_directory(folder));
  return remove_plain_file(folder / kLocalReadIdentityFileName);
}

}  // namespace ledgrove::vault
