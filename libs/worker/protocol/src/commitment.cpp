/*
 * Checks a reconciliation result against fixed bounds and formats, then hashes its canonical JSON
 * with SHA-256 and returns the digest as hex. One writer produces that JSON for both the appending
 * function and the hash; they differ only in the flush callback they pass. The check has to come
 * first, because the writer tests nothing and relies on the record being well formed.
 * CommittedResult pairs a result with its digest and uses an empty digest to mark a moved-from
 * object.
 */
#include "ledgrove/worker/protocol/commitment.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ledgrove/contracts/commitments.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/contracts/rules.hpp"
#include "ledgrove/contracts/sha256.hpp"

namespace ledgrove::worker {
namespace {

namespace json = contracts::json;
using contracts::ContractError;

// The bounds of a result's JSON form.
constexpr std::size_t kMaxResultAllocations = 1'000'000;
constexpr std::size_t kMaxPendingIds = 200'000;
constexpr std::size_t kMaxResiduals = 200'000;
constexpr std::size_t kMinEvidenceOrigins = 2;
constexpr std::size_t kMaxEvidenceOrigins = 64;
constexpr std::size_t kMinReasonCodes = 1;
constexpr std::size_t kMaxReasonCodes = 3;
// Counts bytes, not characters: 43 three-byte UTF-8 characters make 129 bytes and are refused.
constexpr std::size_t kMaxSheetBytes = 128;

// Canonical text goes into the hash in pieces of about this size.
constexpr std::size_t kHashChunkBytes = 64 * 1024;

std::unexpected<ContractError> invalid() { return std::unexpected(ContractError::InvalidContract); }

contracts::Status identifier(std::string_view text) {
  if (!contracts::is_identifier(text)) return invalid();
  return {};
}

// Only the success of the parse matters. The amount itself is dropped, since the record's own text
// is what gets hashed, and the parser's error code is passed on unchanged.
contracts::Status money(std::string_view text) {
  auto cents = contracts::parse_cents(text);
  if (!cents) return std::unexpected(cents.error());
  return {};
}

bool is_sheet_text(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxSheetBytes) return false;
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall below 0x20, so
    // without the cast non-ASCII names would be refused as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// A record's row is a 32-bit number: always a safe integer within the row bound.
contracts::Status check_ref(const contracts::Ref& ref) {
  LEDGROVE_TRY(identifier(ref.source_id));
  LEDGROVE_TRY(identifier(ref.file_id));
  // An absent sheet passes and is written as null, while a sheet that is present but empty is
  // refused.
  if (ref.sheet && !is_sheet_text(*ref.sheet)) return invalid();
  return {};
}

contracts::Status check_evidence(const contracts::Evidence& evidence) {
  LEDGROVE_TRY(identifier(evidence.rule_id));
  const auto& origins = evidence.origins;
  if (origins.size() < kMinEvidenceOrigins || origins.size() > kMaxEvidenceOrigins) return invalid();
  for (std::size_t i = 0; i < origins.size(); ++i) {
    LEDGROVE_TRY(check_ref(origins[i]));
    // Strictly ascending, which also refuses a repeated origin.
    if (i > 0 && contracts::compare_origin(origins[i], origins[i - 1]) != std::strong_ordering::greater) {
      return invalid();
    }
  }
  const auto& codes = evidence.reason_codes;
  if (codes.size() < kMinReasonCodes || codes.size() > kMaxReasonCodes) return invalid();
  // Ordered by the bytes of the spellings, not by the codes' numbers.
  std::string_view previous;
  for (contracts::ReasonCode code : codes) {
    const std::string_view text = contracts::spelling(code);
    // An enum can hold a number that names no code, so the spelling must also read back as one.
    if (!contracts::from_spelling<contracts::ReasonCode>(text)) return invalid();
    // Refuses repeats as well as wrong order. Because previous starts empty, an empty spelling
    // would fail here on the first pass too.
    if (text <= previous) return invalid();
    previous = text;
  }
  return {};
}

contracts::Status check_allocation(const contracts::Allocation& allocation) {
  if (!contracts::from_spelling<contracts::AllocationStage>(contracts::spelling(allocation.stage))) return invalid();
  LEDGROVE_TRY(identifier(allocation.left_id));
  LEDGROVE_TRY(identifier(allocation.right_id));
  LEDGROVE_TRY(money(allocation.cents));
  return check_evidence(allocation.evidence);
}

// The member order is spelled out by hand and is part of the hashed bytes, so moving a member or
// leaving out a null sheet would change every commitment built on it.
void append_ref(std::string& out, const contracts::Ref& ref) {
  out += "{\"fileId\":";
  json::append_string(out, ref.file_id);
  out += ",\"row\":";
  json::append_unsigned(out, ref.row);
  out += ",\"sheet\":";
  if (ref.sheet) {
    json::append_string(out, *ref.sheet);
  } else {
    out += "null";
  }
  out += ",\"sourceId\":";
  json::append_string(out, ref.source_id);
  out += '}';
}

}  // namespace

// Nothing is sorted or checked here: the names in the literals already stand in byte order at both
// levels, and list items keep the record's order.
void append_allocation_json(std::string& out, const contracts::Allocation& allocation) {
  out += "{\"cents\":";
  json::append_string(out, allocation.cents);
  out += ",\"evidence\":{\"origins\":[";
  for (std::size_t i = 0; i < allocation.evidence.origins.size(); ++i) {
    if (i > 0) out += ',';
    append_ref(out, allocation.evidence.origins[i]);
  }
  out += "],\"reasonCodes\":[";
  for (std::size_t i = 0; i < allocation.evidence.reason_codes.size(); ++i) {
    if (i > 0) out += ',';
    json::append_string(out, contracts::spelling(allocation.evidence.reason_codes[i]));
  }
  out += "],\"ruleId\":";
  json::append_string(out, allocation.evidence.rule_id);
  out += "},\"leftId\":";
  json::append_string(out, allocation.left_id);
  out += ",\"rightId\":";
  json::append_string(out, allocation.right_id);
  out += ",\"stage\":";
  json::append_string(out, contracts::spelling(allocation.stage));
  out += '}';
}

namespace {

// The canonical text written piece by piece; `flush` hands on what has gathered.
template <class Flush>
void write_canonical(const contracts::ReconciliationResult& result, std::string& out, Flush flush) {
  // The flush runs after each whole item and may empty the buffer, so commas depend on the
  // position in the list, never on what the buffer holds. The text after the last flush stays in
  // the buffer for the caller to consume.
  out += "{\"allocations\":[";
  for (std::size_t i = 0; i < result.allocations.size(); ++i) {
    if (i > 0) out += ',';
    append_allocation_json(out, result.allocations[i]);
    flush(out);
  }
  out += "],\"pendingIds\":[";
  for (std::size_t i = 0; i < result.pending_ids.size(); ++i) {
    if (i > 0) out += ',';
    json::append_string(out, result.pending_ids[i]);
    flush(out);
  }
  out += "],\"residuals\":{";
  bool first = true;
  // Ids are written in the container's iteration order, so the canonical form depends on that
  // being byte order.
  for (const auto& [id, cents] : result.residuals) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, id);
    out += ':';
    json::append_string(out, cents);
    flush(out);
  }
  out += "},\"revision\":";
  json::append_unsigned(out, result.revision);
  out += ",\"runId\":";
  json::append_string(out, result.run_id);
  out += '}';
}

}  // namespace

