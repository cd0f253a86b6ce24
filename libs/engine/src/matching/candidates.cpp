// Candidate generation: equal references, same-day compositions and same-day equal amounts,
// per stage, then the candidate sort, duplicate removal and conflict marking.

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "ledgrove/engine/matching/orderings.hpp"
#include "matching/passes.hpp"

namespace ledgrove::engine {

using contracts::Entry;
using contracts::EntryComponentKind;
using contracts::SourceRole;

MatchingResult<Cents> entry_net_cents(AllocationStage stage, const Entry& entry) {
  auto net = parse_member_cents(entry.cents);
  if (!net) return net;
  if (stage != AllocationStage::SalesSettlement || entry.role != SourceRole::Sales) return net;
  Cents sum = *net;
  // Fees are what the acquirer kept; a reversal is not part of what it settles.
  for (const auto& component : entry.components) {
    if (component.kind != EntryComponentKind::Fee) continue;
    auto fee = parse_member_cents(component.cents);
    if (!fee) return fee;
    auto next = checked_add(sum, *fee);
    if (!next) return next;
    sum = *next;
  }
  return sum;
}

bool excluded_from_stage(AllocationStage stage, const Entry& entry) noexcept {
  if (stage != AllocationStage::SalesSettlement || entry.role != SourceRole::Sales) return false;
  return std::any_of(entry.components.begin(), entry.components.end(),
                     [](const auto& c) { return c.kind == EntryComponentKind::Reversal; });
}

MatchingStatus push_candidate(CandidateList& list, MatchCandidate candidate, const MatchingLimits& limits) {
  const std::uint64_t count = candidate.members.size();
  if (list.candidates.size() >= limits.max_candidates) return std::unexpected(MatchingError::LimitExceeded);
  if (list.member_total > limits.max_candidate_members ||
      count > limits.max_candidate_members - list.member_total) {
    return std::unexpected(MatchingError::LimitExceeded);
  }
  list.member_total += count;
  list.candidates.push_back(std::move(candidate));
  return {};
}

namespace {

MatchingStatus count_step(std::uint64_t& steps_used, const MatchingLimits& limits) {
  if (steps_used >= limits.max_bucket_pairs) return std::unexpected(MatchingError::LimitExceeded);
  ++steps_used;
  return {};
}

struct CompositionSearch {
  std::span<const Cents> items;
  Cents target;
  const MatchingLimits& limits;
  const CancelToken& token;
  std::uint64_t& steps_used;
  std::vector<std::size_t> chosen;
  std::vector<std::vector<std::size_t>> found;

  MatchingStatus visit(std::size_t next, Cents sum) {
    if (sum == target) {
      LEDGROVE_TRY(poll_matching_token(token));
      LEDGROVE_TRY(count_step(steps_used, limits));
      if (chosen.size() >= 2) found.push_back(chosen);
      return {};
    }
    if (sum > target) {
      LEDGROVE_TRY(poll_matching_token(token));
      LEDGROVE_TRY(count_step(steps_used, limits));
      return {};
    }
    for (std::size_t index = next;; ++index) {
      LEDGROVE_TRY(poll_matching_token(token));
      LEDGROVE_TRY(count_step(steps_used, limits));
      if (index >= items.size()) return {};
      if (items[index] <= 0) continue;
      LEDGROVE_TRY_ASSIGN(auto deeper, checked_add(sum, items[index]));
      chosen.push_back(index);
      LEDGROVE_TRY(visit(index + 1, deeper));
      chosen.pop_back();
    }
  }
};

}  // namespace

MatchingResult<std::vector<std::vector<std::size_t>>> search_compositions(std::span<const Cents> items,
                                                                          Cents target,
                                                                          const MatchingLimits& limits,
                                                                          const CancelToken& token,
                                                                          std::uint64_t& steps_used) {
  CompositionSearch search{items, target, limits, token, steps_used, {}, {}};
  LEDGROVE_TRY(search.visit(0, 0));
  return std::move(search.found);
}

namespace {

struct StagePair {
  AllocationStage stage;
  SourceRole left;
  SourceRole right;
};

constexpr std::array<StagePair, 3> kStagePairs{{
    {AllocationStage::ErpBank, SourceRole::Erp, SourceRole::Bank},
    {AllocationStage::SalesSettlement, SourceRole::Sales, SourceRole::Settlement},
    {AllocationStage::SettlementBank, SourceRole::Settlement, SourceRole::Bank},
}};

// A bucket's key as views into the entry it was taken from.
struct BucketKeyView {
  std::string_view root;
  std::string_view account_id;
  std::string_view value;
};

// Positions in the entry index; a bucket keeps them ascending, which is ascending id.
using Bucket = std::span<const std::uint32_t>;

// One side's buckets in a map keyed by copies of the key texts: the plain way, kept as the
// reference the sorted buckets are proved against.
class MapBuckets {
 public:
  void add(const BucketKeyView& key, std::uint32_t /*group*/, std::uint32_t /*value_rank*/, std::uint32_t position) {
    buckets_[BucketKey{std::string(key.root), std::string(key.account_id), std::string(key.value)}].push_back(position);
  }
  void finish() {}

