#pragma once
// Every order the engine's results depend on, each one named and used wherever that order
// matters. Texts compare as unsigned bytes with the shorter of two prefixes first: no case
// folding, locale or numbers ("B1" before "a1", "10" before "9"). Every sort is stable.
//
// Each comparator is a strict-weak "less" usable as a map or sort comparator; the compare_*
// functions give the matching three-way answer.

#include <compare>
#include <span>
#include <string>
#include <string_view>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/engine/matching/types.hpp"

namespace ledgrove::engine {

// Unsigned byte order of two texts; a prefix comes first.
[[nodiscard]] std::strong_ordering compare_text(std::string_view a, std::string_view b) noexcept;

// Texts and entry ids (the entry index, ids inside buckets and candidates, residuals and
// pending ids). Transparent, so maps keyed by id can be searched with a string_view.
struct TextOrder {
  using is_transparent = void;
  [[nodiscard]] bool operator()(std::string_view a, std::string_view b) const noexcept {
    return compare_text(a, b) < 0;
  }
};
using EntryIdOrder = TextOrder;

// Stages: "erp-bank", "sales-settlement", "settlement-bank" (by their names).
[[nodiscard]] std::strong_ordering compare_stage(AllocationStage a, AllocationStage b) noexcept;
// The same order read from the names themselves, the plain way compare_stage is held to.
[[nodiscard]] std::strong_ordering compare_stage_by_name(AllocationStage a, AllocationStage b) noexcept;
struct StageOrder {
  [[nodiscard]] bool operator()(AllocationStage a, AllocationStage b) const noexcept {
    return compare_stage(a, b) < 0;
  }
};

// Digest index: sourceId, then fileId.
[[nodiscard]] std::strong_ordering compare_digest_key(const DigestKey& a, const DigestKey& b) noexcept;
struct DigestKeyOrder {
  [[nodiscard]] bool operator()(const DigestKey& a, const DigestKey& b) const noexcept {
    return compare_digest_key(a, b) < 0;
  }
};

// Reference and day buckets: root, then accountId, then the reference or the date.
[[nodiscard]] std::strong_ordering compare_bucket_key(const BucketKey& a, const BucketKey& b) noexcept;
struct BucketKeyOrder {
  [[nodiscard]] bool operator()(const BucketKey& a, const BucketKey& b) const noexcept {
    return compare_bucket_key(a, b) < 0;
  }
};

// Remaining amounts and the keys a pair touches: stage name, then entry id.
[[nodiscard]] std::strong_ordering compare_stage_entry_key(const StageEntryKey& a,
                                                           const StageEntryKey& b) noexcept;
struct StageEntryKeyOrder {
  [[nodiscard]] bool operator()(const StageEntryKey& a, const StageEntryKey& b) const noexcept {
    return compare_stage_entry_key(a, b) < 0;
  }
};

// Resource groups by name: "bank-global", "erp-bank", "sales-settlement", "settlement-bank".
[[nodiscard]] std::strong_ordering compare_resource_group(ResourceGroup a, ResourceGroup b) noexcept;
// Resources in conflict marking: group name ("bank-global" or a stage name), then entry id.
[[nodiscard]] std::strong_ordering compare_resource_key(const ResourceKey& a, const ResourceKey& b) noexcept;
struct ResourceKeyOrder {
  [[nodiscard]] bool operator()(const ResourceKey& a, const ResourceKey& b) const noexcept {
    return compare_resource_key(a, b) < 0;
  }
};

// Members: stage name, leftId, rightId, then cents as signed numbers (smaller first).
[[nodiscard]] std::strong_ordering compare_candidate_member(const CandidateMember& a,
                                                            const CandidateMember& b) noexcept;
// Candidates: member by member; a member list that is a prefix of the other comes first.
[[nodiscard]] std::strong_ordering compare_candidates(const MatchCandidate& a, const MatchCandidate& b) noexcept;
struct CandidateOrder {
  [[nodiscard]] bool operator()(const MatchCandidate& a, const MatchCandidate& b) const noexcept {
    return compare_candidates(a, b) < 0;
  }
};

// Evidence origins: sourceId, fileId, no sheet before any sheet, sheet text, then row.
[[nodiscard]] std::strong_ordering compare_origins(const contracts::Ref& a, const contracts::Ref& b) noexcept;
struct OriginOrder {
  [[nodiscard]] bool operator()(const contracts::Ref& a, const contracts::Ref& b) const noexcept {
    return compare_origins(a, b) < 0;
  }
};

// Evidence reason codes, by the bytes of their spellings (the order the result's readers
// require): "documented-composition", "reference-match", "review-approved".
[[nodiscard]] std::strong_ordering compare_reason_codes(contracts::ReasonCode a, contracts::ReasonCode b) noexcept;
struct ReasonCodeOrder {
  [[nodiscard]] bool operator()(contracts::ReasonCode a, contracts::ReasonCode b) const noexcept {
    return compare_reason_codes(a, b) < 0;
  }
};

// The candidate sort of a run: stable, by CandidateOrder.
void sort_candidates(std::vector<MatchCandidate>& candidates);

}  // namespace ledgrove::engine
