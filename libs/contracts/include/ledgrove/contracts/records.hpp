/*
 * Defines the value types that readers, writers and commitments share, from an entry's place in
 * its source up to a whole result or a page of rows. Larger records hold smaller ones by value, so
 * copying a record copies everything below it and no lifetime ties two records together. The types
 * enforce no value rule: a default-made record has empty texts and is only a starting point to
 * fill, and checking is left to the parse operations. Equality is memberwise throughout, so list
 * order and the exact spelling of texts count.
 */
#pragma once
// The records that cross the system's boundaries, as plain values.
// Amounts are held as money texts (decimal cents), exactly as they travel.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ledgrove::contracts {

// Each enumerator's number is written out, so reordering the lines changes no value; the JSON form
// uses the spellings below instead.
enum class SourceRole : std::uint8_t { Erp = 0, Sales = 1, Settlement = 2, Bank = 3 };
enum class EntryComponentKind : std::uint8_t { Fee = 0, Reversal = 1 };
enum class ReasonCode : std::uint8_t { ReferenceMatch = 0, DocumentedComposition = 1, ReviewApproved = 2 };
enum class AllocationStage : std::uint8_t { ErpBank = 0, SalesSettlement = 1, SettlementBank = 2 };
enum class LocalReadState : std::uint8_t { Matched = 0, Partial = 1, Pending = 2 };
enum class RunEventKind : std::uint8_t { Started = 0, Stopped = 1, Completed = 2 };

// JSON spellings: "erp", "fee", "reference-match", "erp-bank", "matched", "started", ...
[[nodiscard]] std::string_view spelling(SourceRole v) noexcept;
[[nodiscard]] std::string_view spelling(EntryComponentKind v) noexcept;
[[nodiscard]] std::string_view spelling(ReasonCode v) noexcept;
[[nodiscard]] std::string_view spelling(AllocationStage v) noexcept;
[[nodiscard]] std::string_view spelling(LocalReadState v) noexcept;
[[nodiscard]] std::string_view spelling(RunEventKind v) noexcept;

// Exact, case-sensitive recognition of a spelling.
template <class E>
[[nodiscard]] std::optional<E> from_spelling(std::string_view text) noexcept;

// Display text of a state: "Matched", "Partial", "Pending".
void fmt_local_read_state(LocalReadState state, std::string& out);

// The same four members decide both == and compare_origin. A missing sheet is not the same as an
// empty sheet name: with the other members equal, no sheet sorts before "", and "" before "A".
struct Ref {
  std::string source_id;
  std::string file_id;
  std::optional<std::string> sheet;
  std::uint32_t row = 0;
  friend bool operator==(const Ref&, const Ref&) = default;
};

// Origin order: sourceId, fileId (unsigned bytes), no sheet before any sheet, then row.
[[nodiscard]] std::strong_ordering compare_origin(const Ref& a, const Ref& b) noexcept;

struct EntryComponent {
  EntryComponentKind kind = EntryComponentKind::Fee;
  // Kept as text, so == compares characters and not amounts: "5" and "05" would be different here.
  std::string cents;
  // A component carries its own origin, so it can point to another row than the entry that holds
  // it.
  Ref origin;
  friend bool operator==(const EntryComponent&, const EntryComponent&) = default;
};

struct Entry {
  std::string id;
  SourceRole role = SourceRole::Erp;
  std::string root;
  std::string establishment;
  std::string account_id;
  std::string date;
  std::string cents;
  std::optional<std::string> reference;
  std::optional<std::string> description;
  Ref origin;
  // Order matters to ==: the same components listed in another order make a different entry.
  std::vector<EntryComponent> components;
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct RunWindow {
  std::string from;
  std::string to;
  friend bool operator==(const RunWindow&, const RunWindow&) = default;
};

struct InputDigest {
  std::string source_id;
  std::string file_id;
  std::string sha256;
  friend bool operator==(const InputDigest&, const InputDigest&) = default;
};

struct RunManifest {
  std::uint8_t version = 1;
  std::string run_id;
  std::string root;
  // Empty means that no window was given, which differs from a window whose two texts are empty.
  std::optional<RunWindow> window;
  std::vector<InputDigest> input_digests;
  std::string mapping_version;
  std::string rule_version;
  std::string engine_version;
  friend bool operator==(const RunManifest&, const RunManifest&) = default;
};

struct Evidence {
  std::string rule_id;
  std::vector<Ref> origins;
  std::vector<ReasonCode> reason_codes;
  friend bool operator==(const Evidence&, const Evidence&) = default;
};

struct Allocation {
  AllocationStage stage = AllocationStage::ErpBank;
  std::string left_id;
  std::string right_id;
  std::string cents;
  Evidence evidence;
  friend bool operator==(const Allocation&, const Allocation&) = default;
};

struct ReconciliationResult {
  std::string run_id;
  std::vector<Allocation> allocations;
  std::vector<std::string> pending_ids;
  // Holds one residual at most for each id and iterates in byte order of the ids. The transparent
  // comparison lets a string_view be looked up without building a string.
  std::map<std::string, std::string, std::less<>> residuals;  // entry id -> money text
  // The type reaches further than canonical JSON does: a revision above 9007199254740991 can be
  // stored here, but number normalisation answers it with OUT_OF_RANGE.
  std::uint64_t revision = 0;
  friend bool operator==(const ReconciliationResult&, const ReconciliationResult&) = default;
};

// Carries full copies of the entry and its allocations, so a row can be read without the result at
// hand; a later change to the result does not reach it.
struct LocalReadRow {
  Entry entry;
  std::vector<Allocation> allocations;
  std::string residual_cents;
  // Starts as Pending, so a row whose state was not filled in does not claim a match.
  LocalReadState state = LocalReadState::Pending;
  std::uint64_t revision = 0;
  friend bool operator==(const LocalReadRow&, const LocalReadRow&) = default;
};

struct LocalReadProjection {
  std::string run_id;
  std::vector<LocalReadRow> rows;
  std::optional<std::string> next_cursor;
  friend bool operator==(const LocalReadProjection&, const LocalReadProjection&) = default;
};

struct RunEvent {
  std::uint8_t version = 1;
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  RunEventKind kind = RunEventKind::Started;
  std::optional<std::string> result_commitment;
  friend bool operator==(const RunEvent&, const RunEvent&) = default;
};

struct RunEventAcknowledgement {
  std::uint8_t version = 1;
  std::uint64_t acknowledged_sequence = 0;
  friend bool operator==(const RunEventAcknowledgement&, const RunEventAcknowledgement&) = default;
};

}  // namespace ledgrove::contracts