  // Calls `meet` with each bucket of this side, in key order, whose key `other` holds too;
  // polls the token once per bucket of this side.
  template <class Meet>
  MatchingStatus for_each_meeting(const MapBuckets& other, const CancelToken& token, Meet meet) const {
    for (const auto& [key, bucket] : buckets_) {
      LEDGROVE_TRY(poll_matching_token(token));
      auto found = other.buckets_.find(key);
      if (found == other.buckets_.end()) continue;
      LEDGROVE_TRY(meet(Bucket(bucket), Bucket(found->second)));
    }
    return {};
  }

 private:
  std::map<BucketKey, std::vector<std::uint32_t>, BucketKeyOrder> buckets_;
};

// Unsigned byte order of two texts, the order of compare_text, inlined for the bucket sort.
inline int compare_bytes(std::string_view a, std::string_view b) noexcept {
  const std::size_t common = std::min(a.size(), b.size());
  if (common != 0) {
    if (const int c = std::memcmp(a.data(), b.data(), common); c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// A value compared as text, not by a rank.
constexpr std::uint32_t kTextValue = UINT32_MAX;

// The same buckets as one vector sorted by key and walked beside the other side's: no key is
// copied and no node is allocated per bucket. A key's root and account are one number, the
// rank of the pair among the run's distinct (root, account) pairs; a date is its rank among the
// run's distinct dates, so that only a reference is compared as text. Positions break ties,
// which keeps them ascending within a key.
class SortedBuckets {
 public:
  void add(const BucketKeyView& key, std::uint32_t group, std::uint32_t value_rank, std::uint32_t position) {
    keyed_.push_back(Keyed{group, value_rank, position, key.value});
  }

  void finish() {
    std::sort(keyed_.begin(), keyed_.end(), [](const Keyed& a, const Keyed& b) {
      if (const int c = compare_keys(a, b); c != 0) return c < 0;
      return a.position < b.position;
    });
    positions_.reserve(keyed_.size());
    for (std::size_t at = 0; at < keyed_.size(); ++at) {
      if (at == 0 || compare_keys(keyed_[at - 1], keyed_[at]) != 0) starts_.push_back(at);
      positions_.push_back(keyed_[at].position);
    }
    starts_.push_back(keyed_.size());
  }

  template <class Meet>
  MatchingStatus for_each_meeting(const SortedBuckets& other, const CancelToken& token, Meet meet) const {
    std::size_t theirs = 0;
    const std::size_t their_count = other.bucket_count();
    for (std::size_t mine = 0; mine < bucket_count(); ++mine) {
      LEDGROVE_TRY(poll_matching_token(token));
      const Keyed& key = key_of(mine);
      int order = -1;
      while (theirs < their_count && (order = compare_keys(other.key_of(theirs), key)) < 0) ++theirs;
      if (theirs == their_count || order != 0) continue;
      LEDGROVE_TRY(meet(bucket(mine), other.bucket(theirs)));
    }
    return {};
  }

 private:
  struct Keyed {
    std::uint32_t group;
    std::uint32_t value_rank;  // kTextValue when the value compares as text
    std::uint32_t position;
    std::string_view value;
  };

  // One side's keys are all ranked or all texts, and so are the other side's it is walked beside.
  static int compare_keys(const Keyed& a, const Keyed& b) noexcept {
    if (a.group != b.group) return a.group < b.group ? -1 : 1;
    if (a.value_rank != b.value_rank) return a.value_rank < b.value_rank ? -1 : 1;
    if (a.value_rank != kTextValue) return 0;
    return compare_bytes(a.value, b.value);
  }

  std::size_t bucket_count() const noexcept { return starts_.empty() ? 0 : starts_.size() - 1; }
  const Keyed& key_of(std::size_t bucket) const noexcept { return keyed_[starts_[bucket]]; }
  Bucket bucket(std::size_t at) const noexcept {
    return Bucket(positions_.data() + starts_[at], starts_[at + 1] - starts_[at]);
  }

  std::vector<Keyed> keyed_;
  std::vector<std::uint32_t> positions_;
  std::vector<std::size_t> starts_;  // where each bucket begins in positions_, then the end
};

template <class Buckets>
class Generation {
 public:
  Generation(const EntryIndex& index, const MatchingLimits& limits, const CancelToken& token)
      : limits_(limits), token_(token) {
    entries_.reserve(index.size());
    for (const auto& [id, entry] : index) entries_.push_back(&entry);
    for (auto& nets : nets_) nets.assign(entries_.size(), std::nullopt);
    rank_groups();
    if constexpr (!kPlain) index_positions();
  }

  MatchingResult<std::vector<MatchCandidate>> run() {
    if (!limits_.automatic_matches && !limits_.review_suggestions) return std::vector<MatchCandidate>{};
    for (const StagePair& pair : kStagePairs) {
      LEDGROVE_TRY(reference_pass(pair));
      LEDGROVE_TRY(composition_pass(pair));
    }
    if (limits_.same_day_rules) {
      LEDGROVE_TRY(collect_exact_positions());
      for (const StagePair& pair : kStagePairs) LEDGROVE_TRY(same_day_pass(pair));
    }
    std::vector<MatchCandidate> candidates = std::move(list_.candidates);
    sort_candidates(candidates);
    // Equal member lists are one proposal found twice; the first of each run stays.
    auto last = std::unique(candidates.begin(), candidates.end(),
                            [](const MatchCandidate& a, const MatchCandidate& b) { return a.members == b.members; });
    candidates.erase(last, candidates.end());
    LEDGROVE_TRY(mark_conflicts(candidates));

    std::vector<MatchCandidate> kept;
    kept.reserve(candidates.size());
    for (auto& candidate : candidates) {
      if (candidate.exact ? limits_.automatic_matches : limits_.review_suggestions) {
        kept.push_back(std::move(candidate));
      }
    }
    if (kept.size() > limits_.max_candidates) return std::unexpected(MatchingError::LimitExceeded);
    return kept;
  }

 private:
  const Entry& entry(std::uint32_t position) const { return *entries_[position]; }

  // Each entry's rank of its (root, account) among the distinct pairs, and of its date among
  // the distinct dates, in their key order: the distinct ones are found by hash, then sorted.
  void rank_groups() {
    using Pair = std::pair<std::string_view, std::string_view>;
    struct PairHash {
      std::size_t operator()(const Pair& p) const noexcept {
        const std::size_t a = std::hash<std::string_view>{}(p.first);
        return a ^ (std::hash<std::string_view>{}(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
      }
    };
    std::unordered_map<Pair, std::uint32_t, PairHash> pair_ids;
    std::unordered_map<std::string_view, std::uint32_t> date_ids;
    std::vector<Pair> pairs;
    std::vector<std::string_view> dates;
    groups_.reserve(entries_.size());
    dates_.reserve(entries_.size());
    for (const Entry* e : entries_) {
      auto pair = pair_ids.try_emplace(Pair{e->root, e->account_id}, static_cast<std::uint32_t>(pairs.size()));
      if (pair.second) pairs.push_back(pair.first->first);
      groups_.push_back(pair.first->second);
      auto date = date_ids.try_emplace(e->date, static_cast<std::uint32_t>(dates.size()));
      if (date.second) dates.push_back(e->date);
      dates_.push_back(date.first->second);
    }
    // From first-seen numbers to ranks in key order.
    const auto ranks_of = [](std::size_t count, auto less) {
      std::vector<std::uint32_t> order(count);
      for (std::uint32_t at = 0; at < count; ++at) order[at] = at;
      std::sort(order.begin(), order.end(), less);
      std::vector<std::uint32_t> rank(count);
      for (std::uint32_t at = 0; at < count; ++at) rank[order[at]] = at;
      return rank;
    };
    const auto pair_rank = ranks_of(pairs.size(), [&pairs](std::uint32_t a, std::uint32_t b) {
      if (const int c = compare_bytes(pairs[a].first, pairs[b].first); c != 0) return c < 0;
      return compare_bytes(pairs[a].second, pairs[b].second) < 0;
    });
    const auto date_rank = ranks_of(dates.size(), [&dates](std::uint32_t a, std::uint32_t b) {
      return compare_bytes(dates[a], dates[b]) < 0;
    });
    for (auto& group : groups_) group = pair_rank[group];
    for (auto& date : dates_) date = date_rank[date];
  }

  MatchingResult<Cents> net(AllocationStage stage, std::uint32_t position) {
    // Nets are computed when a pass first needs them, so a failing one surfaces where it would
    // without the memo; once known, the passes ask for it many times.
    auto& slot = nets_[static_cast<std::size_t>(stage)][position];
    if (!slot) {
      auto computed = entry_net_cents(stage, entry(position));
      if (!computed) return computed;
      slot = *computed;
    }
    return *slot;
  }

  MatchingStatus check_bucket_sizes(std::size_t left, std::size_t right) const {
    if (left > limits_.max_bucket_side || right > limits_.max_bucket_side) {
      return std::unexpected(MatchingError::LimitExceeded);
    }
    // Both sides are at most the entry count, so the product fits 64 bits.
    if (static_cast<std::uint64_t>(left) * static_cast<std::uint64_t>(right) > limits_.max_bucket_pairs) {
      return std::unexpected(MatchingError::LimitExceeded);
    }
    return {};
  }

  static BucketKeyView reference_key(const Entry& e) { return BucketKeyView{e.root, e.account_id, *e.reference}; }
  static BucketKeyView day_key(const Entry& e) { return BucketKeyView{e.root, e.account_id, e.date}; }

  // Sorts the entries of the pair's two roles into buckets by `key_of`, in entry order, leaving
  // out those `keep` refuses; polls the token once per entry.
  template <class Keep, class KeyOf>
  MatchingStatus fill_buckets(const StagePair& pair, Keep keep, KeyOf key_of, bool by_day, Buckets& left,
                              Buckets& right) {
    for (std::uint32_t position = 0; position < entries_.size(); ++position) {
      LEDGROVE_TRY(poll_matching_token(token_));
      const Entry& e = entry(position);
      if (!keep(e)) continue;
      if (e.role == pair.left) {
        left.add(key_of(e), groups_[position], by_day ? dates_[position] : kTextValue, position);
      } else if (e.role == pair.right) {
        right.add(key_of(e), groups_[position], by_day ? dates_[position] : kTextValue, position);
      }
    }
    left.finish();
    right.finish();
    return {};
  }

  MatchingStatus reference_pass(const StagePair& pair) {
    Buckets left;
    Buckets right;
    // Excluded entries still count in the bucket sizes: a reversed sale keeps its reference.
    const auto referenced = [](const Entry& e) { return e.reference.has_value(); };
    LEDGROVE_TRY(fill_buckets(pair, referenced, reference_key, false, left, right));
    return left.for_each_meeting(right, token_, [&](Bucket left_bucket, Bucket right_bucket) -> MatchingStatus {
      LEDGROVE_TRY(check_bucket_sizes(left_bucket.size(), right_bucket.size()));
      // Only a one-to-one reference is trusted as a pair.
      if (left_bucket.size() != 1 || right_bucket.size() != 1) return {};
      const std::uint32_t l = left_bucket.front();
      const std::uint32_t r = right_bucket.front();
      if (excluded_from_stage(pair.stage, entry(l)) || excluded_from_stage(pair.stage, entry(r))) return {};
      LEDGROVE_TRY_ASSIGN(auto left_net, net(pair.stage, l));
      LEDGROVE_TRY_ASSIGN(auto right_net, net(pair.stage, r));
      if (left_net <= 0 || right_net <= 0) return {};
      const bool exact = left_net == right_net && (!limits_.same_day_rules || entry(l).date == entry(r).date);
      MatchCandidate candidate;
      candidate.members.push_back(
          CandidateMember{std::min(left_net, right_net), entry(l).id, entry(r).id, pair.stage});
      candidate.ids = {entry(l).id, entry(r).id};
      candidate.exact = exact;
      return push_candidate(list_, std::move(candidate), limits_);
    });
  }

  MatchingStatus composition_pass(const StagePair& pair) {
    Buckets left;
    Buckets right;
    // Only documented lines (with a reference) are composed; an unreferenced one is too weak.
    auto documented = [&pair](const Entry& e) { return e.reference && !excluded_from_stage(pair.stage, e); };
    LEDGROVE_TRY(fill_buckets(pair, documented, day_key, true, left, right));
    return left.for_each_meeting(right, token_, [&](Bucket left_bucket, Bucket right_bucket) -> MatchingStatus {
      LEDGROVE_TRY(check_bucket_sizes(left_bucket.size(), right_bucket.size()));

      std::vector<std::string> ids;
      ids.reserve(left_bucket.size() + right_bucket.size());
      for (std::uint32_t p : left_bucket) ids.push_back(entry(p).id);
      for (std::uint32_t p : right_bucket) ids.push_back(entry(p).id);
      std::sort(ids.begin(), ids.end(), TextOrder{});

      std::uint64_t steps_used = 0;
      std::optional<std::vector<Cents>> items;
      for (std::uint32_t r : right_bucket) {
        LEDGROVE_TRY(poll_matching_token(token_));
        LEDGROVE_TRY_ASSIGN(auto target, net(pair.stage, r));
        if (target <= 0) continue;
        if (!items) {
          items.emplace();
          items->reserve(left_bucket.size());
          for (std::uint32_t l : left_bucket) {
            LEDGROVE_TRY_ASSIGN(auto item, net(pair.stage, l));
            items->push_back(item);
          }
        }
        LEDGROVE_TRY_ASSIGN(auto compositions, search_compositions(*items, target, limits_, token_, steps_used));
        for (const auto& chosen : compositions) {
          MatchCandidate candidate;
          candidate.members.reserve(chosen.size());
          for (std::size_t item : chosen) {
            const std::uint32_t l = left_bucket[item];
            candidate.members.push_back(CandidateMember{(*items)[item], entry(l).id, entry(r).id, pair.stage});
          }
          candidate.ids = ids;
          candidate.exact = false;
          LEDGROVE_TRY(push_candidate(list_, std::move(candidate), limits_));
        }
      }
      return {};
    });
  }

  // The plain generation keeps every look-up as it was first written: map buckets, a binary
  // search per id and a map of the resources that conflict.
  static constexpr bool kPlain = std::is_same_v<Buckets, MapBuckets>;

  // Positions by id, when the entries lie in strictly ascending id order: then the binary search
  // finds exactly the ids present, and a hash look-up answers alike. An index keyed otherwise
  // keeps the search.
  void index_positions() {
    for (std::size_t at = 1; at < entries_.size(); ++at) {
      if (compare_bytes(entries_[at - 1]->id, entries_[at]->id) >= 0) return;
    }
    by_id_.reserve(entries_.size());
    for (std::uint32_t at = 0; at < entries_.size(); ++at) by_id_.emplace(entries_[at]->id, at);
    ids_hashed_ = true;
  }

  MatchingResult<std::uint32_t> position_of(std::string_view id) const {
    if (ids_hashed_) {
      auto found = by_id_.find(id);
      if (found == by_id_.end()) return std::unexpected(MatchingError::InvalidInput);
      return found->second;
    }
    auto found = std::lower_bound(entries_.begin(), entries_.end(), id,
                                  [](const Entry* e, std::string_view key) { return compare_text(e->id, key) < 0; });
    if (found == entries_.end() || (*found)->id != id) return std::unexpected(MatchingError::InvalidInput);
    return static_cast<std::uint32_t>(found - entries_.begin());
  }

  MatchingStatus collect_exact_positions() {
    exact_positions_.assign(entries_.size(), false);
    for (const auto& candidate : list_.candidates) {
      if (!candidate.exact) continue;
      for (const auto& member : candidate.members) {
        LEDGROVE_TRY_ASSIGN(auto left, position_of(member.left_id));
        LEDGROVE_TRY_ASSIGN(auto right, position_of(member.right_id));
        exact_positions_[left] = true;
        exact_positions_[right] = true;
      }
    }
    return {};
  }

  MatchingStatus same_day_pass(const StagePair& pair) {
    Buckets left;
    Buckets right;
    auto included = [&pair](const Entry& e) { return !excluded_from_stage(pair.stage, e); };
    LEDGROVE_TRY(fill_buckets(pair, included, day_key, true, left, right));
    return left.for_each_meeting(right, token_, [&](Bucket left_bucket, Bucket right_bucket) -> MatchingStatus {
      for (std::uint32_t l : left_bucket) {
        LEDGROVE_TRY(poll_matching_token(token_));
        for (std::uint32_t r : right_bucket) {
          // Two referenced lines were already judged by their references.
          if (entry(l).reference && entry(r).reference) continue;
          if (exact_positions_[l] || exact_positions_[r]) continue;
          LEDGROVE_TRY_ASSIGN(auto left_net, net(pair.stage, l));
          LEDGROVE_TRY_ASSIGN(auto right_net, net(pair.stage, r));
          if (left_net != right_net || left_net <= 0) continue;
          MatchCandidate candidate;
          candidate.members.push_back(CandidateMember{left_net, entry(l).id, entry(r).id, pair.stage});
          candidate.ids = {entry(l).id, entry(r).id};
          candidate.exact = false;
          LEDGROVE_TRY(push_candidate(list_, std::move(candidate), limits_));
        }
      }
      return {};
    });
  }

  MatchingStatus mark_conflicts(std::vector<MatchCandidate>& candidates) {
    if constexpr (kPlain) {
      return mark_conflicts_in_map(candidates);
    } else {
      return mark_conflicts_sorted(candidates);
    }
  }

  // The resource a member's entry is in its stage: the entry's position stands for its id, one
  // for one, as position_of finds only the entry under that very id.
  MatchingResult<std::pair<ResourceGroup, std::uint32_t>> resource_of(const CandidateMember& member,
                                                                      const std::string& id) const {
    LEDGROVE_TRY_ASSIGN(auto position, position_of(id));
    const ResourceGroup group =
        entry(position).role == SourceRole::Bank ? ResourceGroup::BankGlobal : stage_group(member.stage);
    return std::pair{group, position};
  }

  // The same marking with every (resource, candidate) in one sorted vector: each run of one
  // resource is one key of the map, polled once, in the map's order when the ids are in order.
  MatchingStatus mark_conflicts_sorted(std::vector<MatchCandidate>& candidates) {
    struct Held {
      ResourceGroup group;
      std::uint32_t position;
      std::size_t at;
    };
    const auto same_resource = [](const Held& a, const Held& b) {
      return a.group == b.group && a.position == b.position;
    };
    std::vector<Held> held;
    std::vector<Held> resources;
    for (std::size_t at = 0; at < candidates.size(); ++at) {
      LEDGROVE_TRY(poll_matching_token(token_));
      resources.clear();
      for (const auto& member : candidates[at].members) {
        for (const std::string* id : {&member.left_id, &member.right_id}) {
          LEDGROVE_TRY_ASSIGN(auto resource, resource_of(member, *id));
          resources.push_back(Held{resource.first, resource.second, at});
        }
      }
      // A candidate that names one resource twice does not compete with itself.
      std::sort(resources.begin(), resources.end(), [](const Held& a, const Held& b) {
        return a.group != b.group ? compare_resource_group(a.group, b.group) < 0 : a.position < b.position;
      });
      resources.erase(std::unique(resources.begin(), resources.end(), same_resource), resources.end());
      held.insert(held.end(), resources.begin(), resources.end());
    }
    std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) {
      if (a.group != b.group) return compare_resource_group(a.group, b.group) < 0;
      if (a.position != b.position) return a.position < b.position;
      return a.at < b.at;
    });
    for (std::size_t first = 0; first < held.size();) {
      LEDGROVE_TRY(poll_matching_token(token_));
      std::size_t end = first + 1;
      while (end < held.size() && same_resource(held[first], held[end])) ++end;
      if (end - first >= 2) {
        for (std::size_t k = first; k < end; ++k) candidates[held[k].at].exact = false;
      }
      first = end;
    }
    return {};
  }

  MatchingStatus mark_conflicts_in_map(std::vector<MatchCandidate>& candidates) {
    std::map<ResourceKey, std::vector<std::size_t>, ResourceKeyOrder> noted;
    for (std::size_t at = 0; at < candidates.size(); ++at) {
      LEDGROVE_TRY(poll_matching_token(token_));
      std::vector<ResourceKey> resources;
      for (const auto& member : candidates[at].members) {
        for (const std::string* id : {&member.left_id, &member.right_id}) {
          LEDGROVE_TRY_ASSIGN(auto position, position_of(*id));
          const ResourceGroup group =
              entry(position).role == SourceRole::Bank ? ResourceGroup::BankGlobal : stage_group(member.stage);
          resources.push_back(ResourceKey{group, *id});
        }
      }
      // A candidate that names one resource twice does not compete with itself.
      std::sort(resources.begin(), resources.end(), ResourceKeyOrder{});
      resources.erase(std::unique(resources.begin(), resources.end()), resources.end());
      for (auto& resource : resources) noted[std::move(resource)].push_back(at);
    }
    for (const auto& [resource, holders] : noted) {
      LEDGROVE_TRY(poll_matching_token(token_));
      if (holders.size() < 2) continue;
      for (std::size_t at : holders) candidates[at].exact = false;
    }
    return {};
  }

  const MatchingLimits& limits_;
  const CancelToken& token_;
  std::vector<const Entry*> entries_;
  std::vector<std::uint32_t> groups_;  // by position: the rank of the entry's (root, account)
  std::vector<std::uint32_t> dates_;   // by position: the rank of the entry's date
  std::array<std::vector<std::optional<Cents>>, 3> nets_;
  std::vector<bool> exact_positions_;
  std::unordered_map<std::string_view, std::uint32_t> by_id_;
  bool ids_hashed_ = false;
  CandidateList list_;
};

}  // namespace

MatchingResult<std::vector<MatchCandidate>> generate_candidates(const EntryIndex& entries,
                                                                const MatchingLimits& limits,
                                                                const CancelToken& token) {
  Generation<SortedBuckets> generation(entries, limits, token);
  return generation.run();
}

MatchingResult<std::vector<MatchCandidate>> generate_candidates_plain(const EntryIndex& entries,
                                                                      const MatchingLimits& limits,
                                                                      const CancelToken& token) {
  Generation<MapBuckets> generation(entries, limits, token);
  return generation.run();
}

}  // namespace ledgrove::engine