// The first failure decides the code, so the order of these checks is part of the contract. Each
// list's size is tested before its items, which refuses an oversized list without walking it.
contracts::Status check_result_fields(const contracts::ReconciliationResult& result) {
  LEDGROVE_TRY(identifier(result.run_id));
  if (result.allocations.size() > kMaxResultAllocations) return invalid();
  for (const contracts::Allocation& allocation : result.allocations) LEDGROVE_TRY(check_allocation(allocation));
  if (result.pending_ids.size() > kMaxPendingIds) return invalid();
  for (const std::string& id : result.pending_ids) LEDGROVE_TRY(identifier(id));
  if (result.residuals.size() > kMaxResiduals) return invalid();
  for (const auto& [id, cents] : result.residuals) {
    LEDGROVE_TRY(identifier(id));
    LEDGROVE_TRY(money(cents));
  }
  // The limit itself is accepted; only a larger revision gets OutOfRange instead of
  // InvalidContract.
  if (result.revision > contracts::kMaxSafeInteger) return std::unexpected(ContractError::OutOfRange);
  return {};
}

void append_canonical_result(std::string& out, const contracts::ReconciliationResult& result) {
  // The flush does nothing, so the whole text gathers behind whatever the string already held.
  write_canonical(result, out, [](std::string&) {});
}

contracts::Result<std::string> result_commitment(const contracts::ReconciliationResult& result) {
  LEDGROVE_TRY(check_result_fields(result));
  // A checked result read back from its JSON form is the same record, and every number in it is
  // a safe integer, so its canonical bytes are its members written in name order.
  static constexpr unsigned char kDomainSeparator = 0x00;
  contracts::Sha256 hasher;
  hasher.update(contracts::kResultCommitmentDomain);
  hasher.update(&kDomainSeparator, 1);
  std::string piece;
  // A piece is handed on only after an item takes it to 65536 bytes or more, so it overshoots. At
  // 65535 bytes, a 300-byte item brings it to 65835, still within the 69632 reserved; a much
  // longer item just makes the string grow.
  piece.reserve(kHashChunkBytes + 4096);
  write_canonical(result, piece, [&hasher](std::string& gathered) {
    // Where the text is cut has no effect on the digest, so the chunk size can change without
    // changing any commitment.
    if (gathered.size() < kHashChunkBytes) return;
    hasher.update(gathered);
    gathered.clear();
  });
  // Hashes the remainder, which holds at least the closing members; a result shorter than one
  // chunk is hashed entirely here.
  hasher.update(piece);
  return contracts::to_hex(hasher.finish());
}

contracts::Result<CommittedResult> CommittedResult::of(contracts::ReconciliationResult result) {
  // Must run before the result is moved from on the next line.
  LEDGROVE_TRY_ASSIGN(std::string commitment, result_commitment(result));
  return CommittedResult(std::move(result), std::move(commitment));
}

CommittedResult::CommittedResult(CommittedResult&& other) noexcept
    : result_(std::move(other.result_)), commitment_(std::move(other.commitment_)) {
  // A moved-from string has an unspecified value, so it is cleared explicitly to keep the rule
  // that empty means unknown.
  other.commitment_.clear();
}

CommittedResult& CommittedResult::operator=(CommittedResult&& other) noexcept {
  // Without this guard, a self-move would clear the object's own commitment.
  if (this != &other) {
    result_ = std::move(other.result_);
    commitment_ = std::move(other.commitment_);
    other.commitment_.clear();
  }
  return *this;
}

const std::string* CommittedResult::commitment_of(const contracts::ReconciliationResult& result) const {
  if (commitment_.empty()) return nullptr;
  // The address test spares a full comparison when the caller passes this object's own result; any
  // other record must be equal member for member.
  if (&result != &result_ && !(result == result_)) return nullptr;
  // Points into this object, so it must not be used after the object is destroyed, and assigning
  // to or moving from the object changes the text behind it.
  return &commitment_;
}

}  // namespace ledgrove::worker
