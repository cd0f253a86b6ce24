/*
 * Turns a prepare request into a run stored in the vault, or hands back a run that already has the
 * same content. Content is compared through a hash over the root, window, input digests and three
 * version texts, which can be computed again from a stored manifest. Both prepare paths lock one
 * cache, look there, then search the vault, and draw a random id for a new run when neither has a
 * match. A cache entry is no proof by itself: the store confirms the run before it is handed out.
 * A flag in the cache key keeps the plain and the idempotent path's entries apart.
 */
#include "ledgrove/desktop/session/run_preparer.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/desktop/state/random_text.hpp"
#include "ledgrove/engine/matching/limits.hpp"
#include "ledgrove/platform/random.hpp"
#include "ledgrove/vault/store.hpp"

namespace ledgrove::desktop::session {
namespace {

// Joins the parts of the content key. Another value would no longer match the content keys already
// bound to runs in the vault.
constexpr char kSeparator = '\x1F';

RunFault fault_of(const vault::VaultError& error) {
  return error.code() == vault::VaultErrorCode::Busy ? RunFault::Busy : RunFault::Persistence;
}

// Accepts 1 to 128 ASCII letters, digits and hyphens. The underscore is missing although base64url
// can produce it, which is why random_run_id may have to draw more than once.
bool is_run_id_text(std::string_view text) noexcept {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Input order must not change the content key, so digests are put in order of source id, then file
// id.
void sort_digests(std::vector<contracts::InputDigest>& digests) {
  std::sort(digests.begin(), digests.end(), [](const contracts::InputDigest& a, const contracts::InputDigest& b) {
    return std::tie(a.source_id, a.file_id) < std::tie(b.source_id, b.file_id);
  });
}

// Computes the key from what the manifest itself holds, including the rule and engine version it
// was built with. A run stored under other versions therefore gets another key and is not reused
// for a new request.
std::string manifest_content_key(const contracts::RunManifest& manifest) {
  return mapping_content_key(manifest.root, manifest.window, manifest.input_digests, manifest.mapping_version,
                             manifest.rule_version, manifest.engine_version);
}

// The outcome of binding an idempotency key: the bound run, or the refusal.
std::expected<PrepareOutcome, RunFault> bound_outcome(const vault::VaultResult<vault::IdempotentRunOutcome>& bound) {
  if (!bound) return std::unexpected(fault_of(bound.error()));
  switch (bound->kind) {
    case vault::IdempotentRunOutcome::Kind::Existing: return PrepareOutcome{bound->run_id, true};
    case vault::IdempotentRunOutcome::Kind::KeyConflict: return std::unexpected(RunFault::IdempotencyKeyConflict);
    case vault::IdempotentRunOutcome::Kind::CapacityExceeded:
      return std::unexpected(RunFault::IdempotencyCapacityExceeded);
    // Binding names a run that is already there, so an answer that one was created does not fit
    // and ends as a persistence fault.
    case vault::IdempotentRunOutcome::Kind::Created: break;
  }
  return std::unexpected(RunFault::Persistence);
}

}  // namespace

RandomSource system_random() {
  return [](std::span<std::uint8_t> bytes) { return platform::fill_random(bytes).has_value(); };
}

// Draws fresh bytes until the encoded id passes is_run_id_text, at most kMaxRunIdDraws times. An
// empty source, a failed draw and running out of draws all give RandomUnavailable.
std::expected<std::string, RunFault> random_run_id(const RandomSource& random) {
  std::array<std::uint8_t, kRunIdRandomBytes> bytes{};
  for (int draw = 0; draw < kMaxRunIdDraws; ++draw) {
    if (!random || !random(bytes)) return std::unexpected(RunFault::RandomUnavailable);
    std::string id(kRunIdPrefix);
    append_base64url(bytes, id);
    if (is_run_id_text(id)) return id;
  }
  return std::unexpected(RunFault::RandomUnavailable);
}

// The version is a fingerprint of the default matching limits, computed on the first call and
// kept. Changing those defaults changes the content key, so runs prepared under the old limits
// stop matching.
std::string default_rule_version() {
  static const std::string kRuleVersion = engine::matching_config_fingerprint(engine::MatchingLimits{});
  return kRuleVersion;
}

// Digests are hashed in the order given, so the caller must pass them sorted as build_run_manifest
// sorts them, or the key will not match the stored run. With '|' for the separator, root "r", no
// window and one digest s, f, h give "r|none|s:f:h;|" followed by the mapping, rule and engine
// versions. Without digests their part is empty but its separators stay.
std::string mapping_content_key(std::string_view root, const std::optional<contracts::RunWindow>& window,
                                std::span<const contracts::InputDigest> digests, std::string_view mapping_version,
                                std::string_view rule_version, std::string_view engine_version) {
  std::string bytes(root);
  bytes += kSeparator;
  if (window) {
    bytes += window->from;
    bytes += ':';
    bytes += window->to;
  } else {
    bytes += "none";
  }
  bytes += kSeparator;
  for (const auto& digest : digests) {
    bytes += digest.source_id;
    bytes += ':';
    bytes += digest.file_id;
    bytes += ':';
    bytes += digest.sha256;
    bytes += ';';
  }
  bytes += kSeparator;
  bytes += mapping_version;
  bytes += kSeparator;
  bytes += rule_version;
  bytes += kSeparator;
  bytes += engine_version;
  return contracts::sha256_hex(bytes);
}

// The rule and engine versions come from the running program, not from the request, and the
// digests are sorted in the manifest's own copy.
contracts::RunManifest build_run_manifest(std::string_view run_id, const PrepareRequest& request) {
  contracts::RunManifest manifest;
  manifest.version = 1;
  manifest.run_id = std::string(run_id);
  manifest.root = request.root;
  manifest.window = request.window;
  manifest.input_digests = request.input_digests;
  sort_digests(manifest.input_digests);
  manifest.mapping_version = request.mapping_version;
  manifest.rule_version = default_rule_version();
  manifest.engine_version = std::string(kEngineVersion);
  return manifest;
}

std::size_t PrepareKeyHash::operator()(const PrepareKey& key) const noexcept {
  const std::size_t root = std::hash<std::string>{}(key.root);
  const std::size_t content = std::hash<std::string>{}(key.content_key);
  // The flag flips the lowest bit, so the same root and content hash differently on the two paths:
  // a sum of 10 stays 10 for false and becomes 11 for true.
  return (root * 31 + content) ^ static_cast<std::size_t>(key.local_api);
}

// The vault is kept as a plain pointer and not owned, so it must outlive this object.
RunPreparer::RunPreparer(vault::Vault& vault, RandomSource random, WorkerSessionFit fits, CacheProof proof)
    : vault_(&vault), random_(std::move(random)), fits_(std::move(fits)), proof_(proof) {}

bool RunPreparer::fits_worker_session(const PrepareRequest& request, std::span<const contracts::Entry> entries) const {
  if (!fits_) return true;
  // No id has been drawn yet, so the check uses one of the final length, the prefix filled up with
  // 'A'. The prefix must not be longer than kRunIdLength, as the unsigned subtraction would wrap.
  const std::string stand_in = std::string(kRunIdPrefix) + std::string(kRunIdLength - kRunIdPrefix.size(), 'A');
  return fits_(build_run_manifest(stand_in, request), entries);
}

// Only builds the snapshot in memory; the caller has to commit it. The records are moved from, so
// they cannot be used for a second attempt.
std::expected<vault::RunSnapshot, RunFault> RunPreparer::new_snapshot(const PrepareRequest& request,
                                                                      PrepareRecords records) {
  auto run_id = random_run_id(random_);
  if (!run_id) return std::unexpected(run_id.error());
  vault::RunSnapshot snapshot;
  snapshot.manifest = build_run_manifest(*run_id, request);
  snapshot.state = vault::StoredRunState::Prepared;
  snapshot.store_version = 0;
  snapshot.sources = std::move(records.sources);
  snapshot.entries = std::move(records.entries);
  snapshot.mappings = std::move(records.mappings);
  snapshot.managed_inputs = std::move(records.managed_inputs);
  return snapshot;
}

// An error means the list of runs could not be read, while an empty optional means no run matched.
// The cheap key comparison comes first, so whole snapshots are loaded just for runs with the
// wanted content.
std::expected<std::optional<std::string>, RunFault> RunPreparer::find_prepared_run(std::string_view root,
                                                                                   std::string_view content_key,
                                                                                   bool any_state) {
  auto runs = vault::list_runs_for_root(*vault_, root);
  if (!runs) return std::unexpected(fault_of(runs.error()));
  for (const auto& run : *runs) {
    if (manifest_content_key(run.manifest) != content_key) continue;
    auto snapshot = vault::load_run_snapshot(*vault_, run.run_id);
    // A matching run that cannot be loaded is passed over and the search goes on, so it counts as
    // not found.
    if (!snapshot) continue;
    if (any_state || snapshot->state == vault::StoredRunState::Prepared) return std::optional<std::string>(run.run_id);
  }
  return std::optional<std::string>();
}

std::expected<PrepareOutcome, RunFault> RunPreparer::prepare_run_record(std::string_view root,
                                                                        std::string_view content_key,
                                                                        PrepareRequest request,
                                                                        PrepareRecords records) {
  PrepareKey key{std::string(root), false, std::string(content_key)};
  // The lock is held until the method returns, which makes lookup, store search, commit and cache
  // update one step for other users of this cache.
  auto cache = cache_.lock();
  if (!cache) return std::unexpected(RunFault::Busy);

  if (const auto hit = (*cache)->find(key); hit != (*cache)->end()) {
    if (still_reusable(hit->second, root)) return PrepareOutcome{hit->second.run_id, true};
    (*cache)->erase(hit);
  }

  auto found = find_prepared_run(root, content_key, false);
  if (!found) return std::unexpected(found.error());
  // The entry is cached without a mark, so its next use goes through a whole load in
  // still_reusable, which then fills the mark in.
  if (*found) {
    (*cache)->insert_or_assign(key, CachedPrepare{**found, std::nullopt});
    return PrepareOutcome{std::move(**found), true};
  }

  auto snapshot = new_snapshot(request, std::move(records));
  if (!snapshot) return std::unexpected(snapshot.error());
  // The mark returned by the commit goes into the cache and the outcome, so the next prepare with
  // this content can take the short proof.
  auto stored = vault::commit_result_revision_marked(*vault_, std::nullopt, *snapshot);
  if (!stored) {
    if (stored.error().code() == vault::VaultErrorCode::RevisionConflict) return std::unexpected(RunFault::AlreadyPrepared);
    return std::unexpected(fault_of(stored.error()));
  }
  (*cache)->insert_or_assign(std::move(key), CachedPrepare{snapshot->manifest.run_id, *stored});
  // The id is copied first because the snapshot is moved into the shared MarkedRun below.
  std::string run_id = snapshot->manifest.run_id;
  vault::order_as_stored(*snapshot);
  return PrepareOutcome{std::move(run_id), false,
                        std::make_shared<vault::MarkedRun>(vault::MarkedRun{std::move(*snapshot), *stored, false, nullptr})};
}

// Tells whether the cached run is still Prepared under this root. If the mark differs or cannot be
// read, the whole run is loaded and the entry takes the new mark, so one unrelated write costs a
// single load and not one on each later call.
bool RunPreparer::still_reusable(CachedPrepare& cached, std::string_view root) {
  const auto reusable = [&](const contracts::RunManifest& manifest, vault::StoredRunState state) {
    return manifest.root == root && state == vault::StoredRunState::Prepared;
  };
  if (cached.mark && proof_ == CacheProof::Mark) {
    // With the mark unchanged no row changed since the run was stored or loaded whole, so the
    // whole load would give the run that was proved then: the header says all it would.
    using Current = std::pair<vault::RunHeader, vault::StoreMark>;
    // Header and mark are read in one transaction, so both describe the same state of the store.
    auto current = vault_->with_read_transaction([&](vault::ReadTransaction& transaction) -> vault::VaultResult<Current> {
      auto header = vault::read_run_header(transaction, cached.run_id);
      if (!header) return std::unexpected(header.error());
      auto mark = vault::read_store_mark(transaction);
      if (!mark) return std::unexpected(mark.error());
      return Current{std::move(*header), *mark};
    });
    if (current && current->second == *cached.mark) return reusable(current->first.manifest, current->first.state);
  }
  auto loaded = vault::load_marked_run(*vault_, cached.run_id);
  if (!loaded || !reusable(loaded->snapshot.manifest, loaded->snapshot.state)) return false;
  cached.mark = loaded->mark;
  return true;
}

// A lookup without a store search. A busy cache, a missing entry and a stale one all give an empty
// answer instead of a fault, and in Load mode the cache is not consulted at all.
std::optional<PrepareOutcome> RunPreparer::reuse_cached_run(std::string_view root, std::string_view content_key) {
  if (proof_ == CacheProof::Load) return std::nullopt;
  const PrepareKey key{std::string(root), false, std::string(content_key)};
  auto cache = cache_.lock();
  if (!cache) return std::nullopt;
  const auto hit = (*cache)->find(key);
  if (hit == (*cache)->end()) return std::nullopt;
  if (still_reusable(hit->second, root)) return PrepareOutcome{hit->second.run_id, true};
  (*cache)->erase(hit);
  return std::nullopt;
}

// Answers a repeated request from the run bound to its idempotency key, with that run's entry
// count. Prepared runs are left out, and a failed lookup looks the same as no binding.
std::optional<std::pair<PrepareOutcome, std::uint64_t>> RunPreparer::replay_of_ended_run(
    std::string_view root, std::string_view idempotency_key, const std::optional<contracts::RunWindow>& window,
    std::string_view mapping_version) {
  auto bound = vault::find_bound_run(*vault_, root, idempotency_key);
  if (!bound || !*bound) return std::nullopt;
  const vault::RunHeader& header = (*bound)->header;
  if (header.state == vault::StoredRunState::Prepared) return std::nullopt;
  const contracts::RunManifest& manifest = header.manifest;
  // The digests come from the bound run while window and mapping version come from the caller, so
  // a match says nothing about the caller's input files.
  if (mapping_content_key(root, window, manifest.input_digests, mapping_version, default_rule_version(),
                          kEngineVersion) != (*bound)->content_key) {
    return std::nullopt;
  }
  return std::pair{PrepareOutcome{manifest.run_id, true}, (*bound)->entry_count};
}

// False also covers a run whose header could not be read, so it does not prove that the run is
// still open.
bool RunPreparer::run_has_ended(std::string_view run_id) {
  auto state = vault_->with_read_transaction(
      [&](vault::ReadTransaction& transaction) -> vault::VaultResult<vault::StoredRunState> {
        auto header = vault::read_run_header(transaction, run_id);
        if (!header) return std::unexpected(header.error());
        return header->state;
      });
  return state && (*state == vault::StoredRunState::Completed || *state == vault::StoredRunState::Cancelled ||
                   *state == vault::StoredRunState::Failed);
}

std::expected<PrepareOutcome, RunFault> RunPreparer::prepare_run_idempotent(std::string_view root,
                                                                            std::string_view idempotency_key,
                                                                            std::string_view content_key,
                                                                            PrepareRequest request,
                                                                            PrepareRecords records) {
  PrepareKey key{std::string(root), true, std::string(content_key)};
  auto cache = cache_.lock();
  if (!cache) return std::unexpected(RunFault::Busy);

  std::optional<std::string> known;
  if (const auto hit = (*cache)->find(key); hit != (*cache)->end()) {
    // Not reloaded: the store's binding checks that the run exists under this root.
    known = hit->second.run_id;
  } else {
    // Runs in any state qualify here, so a key can also be bound to a completed run with the same
    // content.
    auto found = find_prepared_run(root, content_key, true);
    if (!found) return std::unexpected(found.error());
    known = std::move(*found);
  }
  if (known) {
    auto bound = bound_outcome(vault::bind_idempotency_key(*vault_, root, idempotency_key, content_key, *known));
    // The binding may name another run than the one offered, so the cache takes the id from its
    // answer. A refusal leaves the cache as it was.
    if (bound) (*cache)->insert_or_assign(std::move(key), CachedPrepare{bound->run_id, std::nullopt});
    return bound;
  }

  auto snapshot = new_snapshot(request, std::move(records));
  if (!snapshot) return std::unexpected(snapshot.error());
  // The run and its key binding go to the vault in one call. If the answer is Existing, the new
  // snapshot is dropped and the stored run's id is returned.
  auto created = vault::create_run_idempotent(*vault_, *snapshot, idempotency_key, content_key);
  if (!created) return std::unexpected(fault_of(created.error()));
  switch (created->kind) {
    case vault::IdempotentRunOutcome::Kind::Created:
      (*cache)->insert_or_assign(std::move(key), CachedPrepare{snapshot->manifest.run_id, std::nullopt});
      return PrepareOutcome{snapshot->manifest.run_id, false};
    case vault::IdempotentRunOutcome::Kind::Existing:
      (*cache)->insert_or_assign(std::move(key), CachedPrepare{created->run_id, std::nullopt});
      return PrepareOutcome{created->run_id, true};
    case vault::IdempotentRunOutcome::Kind::KeyConflict: return std::unexpected(RunFault::IdempotencyKeyConflict);
    case vault::IdempotentRunOutcome::Kind::CapacityExceeded:
      return std::unexpected(RunFault::IdempotencyCapacityExceeded);
  }
  return std::unexpected(RunFault::Persistence);
}

// Stored runs are not touched and can be found again by content. If the lock is not obtained, the
// entries stay and the caller is not told.
void RunPreparer::clear_pending_prepare() {
  auto cache = cache_.lock();
  if (!cache) return;
  (*cache)->clear();
}

// An empty optional means the lock was not obtained, which differs from a count of 0.
std::optional<std::size_t> RunPreparer::cached_prepares() {
  auto cache = cache_.lock();
  if (!cache) return std::nullopt;
  return (*cache)->size();
}

}  // namespace ledgrove::desktop::session
