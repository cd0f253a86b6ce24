#pragma once
// The engine's own records: candidates, suggestions, review decisions and the keys of its
// ordered maps. Amounts inside the engine are signed 128-bit cents; amounts that leave it
// (suggestion members and previews) are money texts, as the contracts carry them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/contracts/rules.hpp"

namespace ledgrove::engine {

using contracts::AllocationStage;
using contracts::Cents;

// One proposed amount between a left-role and a right-role entry of a stage.
struct CandidateMember {
  Cents cents = 0;
  std::string left_id;
  std::string right_id;
  AllocationStage stage = AllocationStage::ErpBank;
  friend bool operator==(const CandidateMember&, const CandidateMember&) = default;
};

// One or more members of one stage. Exact candidates become allocations at once; inexact ones
// become review suggestions. `ids` are the entries the candidate concerns (for previews).
struct MatchCandidate {
  std::vector<CandidateMember> members;
  std::vector<std::string> ids;
  bool exact = false;
  friend bool operator==(const MatchCandidate&, const MatchCandidate&) = default;
};

struct SuggestionMember {
  std::string left_id;
  std::string right_id;
  std::string cents;  // money text
  AllocationStage stage = AllocationStage::ErpBank;
  friend bool operator==(const SuggestionMember&, const SuggestionMember&) = default;
};

// What would remain of one entry of the candidate's bucket if the suggestion were accepted.
struct SuggestionPreview {
  std::string entry_id;
  std::string cents;  // money text
  AllocationStage stage = AllocationStage::ErpBank;
  friend bool operator==(const SuggestionPreview&, const SuggestionPreview&) = default;
};

struct SuggestionRecord {
  std::string suggestion_id;  // the suggestion key: "v1" then "|len:bytes" per member field
  std::vector<SuggestionMember> members;
  std::vector<SuggestionPreview> previews;
  friend bool operator==(const SuggestionRecord&, const SuggestionRecord&) = default;
};

// One byte on the wire; a byte outside these three is refused by the review step.
enum class ReviewAction : std::uint8_t { Accept = 0, Reject = 1, Undo = 2 };

struct ReviewDecision {
  ReviewAction action = ReviewAction::Accept;
  std::string suggestion_id;
  std::uint64_t expected_revision = 0;
  friend bool operator==(const ReviewDecision&, const ReviewDecision&) = default;
};

struct ReviewHistoryEvent {
  std::string suggestion_id;
  std::string actor_id;
  ReviewAction action = ReviewAction::Accept;
  friend bool operator==(const ReviewHistoryEvent&, const ReviewHistoryEvent&) = default;
};

// Where a suggestion stands, read from the newest history event that names it.
enum class SuggestionState : std::uint8_t { Pending = 0, Accepted = 1, Rejected = 2 };

// Key of the remaining amounts: an entry in one stage.
struct StageEntryKey {
  AllocationStage stage = AllocationStage::ErpBank;
  std::string entry_id;
  friend bool operator==(const StageEntryKey&, const StageEntryKey&) = default;
};

// Who competes for an entry: a bank line is one resource across both bank stages
// (group "bank-global"); any other entry is a separate resource in each stage.
enum class ResourceGroup : std::uint8_t { BankGlobal = 0, ErpBank = 1, SalesSettlement = 2, SettlementBank = 3 };

struct ResourceKey {
  ResourceGroup group = ResourceGroup::BankGlobal;
  std::string entry_id;
  friend bool operator==(const ResourceKey&, const ResourceKey&) = default;
};

// Key of a candidate bucket: (root, accountId, reference) or (root, accountId, date).
struct BucketKey {
  std::string root;
  std::string account_id;
  std::string value;
  friend bool operator==(const BucketKey&, const BucketKey&) = default;
};

// Key of the digest index: the (sourceId, fileId) of an input file.
struct DigestKey {
  std::string source_id;
  std::string file_id;
  friend bool operator==(const DigestKey&, const DigestKey&) = default;
};

// "erp-bank", "sales-settlement", "settlement-bank"; "bank-global" for the shared bank group.
[[nodiscard]] std::string_view group_spelling(ResourceGroup group) noexcept;
[[nodiscard]] ResourceGroup stage_group(AllocationStage stage) noexcept;

}  // namespace ledgrove::engine
