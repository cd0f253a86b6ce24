#include "ledgrove/desktop/session/prepare.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/contracts/rules.hpp"
#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/desktop/session/detect.hpp"
#include "ledgrove/desktop/session/preflight.hpp"
#include "ledgrove/desktop/wire/contract_values.hpp"
#include "ledgrove/vault/identifiers.hpp"

namespace ledgrove::desktop::session {
namespace {

using contracts::SourceRole;

struct CollectedSource {
  const wire::SourceMappingRequest* request = nullptr;
  CachedSource cached;
  SourceRole role = SourceRole::Erp;
};

std::unexpected<PrepareError> fail(SessionError error) { return std::unexpected(PrepareError(error)); }

bool has_repeats(std::span<const wire::SourceMappingRequest> requests) {
  std::set<std::string_view> handles;
  std::set<std::string_view> sources;
  for (const auto& request : requests) {
    if (!handles.insert(request.handle_id).second || !sources.insert(request.source_id).second) return true;
  }
  return false;
}

SessionResult<CollectedSource> collect(DesktopState& state, std::string_view root,
                                       const wire::SourceMappingRequest& request, const ImportFunction& import) {
  LEDGROVE_TRY_ASSIGN(std::optional<CachedSource> cached, state.cached_preflight_source(request.handle_id));
  if (cached && source_cache_key(request, root, cached->detected_format) == cached->source_cache_key) {
    const auto role = role_index(request.role);
    if (!role) return std::unexpected(SessionCode::InvalidMappingRequest);
    return CollectedSource{&request, std::move(*cached), *role};
  }
  LEDGROVE_TRY_ASSIGN(DetectedSource detected, detect_source(state, root, request, import, CachedEntry::Answered));
  if (detected.status.status != wire::kStatusReady || !detected.role || !detected.cached) {
    return std::unexpected(SessionCode::SourcesNotReady);
  }
  // The detection's own entry: a read of the cache here could fall between another request's
  // removal of the entry and its insertion, and answer a ready source as not ready.
  return CollectedSource{&request, std::move(*detected.cached), *detected.role};
}

SessionResult<std::optional<contracts::RunWindow>> window_of(const std::optional<std::string>& from,
                                                              const std::optional<std::string>& to) {
  if (!from && !to) return std::optional<contracts::RunWindow>();
  if (!from || !to || !contracts::check_window(*from, *to)) return std::unexpected(SessionCode::InvalidBankWindow);
  return std::optional<contracts::RunWindow>(contracts::RunWindow{*from, *to});
}

bool unchanged_on_disk(DesktopState& state, const CollectedSource& source) {
  auto opened = state.open_input(source.request->handle_id);
  return opened && contracts::sha256_hex(opened->bytes) == source.cached.outcome.input_sha256;
}

// One digest per source, sorted by source id, then file id.
std::vector<contracts::InputDigest> sorted_digests(std::span<const CollectedSource> sources) {
  std::vector<contracts::InputDigest> digests;
  for (const auto& source : sources) {
    const std::string& sha256 = source.cached.outcome.input_sha256;
    digests.push_back(contracts::InputDigest{source.request->source_id, file_id_of(sha256), sha256});
  }
  std::sort(digests.begin(), digests.end(), [](const auto& a, const auto& b) {
    return std::tie(a.source_id, a.file_id) < std::tie(b.source_id, b.file_id);
  });
  return digests;
}

std::uint32_t saturating_count(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// A repeat of the local API's request whose run has left "prepared" only reports that run: its
// files are not read again, and may be gone with the run's end. Nothing without a key, for a key
// bound to no run or to other content, or while the run is still "prepared".
std::expected<std::optional<PreparedRunAnswer>, PrepareError> ended_run_replay(
    DesktopState& state, RunPreparer& preparer, std::string_view root,
    std::span<const wire::SourceMappingRequest> requests, const std::optional<std::string>& window_from,
    const std::optional<std::string>& window_to, const std::optional<std::string>& idempotency_key,
    std::uint64_t epoch) {
  if (!idempotency_key) return std::nullopt;
  auto window = window_of(window_from, window_to);
  auto mapping = compute_mapping_version(requests);
  if (!window || !mapping) return std::nullopt;
  std::optional<PreparedRunAnswer> replay;
  auto checked = state.under_activity_session(root, epoch, [&] {
    auto found = preparer.replay_of_ended_run(root, *idempotency_key, *window, *mapping);
    if (!found) return;
    replay = PreparedRunAnswer{
        .run = wire::PreparedRun{.run_id = std::move(found->first.run_id),
                                 .entry_count = saturating_count(found->second),
                                 .window_from = window_from,
                                 .window_to = window_to},
        .existing = true,
    };
  });
  if (!checked) return fail(checked.error());
  return replay;
}

}  // namespace

SessionResult<void> check_run_input_limit(std::span<const contracts::Entry> entries) {
  if (!wire::check_run_input_limit(entries)) return std::unexpected(SessionCode::RunInputLimit);
  return {};
}

std::string managed_input_name(std::string_view display_name) {
  // The store refuses ":" and "\" in a relative name, which on this system are ordinary in a
  // file's name (a time, a name copied from another system).
  if (vault::is_valid_relative_name(display_name)) return std::string(display_name);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  name.reserve(display_name.size() + 8);
  for (const char c : display_name) {
    if (c == '%' || c == ':' || c == '\\' || c == '/') {
      const auto byte = static_cast<unsigned char>(c);
      name += '%';
      name += kHex[byte >> 4];
      name += kHex[byte & 0xF];
    } else {
      name += c;
    }
  }
  return name;
}

SessionResult<std::string> compute_mapping_version(std::span<const wire::SourceMappingRequest> requests) {
  std::vector<wire::SourceMappingRequest> sorted(requests.begin(), requests.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.source_id < b.source_id; });
  const auto canonical = contracts::json::write_canonical_json(wire::mapping_to_value(sorted));
  if (!canonical) return std::unexpected(SessionCode::InvalidMappingRequest);
  return "sha256:" + contracts::sha256_hex(*canonical);
}

void bind_run_inputs(DesktopState& state, std::string_view run_id, std::span<const wire::SourceMappingRequest> requests) {
  std::vector<std::string> handles;
  handles.reserve(requests.size());
  for (const auto& request : requests) handles.push_back(request.handle_id);
  state.bind_run_inputs(std::string(run_id), std::move(handles));
}

std::expected<PrepareOutcome, RunFault> begin_prepared_run(RunPreparer& preparer, DesktopState& state,
                                                           std::string_view root, std::string_view idempotency_key,
                                                           std::string_view content_key, PrepareRequest request,
                                                           PrepareRecords records,
                                                           std::span<const wire::SourceMappingRequest> requests) {
  auto outcome =
      preparer.prepare_run_idempotent(root, idempotency_key, content_key, std::move(request), std::move(records));
  if (!outcome) return outcome;
  bind_run_inputs(state, outcome->run_id, requests);
  // A repeat's run may have ended since this prepare read its files. The run gives its inputs
  // back only after its end is stored: a binding made before that release goes with it, and one
  // made after it finds the end stored and is given back here. A new run has not started yet.
  if (outcome->existing && preparer.run_has_ended(outcome->run_id)) (void)state.release_run_inputs(outcome->run_id);
  return outcome;
}

std::expected<PreparedRunAnswer, PrepareError> prepare_run_blocking(
    DesktopState& state, RunPreparer& preparer, std::span<const wire::SourceMappingRequest> requests,
    const std::optional<std::string>& window_from, const std::optional<std::string>& window_to,
    const ImportFunction& import) {
  auto session = state.session_if_valid();
  if (!session) return fail(session.error());
  if (!*session) return fail(StateCode::SessionRequired);
  return prepare_sources(state, preparer, (*session)->root, requests, window_from, window_to, std::nullopt, 0, import);
}

std::expected<PreparedRunAnswer, PrepareError> prepare_sources(
    DesktopState& state, RunPreparer& preparer, std::string_view root,
    std::span<const wire::SourceMappingRequest> requests, const std::optional<std::string>& window_from,
    const std::optional<std::string>& window_to, const std::optional<std::string>& idempotency_key,
    std::uint64_t epoch, const ImportFunction& import) {
  if (has_repeats(requests)) return fail(SessionCode::InvalidMappingRequest);

  const auto ended_run = [&] {
    return ended_run_replay(state, preparer, root, requests, window_from, window_to, idempotency_key, epoch);
  };
  auto replay = ended_run();
  if (!replay) return std::unexpected(std::move(replay).error());
  if (*replay) return std::move(**replay);
  // A repeat that began while its run was still "prepared" may see the run end and give its files
  // back while it reads them: its key then names that run, as it would have had the repeat begun a
  // moment later. Only a failed read asks the store a second time.
  const auto unread = [&](PrepareError error) -> std::expected<PreparedRunAnswer, PrepareError> {
    if (auto late = ended_run(); late && *late) return std::move(**late);
    return std::unexpected(std::move(error));
  };

  std::vector<CollectedSource> sources;
  sources.reserve(requests.size());
  std::vector<SourceRole> roles;
  roles.reserve(requests.size());
  for (const auto& request : requests) {
    auto source = collect(state, root, request, import);
    if (!source) return unread(PrepareError(source.error()));
    roles.push_back(source->role);
    sources.push_back(std::move(*source));
  }
  if (flow_name(roles).flow == wire::kFlowNone) return fail(SessionCode::FlowIncomplete);

  auto window = window_of(window_from, window_to);
  if (!window) return fail(window.error());

  for (const auto& source : sources) {
    if (!unchanged_on_disk(state, source)) return unread(PrepareError(SessionCode::SourcesNotReady));
  }

  PrepareRecords records;
  std::size_t total = 0;
  for (const auto& source : sources) total += source.cached.outcome.entries.size();
  records.entries.reserve(total);
  for (auto& source : sources) {
    auto& entries = source.cached.outcome.entries;
    std::move(entries.begin(), entries.end(), std::back_inserter(records.entries));
    entries.clear();
  }
  if (*window) {
    const contracts::RunWindow& bounds = **window;
    for (const auto& entry : records.entries) {
      if (entry.role == SourceRole::Bank && (entry.date < bounds.from || entry.date > bounds.to)) {
        return fail(SessionCode::InvalidBankWindow);
      }
    }
  }
  // The same inputs prepared again through the web interface: the run the prepare cache holds for
  // them is answered as prepare_run_record would answer it, without checking the entries against
  // the run's limits again, since they passed those checks when the run was cached.
  if (!idempotency_key) {
    if (auto mapping = compute_mapping_version(requests)) {
      const std::string key = mapping_content_key(root, *window, sorted_digests(sources), *mapping,
                                                  default_rule_version(), kEngineVersion);
      if (auto reused = preparer.reuse_cached_run(root, key)) {
        bind_run_inputs(state, reused->run_id, requests);
        return PreparedRunAnswer{
            .run = wire::PreparedRun{.run_id = std::move(reused->run_id),
                                     .entry_count = saturating_count(records.entries.size()),
                                     .window_from = window_from,
                                     .window_to = window_to},
            .existing = true,
        };
      }
    }
  }

  if (auto limit = check_run_input_limit(records.entries); !limit) return fail(limit.error());
  auto mapping_version = compute_mapping_version(requests);
  if (!mapping_version) return fail(mapping_version.error());

  PrepareRequest prepare{.root = std::string(root), .window = *window, .mapping_version = std::move(*mapping_version),
                         .input_digests = sorted_digests(sources)};
  if (!preparer.fits_worker_session(prepare, records.entries)) return fail(SessionCode::RunInputLimit);
  const std::string content_key = mapping_content_key(root, prepare.window, prepare.input_digests,
                                                      prepare.mapping_version, default_rule_version(), kEngineVersion);

  for (const auto& source : sources) {
    const wire::SourceMappingRequest& request = *source.request;
    const std::string& sha256 = source.cached.outcome.input_sha256;
    records.sources.push_back(vault::SnapshotSource{
        .source_id = request.source_id,
        .role = source.role,
        .root = std::string(root),
        .establishment = request.establishment,
        .account_id = request.account_id,
        .currency = "BRL",
        .layout_mapping_version = source.cached.outcome.detected_fingerprint.value_or(source.cached.source_cache_key),
    });
    records.managed_inputs.push_back(
        vault::ManagedInput{.source_id = request.source_id,
                            .file_id = file_id_of(sha256),
                            .relative_name = managed_input_name(source.cached.display_name),
                            .sha256 = sha256});
  }
  const std::uint32_t entry_count = saturating_count(records.entries.size());

  std::expected<PrepareOutcome, RunFault> outcome = std::unexpected(RunFault::Persistence);
  if (!idempotency_key) {
    outcome = preparer.prepare_run_record(root, content_key, std::move(prepare), std::move(records));
    if (outcome) bind_run_inputs(state, outcome->run_id, requests);
  } else {
    auto checked = state.under_activity_session(root, epoch, [&] {
      outcome = begin_prepared_run(preparer, state, root, *idempotency_key, content_key, std::move(prepare),
                                   std::move(records), requests);
    });
    if (!checked) return fail(checked.error());
  }
  if (!outcome) return std::unexpected(PrepareError(outcome.error()));
  return PreparedRunAnswer{
      .run = wire::PreparedRun{.run_id = std::move(outcome->run_id),
                               .entry_count = entry_count,
                               .window_from = window_from,
                               .window_to = window_to},
      .existing = outcome->existing,
      .stored = std::move(outcome->stored),
  };
}

}  // namespace ledgrove::desktop::session
