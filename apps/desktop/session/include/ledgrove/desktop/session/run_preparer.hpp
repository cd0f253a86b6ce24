#pragma once
// Preparing a run: a checked import session becomes a run stored in the state "prepared", or the
// run already stored for the same inputs is answered instead. RunPreparer holds the prepare lock
// (which also serialises every prepare) and the prepare cache, and is meant to live inside the
// run coordinator for as long as the program runs.
//
// Run id: "run-" and 18 random bytes in URL-safe Base64 without padding, 28 characters of
// letters, digits and "-": a draw holding "_" is drawn again, at most 32 draws in all.
//
// Mapping content key: SHA-256 (lowercase hexadecimal) of
//   root 1F window 1F digests 1F mapping-version 1F rule-version 1F engine-version
// with the window as from ":" to, or "none", and the digests, in the order given, each as
// sourceId ":" fileId ":" sha256 ";". Stored manifests are keyed the same way, so a prepare
// finds a stored run by its inputs after a restart.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/desktop/core/guarded.hpp"
#include "ledgrove/desktop/core/run_fault.hpp"
#include "ledgrove/vault/records.hpp"
#include "ledgrove/vault/store.hpp"
#include "ledgrove/vault/vault.hpp"

namespace ledgrove::desktop::session {

// A prepare fails with a RunFault (ledgrove/desktop/core/run_fault.hpp): Busy (a poisoned prepare
// lock, or DATABASE_BUSY), Persistence, AlreadyPrepared, IdempotencyKeyConflict,
// IdempotencyCapacityExceeded or RandomUnavailable.

inline constexpr std::string_view kRunIdPrefix = "run-";
inline constexpr std::size_t kRunIdRandomBytes = 18;
inline constexpr std::size_t kRunIdLength = 28;
inline constexpr int kMaxRunIdDraws = 32;
inline constexpr std::string_view kEngineVersion = "0.1.0";

// Fills the span with random bytes, or answers false. The default reads the operating system's
// generator; tests inject one that draws what they need.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
[[nodiscard]] RandomSource system_random();

// RandomUnavailable when the source fails or 32 draws all held "_".
[[nodiscard]] std::expected<std::string, RunFault> random_run_id(const RandomSource& random);

// The rule version of the default matching limits.
[[nodiscard]] std::string default_rule_version();

[[nodiscard]] std::string mapping_content_key(std::string_view root, const std::optional<contracts::RunWindow>& window,
                                              std::span<const contracts::InputDigest> digests,
                                              std::string_view mapping_version, std::string_view rule_version,
                                              std::string_view engine_version);

// What the import session hands over besides the run's records.
struct PrepareRequest {
  std::string root;
  std::optional<contracts::RunWindow> window;
  std::string mapping_version;
  std::vector<contracts::InputDigest> input_digests;  // sorted by sourceId, then fileId
};

// Version 1, the digests sorted by sourceId then fileId, the default rule version, "0.1.0".
[[nodiscard]] contracts::RunManifest build_run_manifest(std::string_view run_id, const PrepareRequest& request);

// The records of a new run, handed over whole.
struct PrepareRecords {
  std::vector<vault::SnapshotSource> sources;
  std::vector<contracts::Entry> entries;
  std::vector<vault::MappingVersion> mappings;
  std::vector<vault::ManagedInput> managed_inputs;
};

struct PrepareOutcome {
  std::string run_id;
  bool existing = false;  // the run was stored before this call
  // A run this call stored, as the store reads it back, with the store's mark of its commit: what
  // a start of it takes instead of reading it back while the store still shows that mark. Not
  // part of the outcome's value.
  std::shared_ptr<vault::MarkedRun> stored = nullptr;
  friend bool operator==(const PrepareOutcome& a, const PrepareOutcome& b) {
    return a.run_id == b.run_id && a.existing == b.existing;
  }
};

struct PrepareKey {
  std::string root;
  bool local_api = false;
  std::string content_key;
  friend bool operator==(const PrepareKey&, const PrepareKey&) = default;
};

struct PrepareKeyHash {
  [[nodiscard]] std::size_t operator()(const PrepareKey& key) const noexcept;
};

// A cached prepare: the run, and for the web path the store's mark of the moment the run was
// last proved reusable (stored by this prepare, or loaded whole and checked). A key is cached
// only after its inputs passed the input-limit and worker-fit checks; the same key means the same
// files, requests and window, hence the same entries, so those checks answer the same again.
struct CachedPrepare {
  std::string run_id;
  std::optional<vault::StoreMark> mark;
};

using PrepareCache = std::unordered_map<PrepareKey, CachedPrepare, PrepareKeyHash>;

// Whether one worker session can carry a run of this manifest and these entries. The run
// coordinator's framing decides it; the session only asks, so that a run that could never be
// sent is refused at prepare (RUN_INPUT_LIMIT) instead of failing at its start.
using WorkerSessionFit =
    std::function<bool(const contracts::RunManifest& manifest, std::span<const contracts::Entry> entries)>;

// How a cached run is proved reusable. `Mark`: by the store's mark kept with it, reading only its
// header while the mark is unchanged, and answered before the inputs are checked again. `Load`:
// by loading it whole every time, after the inputs were checked again: the plain way, kept as the
// reference the other is proved against. Both answer alike.
enum class CacheProof : std::uint8_t { Mark, Load };

class RunPreparer {
 public:
  // Without `fits`, only the entry count and byte limits bound a run.
  explicit RunPreparer(vault::Vault& vault, RandomSource random = system_random(), WorkerSessionFit fits = {},
                       CacheProof proof = CacheProof::Mark);
  RunPreparer(const RunPreparer&) = delete;
  RunPreparer& operator=(const RunPreparer&) = delete;

