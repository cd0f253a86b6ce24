// The one whole-snapshot check, and the comparisons the commit uses to tell a continuation of
// a stored run from a different run.
//
// Every membership and uniqueness rule searches ordered sets built once, so the check grows
// with n log n of the snapshot: a result may hold a million allocations.

#include <algorithm>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/contracts/shapes.hpp"
#include "ledgrove/vault/identifiers.hpp"
#include "ledgrove/worker/protocol/commitment.hpp"
#include "store/bodies.hpp"

namespace ledgrove::vault {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

VaultError invalid() noexcept { return VaultError(VaultErrorCode::InvalidSnapshot); }

[[nodiscard]] bool is_lower_hex_sha256(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

[[nodiscard]] bool holds_version_text(std::string_view text) noexcept {
  return !text.empty() && text.size() <= kMaxVersionTextBytes;
}

[[nodiscard]] bool origin_known(const std::set<Pair>& pairs, const contracts::Ref& origin) {
  return pairs.contains(Pair(origin.source_id, origin.file_id));
}

}  // namespace

namespace {

// What the later checks need of the manifest and the entries. The views point into `manifest`
// and into the snapshot's entries, so a ContentFacts is filled in place and never moved.
struct ContentFacts {
  std::optional<contracts::RunManifest> manifest;  // as the contract reads it back
  std::set<Pair> input_pairs;
  std::set<std::string_view> entry_ids;
};

// The manifest, the sources and the entries.
[[nodiscard]] VaultStatus check_content_head(const RunSnapshot& snapshot, ContentFacts& facts) {
  // Manifest: re-read through the contract so that nothing the contract refuses is stored.
  auto read = contracts::parse_run_manifest(contracts::manifest_to_json_value(snapshot.manifest));
  if (!read || read->run_id.empty()) return std::unexpected(invalid());
  facts.manifest.emplace(std::move(*read));
  const auto& manifest = facts.manifest;

  std::vector<Pair> digest_pairs;
  std::vector<std::string_view> digest_source_list;
  digest_pairs.reserve(manifest->input_digests.size());
  for (const auto& digest : manifest->input_digests) {
    digest_pairs.emplace_back(digest.source_id, digest.file_id);
    digest_source_list.push_back(digest.source_id);
  }
  std::sort(digest_pairs.begin(), digest_pairs.end());
  std::sort(digest_source_list.begin(), digest_source_list.end());
  facts.input_pairs = std::set<Pair>(digest_pairs.begin(), digest_pairs.end());
  const std::set<std::string_view> input_sources(digest_source_list.begin(), digest_source_list.end());
  const auto& input_pairs = facts.input_pairs;

  // Sources: exactly one record per input source id.
  std::map<std::string_view, const SnapshotSource*, std::less<>> sources;
  for (const auto& source : snapshot.sources) {
    if (!is_valid_store_id(source.source_id) || source.root != manifest->root || source.currency != "BRL" ||
        !holds_version_text(source.layout_mapping_version) || !input_sources.contains(source.source_id) ||
        !sources.emplace(source.source_id, &source).second) {
      return std::unexpected(invalid());
    }
  }
  if (sources.size() != input_sources.size()) return std::unexpected(invalid());

  // Entries.
  auto& entry_ids = facts.entry_ids;
  for (const auto& entry : snapshot.entries) {
    // The window check holds the entry to the rules of its JSON form first, read on the record.
    if (!contracts::check_entry_in_window(entry, *manifest)) return std::unexpected(invalid());
    auto source = sources.find(entry.origin.source_id);
    if (source == sources.end()) return std::unexpected(invalid());
    const SnapshotSource& described = *source->second;
    if (entry.root != manifest->root || entry.role != described.role || entry.root != described.root ||
        entry.establishment != described.establishment || entry.account_id != described.account_id ||
        !origin_known(input_pairs, entry.origin)) {
      return std::unexpected(invalid());
    }
    for (const auto& component : entry.components) {
      if (!origin_known(input_pairs, component.origin)) return std::unexpected(invalid());
    }
    if (!entry_ids.insert(entry.id).second) return std::unexpected(invalid());
  }

  return {};
}

[[nodiscard]] VaultStatus check_history_to_outbox(const RunSnapshot& snapshot);

}  // namespace

bool result_names_entries_plain(const contracts::ReconciliationResult& result,
                                const std::set<std::string_view>& entry_ids) {
  std::set<std::string_view> pending;
  for (const auto& id : result.pending_ids) {
    if (!entry_ids.contains(id) || !pending.insert(id).second) return false;
  }
  if (result.residuals.size() != entry_ids.size()) return false;
  for (const auto& [id, cents] : result.residuals) {
    if (!entry_ids.contains(id)) return false;
  }
  return true;
}

bool result_names_entries(const contracts::ReconciliationResult& result, const std::set<std::string_view>& entry_ids) {
  // As many residuals as entries, each naming one: both sorted sets of distinct ids, so the same
  // ids one for one.
  if (result.residuals.size() != entry_ids.size()) return false;
  auto entry = entry_ids.begin();
  for (const auto& [id, cents] : result.residuals) {
    if (std::string_view(id) != *entry) return false;
    ++entry;
  }
  // Pending ids strictly ascending are distinct and are walked beside the entry ids; others are
  // looked up one by one.
  const auto& pending = result.pending_ids;
  for (std::size_t at = 1; at < pending.size(); ++at) {
    if (!(std::string_view(pending[at - 1]) < std::string_view(pending[at]))) {
      return result_names_entries_plain(result, entry_ids);
    }
  }
  entry = entry_ids.begin();
  for (const auto& id : pending) {
    while (entry != entry_ids.end() && *entry < std::string_view(id)) ++entry;
    if (entry == entry_ids.end() || *entry != std::string_view(id)) return false;
  }
  return true;
}

bool result_meets_contract(const contracts::ReconciliationResult& result) {
  return worker::check_result_fields(result).has_value();
}

bool result_meets_contract_through_json(const contracts::ReconciliationResult& result) {
  return contracts::parse_reconciliation_result(contracts::result_to_json_value(result)).has_value();
}

namespace {

// The result, the financial history, the checkpoint and the outbox.
[[nodiscard]] VaultStatus check_revision_parts(const RunSnapshot& snapshot, const ContentFacts& facts) {
  const auto& manifest = facts.manifest;
  const auto& input_pairs = facts.input_pairs;
  const auto& entry_ids = facts.entry_ids;
  // Result.
  if (snapshot.result) {
    const auto& result = *snapshot.result;
    if (!result_meets_contract(result)) return std::unexpected(invalid());
    if (result.run_id != manifest->run_id) return std::unexpected(invalid());
    if (result.revision != snapshot.financial_history.size()) return std::unexpected(invalid());
    std::set<std::string> allocation_texts;
    for (const auto& allocation : result.allocations) {
      if (!entry_ids.contains(allocation.left_id) || !entry_ids.contains(allocation.right_id)) {
        return std::unexpected(invalid());
      }
      for (const auto& origin : allocation.evidence.origins) {
        if (!origin_known(input_pairs, origin)) return std::unexpected(invalid());
      }
      auto text = render_allocation_text(allocation);
      if (!text || !allocation_texts.insert(std::move(*text)).second) return std::unexpected(invalid());
    }
    if (!result_names_entries(result, entry_ids)) return std::unexpected(invalid());
  }

  return check_history_to_outbox(snapshot);
}

// The financial history, the checkpoint and the outbox.
[[nodiscard]] VaultStatus check_history_to_outbox(const RunSnapshot& snapshot) {
  // Financial history.
  const auto& history = snapshot.financial_history;
  if (history.size() > kMaxFinancialHistoryEvents) return std::unexpected(VaultErrorCode::FinancialHistoryLimit);
  std::size_t text_bytes = 0;
  for (std::size_t k = 0; k < history.size(); ++k) {
    const auto& event = history[k];
    if (event.financial_revision != k + 1 || event.ordinal != k || event.suggestion_id.empty() ||
        event.suggestion_id.size() - 1 > kMaxSuggestionIdBytesLessOne || !is_valid_store_id(event.actor_id)) {
      return std::unexpected(invalid());
    }
    text_bytes += event.suggestion_id.size() + event.actor_id.size();
    if (text_bytes > kMaxFinancialHistoryTextBytes) return std::unexpected(VaultErrorCode::FinancialHistoryLimit);
  }
  if (!snapshot.result && !history.empty()) return std::unexpected(invalid());

  // Checkpoint.
  if (snapshot.checkpoint && !is_valid_store_id(snapshot.checkpoint->label)) return std::unexpected(invalid());

  // Outbox: unique ids, strictly rising sequences.
  std::set<std::string_view> outbox_ids;
  for (std::size_t i = 0; i < snapshot.outbox.size(); ++i) {
    const auto& event = snapshot.outbox[i];
    if (!is_valid_store_id(event.event_id) || !is_valid_store_id(event.kind) ||
        !outbox_ids.insert(event.event_id).second ||
        (i > 0 && event.sequence <= snapshot.outbox[i - 1].sequence)) {
      return std::unexpected(invalid());
    }
  }

  return {};
}

// The mappings and the managed inputs.
[[nodiscard]] VaultStatus check_content_tail(const RunSnapshot& snapshot, const ContentFacts& facts) {
  const auto& manifest = facts.manifest;
  const auto& input_pairs = facts.input_pairs;
  // Mappings.
  std::set<std::string_view> mapping_ids;
  for (const auto& mapping : snapshot.mappings) {
    if (!is_valid_store_id(mapping.mapping_id) || !holds_version_text(mapping.version) ||
        !mapping_ids.insert(mapping.mapping_id).second) {
      return std::unexpected(invalid());
    }
  }

  // Managed inputs: each names an input digest, once, with that digest's hash.
  std::set<Pair> managed;
  for (const auto& input : snapshot.managed_inputs) {
    const Pair key(input.source_id, input.file_id);
    if (!input_pairs.contains(key) || !is_valid_relative_name(input.relative_name) ||
        !is_lower_hex_sha256(input.sha256)) {
      return std::unexpected(invalid());
    }
    const auto digest = std::find_if(manifest->input_digests.begin(), manifest->input_digests.end(),
                                     [&](const contracts::InputDigest& d) {
                                       return d.source_id == input.source_id && d.file_id == input.file_id;
                                     });
    if (digest == manifest->input_digests.end() || digest->sha256 != input.sha256) return std::unexpected(invalid());
    if (!managed.insert(key).second) return std::unexpected(invalid());
  }
  return {};
}

}  // namespace

VaultStatus validate_run_snapshot(const RunSnapshot& snapshot) {
  ContentFacts facts;
  LEDGROVE_TRY(check_content_head(snapshot, facts));
  LEDGROVE_TRY(check_revision_parts(snapshot, facts));
  return check_content_tail(snapshot, facts);
}

VaultStatus validate_revision_parts(const RunSnapshot& stored) {
  // The content passed its checks as the other snapshot's, so only what they name is gathered.
  ContentFacts facts;
  auto read = contracts::parse_run_manifest(contracts::manifest_to_json_value(stored.manifest));
  if (!read) return std::unexpected(invalid());
  facts.manifest.emplace(std::move(*read));
  for (const auto& digest : facts.manifest->input_digests) facts.input_pairs.emplace(digest.source_id, digest.file_id);
  // A stored run's entries lie in id order, so each id goes in at the end.
  for (const auto& entry : stored.entries) facts.entry_ids.insert(facts.entry_ids.end(), entry.id);
  return check_revision_parts(stored, facts);
}

namespace {

// The contract's bound on a result's allocations (its JSON reader refuses more).
constexpr std::size_t kMaxResultAllocations = 1'000'000;
// At most this many allocations new to `next` are held against the kept ones one by one; a
// result that changes more is checked whole.
constexpr std::size_t kMaxStepAllocations = 64;

[[nodiscard]] bool same_content_in_order(const RunSnapshot& a, const RunSnapshot& b) {
  return a.manifest == b.manifest && a.sources == b.sources && a.entries == b.entries && a.mappings == b.mappings &&
         a.managed_inputs == b.managed_inputs;
}

// Rules 5 to 10 for a result `n` that follows `p`, which passed them with the same entries. The
// contract's check of a result holds element by element (the run id, each allocation, each
// pending id, each residual, the revision) within bounds on the counts, so what `n` keeps of `p`
// passes again and only its new elements are checked, gathered in one small result. The entry
// ids are `p`'s residual keys (rule 10 held for `p`). Answers nothing when the step is too large
// to be worth checking apart.
[[nodiscard]] std::optional<bool> result_step_passes(const contracts::RunManifest& manifest,
                                                     const contracts::ReconciliationResult& p,
                                                     const contracts::ReconciliationResult& n,
                                                     std::size_t history_size) {
  const auto is_entry = [&](std::string_view id) { return p.residuals.find(id) != p.residuals.end(); };
  if (n.run_id != p.run_id || n.allocations.size() > kMaxResultAllocations) return std::nullopt;

  // Allocations: what lies between the longest common prefix and suffix is new.
  const std::size_t shorter = std::min(p.allocations.size(), n.allocations.size());
  std::size_t prefix = 0;
  while (prefix < shorter && p.allocations[prefix] == n.allocations[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < shorter - prefix &&
         p.allocations[p.allocations.size() - 1 - suffix] == n.allocations[n.allocations.size() - 1 - suffix]) {
    ++suffix;
  }
  const std::size_t fresh_end = n.allocations.size() - suffix;
  if (fresh_end - prefix > kMaxStepAllocations) return std::nullopt;

  contracts::ReconciliationResult delta;
  delta.run_id = n.run_id;
  delta.revision = n.revision;
  for (std::size_t i = prefix; i < fresh_end; ++i) delta.allocations.push_back(n.allocations[i]);

  // Residuals: the same keys as `p`'s; values that changed are checked again.
  if (n.residuals.size() != p.residuals.size()) return false;
  for (auto a = p.residuals.begin(), b = n.residuals.begin(); b != n.residuals.end(); ++a, ++b) {
    if (a->first != b->first) return false;
    if (a->second != b->second) delta.residuals.emplace(b->first, b->second);
  }
  if (!contracts::parse_reconciliation_result(contracts::result_to_json_value(delta))) return false;

  if (n.run_id != manifest.run_id || n.revision != history_size) return false;
  std::set<Pair> input_pairs;
  for (const auto& digest : manifest.input_digests) input_pairs.emplace(digest.source_id, digest.file_id);
  for (const auto& allocation : delta.allocations) {
    if (!is_entry(allocation.left_id) || !is_entry(allocation.right_id)) return false;
    for (const auto& origin : allocation.evidence.origins) {
      if (!origin_known(input_pairs, origin)) return false;
    }
  }
  // Texts unique: the kept allocations were unique in `p`. A new one that passed the contract
  // check renders to the same text as another allocation exactly when the two are equal.
  for (std::size_t i = prefix; i < fresh_end; ++i) {
    for (std::size_t j = 0; j < n.allocations.size(); ++j) {
      if (j != i && n.allocations[j] == n.allocations[i]) return false;
    }
  }

  // Pending ids: entry ids (which passed the same identifier rule), none repeated.
  bool ascending = true;
  for (std::size_t i = 0; i < n.pending_ids.size(); ++i) {
    if (!is_entry(n.pending_ids[i])) return false;
    if (i > 0 && !(n.pending_ids[i - 1] < n.pending_ids[i])) ascending = false;
  }
  if (!ascending) {
    std::set<std::string_view> seen;
    for (const auto& id : n.pending_ids) {
      if (!seen.insert(id).second) return false;
    }
  }
  return true;
}

}  // namespace

VaultStatus validate_next_of(const RunSnapshot& previous, const RunSnapshot& next) {
  if (!previous.result || !next.result || !same_content_in_order(previous, next)) {
    return validate_run_snapshot(next);
  }
  // The content is `previous`'s, which passed; its rules answer the same for `next`.
  const auto passes =
      result_step_passes(previous.manifest, *previous.result, *next.result, next.financial_history.size());
  if (!passes) return validate_run_snapshot(next);
  if (!*passes) return std::unexpected(invalid());
  return check_history_to_outbox(next);
}

namespace {

template <class T, class Key>
[[nodiscard]] bool same_collection(const std::vector<T>& a, const std::vector<T>& b, Key key) {
  if (a.size() != b.size()) return false;
  std::vector<const T*> left;
  std::vector<const T*> right;
  for (const auto& value : a) left.push_back(&value);
  for (const auto& value : b) right.push_back(&value);
  const auto by_key = [&](const T* x, const T* y) { return key(*x) < key(*y); };
  std::sort(left.begin(), left.end(), by_key);
  std::sort(right.begin(), right.end(), by_key);
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (!(*left[i] == *right[i])) return false;
  }
  return true;
}

// Everything of the content but the manifest and the entries.
[[nodiscard]] bool same_small_collections(const RunSnapshot& stored, const RunSnapshot& next) {
  const auto source_key = [](const SnapshotSource& s) {
    return std::tie(s.source_id, s.role, s.root, s.establishment, s.account_id, s.currency, s.layout_mapping_version);
  };
  const auto mapping_key = [](const MappingVersion& m) { return std::tie(m.mapping_id, m.version); };
  const auto input_key = [](const ManagedInput& m) {
    return std::tie(m.source_id, m.file_id, m.relative_name, m.sha256);
  };
  return same_collection(stored.sources, next.sources, source_key) &&
         same_collection(stored.mappings, next.mappings, mapping_key) &&
         same_collection(stored.managed_inputs, next.managed_inputs, input_key);
}

}  // namespace

bool same_run_content(const RunSnapshot& stored, const RunSnapshot& next) {
  if (!(stored.manifest == next.manifest)) return false;
  // Entries sort by id, then by their full compact text, so that duplicates of one id still
  // compare deterministically.
  const auto entry_key = [](const contracts::Entry& e) {
    std::string text;
    contracts::write_entry_json(e, text);
    return std::make_pair(e.id, std::move(text));
  };
  return same_collection(stored.entries, next.entries, entry_key) && same_small_collections(stored, next);
}

bool same_run_content_of_checked(const RunSnapshot& stored, const RunSnapshot& next) {
  // With unique entry ids the sorted comparison pairs each entry with the one of its id, so
  // entries that are equal position by position are the same collection: no text is rendered.
  // Anything else takes the general comparison.
  if (stored.manifest == next.manifest && stored.entries.size() == next.entries.size() &&
      std::equal(stored.entries.begin(), stored.entries.end(), next.entries.begin())) {
    return same_small_collections(stored, next);
  }
  return same_run_content(stored, next);
}

bool result_equals(const contracts::ReconciliationResult& a, const contracts::ReconciliationResult& b) {
  return a.revision == b.revision && a.run_id == b.run_id && a.allocations == b.allocations &&
         a.pending_ids == b.pending_ids && a.residuals == b.residuals;
}

bool snapshot_equals(const RunSnapshot& stored, const RunSnapshot& next) {
  if (!same_run_content(stored, next) || stored.state != next.state) return false;
  if (stored.result.has_value() != next.result.has_value()) return false;
  if (stored.result && !result_equals(*stored.result, *next.result)) return false;
  return stored.store_version == next.store_version && stored.financial_history == next.financial_history &&
         stored.checkpoint == next.checkpoint && stored.outbox == next.outbox;
}

}  // namespace ledgrove::vault