  // The web interface's prepare: a cached run still "prepared" under the root, else the oldest
  // stored "prepared" run with the same content key, else a new run.
  [[nodiscard]] std::expected<PrepareOutcome, RunFault> prepare_run_record(std::string_view root,
                                                                           std::string_view content_key,
                                                                           PrepareRequest request,
                                                                           PrepareRecords records);

  // The local API's prepare: the idempotency key (64 lowercase hexadecimal digits) is bound to a
  // cached run or to the oldest stored run of any state with the same content key, else a new
  // run is stored bound to it.
  [[nodiscard]] std::expected<PrepareOutcome, RunFault> prepare_run_idempotent(std::string_view root,
                                                                               std::string_view idempotency_key,
                                                                               std::string_view content_key,
                                                                               PrepareRequest request,
                                                                               PrepareRecords records);

  // The local API's repeat of a request whose run has left "prepared": the run `idempotency_key`
  // is bound to under the root, with its number of entries, when the request's window and
  // mapping version with that run's own input digests give the content key the binding holds.
  // Such a repeat only reports the run, and the run's end may have given its files up, so none is
  // read. Nothing when the key is unbound, its run is still "prepared", the content differs or
  // the store cannot tell: the whole prepare then answers.
  [[nodiscard]] std::optional<std::pair<PrepareOutcome, std::uint64_t>> replay_of_ended_run(
      std::string_view root, std::string_view idempotency_key, const std::optional<contracts::RunWindow>& window,
      std::string_view mapping_version);

  // Whether the stored run has ended (completed, cancelled or failed): false while it has not,
  // and when the store cannot tell.
  [[nodiscard]] bool run_has_ended(std::string_view run_id);

  // The web path's cached run for this key when it is still reusable, before any check of the
  // inputs is made again (they passed when the key was cached): when the store's mark is the one
  // kept with it, nothing changed since it was proved reusable and its header is all that is
  // read; otherwise it is loaded whole, as prepare_run_record does. Nothing when the cache holds
  // no run for the key, or holds one that is no longer reusable (the key is then dropped, as
  // prepare_run_record drops it); a poisoned lock is nothing too, for prepare_run_record to report.
  [[nodiscard]] std::optional<PrepareOutcome> reuse_cached_run(std::string_view root, std::string_view content_key);

  // The oldest run of the root whose stored manifest has this content key (and, unless
  // `any_state`, is still "prepared"); runs whose snapshot does not load are skipped.
  [[nodiscard]] std::expected<std::optional<std::string>, RunFault> find_prepared_run(std::string_view root,
                                                                                      std::string_view content_key,
                                                                                      bool any_state);

  // The fit check with a manifest like the one a new run of `request` gets (every run id has the
  // same length, so any id stands for the one to be drawn); true without a check.
  [[nodiscard]] bool fits_worker_session(const PrepareRequest& request, std::span<const contracts::Entry> entries) const;

  // Empties the prepare cache (another user or root signed in, or sign-out); a poisoned lock is
  // left as it is.
  void clear_pending_prepare();

  // For tests and diagnostics: the number of cached prepares, or nothing when poisoned.
  [[nodiscard]] std::optional<std::size_t> cached_prepares();

 private:
  // Whether the cached run is still "prepared" under the root, proved as reuse_cached_run says;
  // on success the entry carries the mark of that proof.
  [[nodiscard]] bool still_reusable(CachedPrepare& cached, std::string_view root);
  [[nodiscard]] std::expected<vault::RunSnapshot, RunFault> new_snapshot(const PrepareRequest& request,
                                                                         PrepareRecords records);

  vault::Vault* vault_;
  RandomSource random_;
  WorkerSessionFit fits_;
  CacheProof proof_;
  Guarded<PrepareCache> cache_{LockRank::Alone};
};

}  // namespace ledgrove::desktop::session
