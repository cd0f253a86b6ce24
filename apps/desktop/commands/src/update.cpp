/*
 * Registers the commands through which the page checks for, installs, postpones and configures
 * updates. Every body is wrapped by guarded, so the caller check runs before it. Commands that act
 * on an installation or its status bind a fresh environment per call, joining the dependencies
 * with whatever run coordinator is managed at that moment. The dependencies are held in one shared
 * constant object, and its UpdaterShared part carries the state the commands have in common with
 * the background tasks. Wire records are written as text and read back to form the answer.
 */
#include "ledgrove/desktop/commands/update.hpp"

#include <utility>

#include "ledgrove/account/control_client.hpp"
#include "ledgrove/account/url.hpp"
#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/desktop/commands/frame.hpp"
#include "ledgrove/desktop/wire/command_results.hpp"

namespace ledgrove::desktop::commands {
namespace {

namespace fs = std::filesystem;
using shell::CommandAnswer;
using shell::CommandContext;
namespace names = shell::state_names;

constexpr std::string_view kPreferencesUnavailable = "UPDATE_PREFERENCES_UNAVAILABLE";
constexpr std::string_view kDownloadPageUnavailable = "UPDATE_DOWNLOAD_PAGE_UNAVAILABLE";
constexpr std::string_view kStartupOutcomeUnavailable = "STARTUP_INSTALL_OUTCOME_UNAVAILABLE";

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

// Presents the run coordinator through the interface the updater works with. It holds a strong
// reference, so the coordinator stays alive as long as the port does.
class CoordinatorPort final : public RunCoordinatorPort {
 public:
  explicit CoordinatorPort(std::shared_ptr<runs::RunCoordinator> coordinator) : coordinator_(std::move(coordinator)) {}

  // Two guard types share a name here: the coordinator's own, held by value, and the port's
  // interface, which Held implements. Wrapping one in the other ties the coordinator's guard to
  // the lifetime of the returned pointer. Null means the coordinator gave no guard.
  std::unique_ptr<QuiesceGuard> quiesce_runs() override {
    struct Held final : QuiesceGuard {
      explicit Held(runs::QuiesceGuard g) : guard(std::move(g)) {}
      runs::QuiesceGuard guard;
    };
    auto guard = coordinator_->quiesce_runs();
    if (!guard) return nullptr;
    return std::make_unique<Held>(std::move(*guard));
  }
  bool is_closing() override { return coordinator_->is_closing(); }
  void request_close() override { coordinator_->request_close(); }
  bool coordinator_is_idle() override { return coordinator_->is_idle(); }

 private:
  std::shared_ptr<runs::RunCoordinator> coordinator_;
};

// One call's environment, over the coordinator managed at that moment.
struct Bound {
  // env.coordinator points at the object owned here, so env must not be used after this port is
  // gone. Moving a Bound is fine, since the port itself stays where it is on the heap.
  std::unique_ptr<RunCoordinatorPort> port;
  UpdaterEnvironment env;
};
// Without managed states or a coordinator the port stays empty and env.coordinator is null; that
// is not treated as a failure here.
Bound bind(const UpdateCommandDeps& deps, const CommandContext& c) {
  Bound bound;
  if (c.states != nullptr) {
    if (auto coordinator = c.states->get<runs::RunCoordinator>(names::kRunCoordinator)) {
      bound.port = run_coordinator_port(std::move(coordinator));
    }
  }
  bound.env = update_environment(deps, bound.port.get());
  return bound;
}

// The written form of one of the wire records, as the answer's value.
CommandAnswer written(const std::string& text) {
  // The ordered reader keeps the members in the sequence in which the writer put them.
  auto value = contracts::json::read_json_ordered(text);
  if (!value) return fail("UPDATE_ANSWER_UNWRITABLE");
  return std::move(*value);
}

// A clock supplied with the feed settings takes precedence over the system's UTC time.
ReleaseResult<std::string> civil_now(const UpdateCommandDeps& deps) { return deps.feed.now ? deps.feed.now() : utc_now_civil(); }

// Tells a download running in the background apart from any other attempt in progress, so that the
// page receives a different code for each.
std::string busy_code(const UpdaterShared& shared) {
  return std::string(shared.background_download.load() ? kBackgroundDownloadInProgress
                                                       : feed_status_text(ReleaseError::AlreadyInProgress));
}

// A body that first passes the caller check.
template <class F>
shell::CommandFunction guarded(F body) {
  // The returned function owns the body, and with it the dependencies the body captured, for as
  // long as the registry keeps it.
  return [body = std::move(body)](const CommandContext& c) -> CommandAnswer {
    if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
    return body(c);
  };
}

}  // namespace

// Accepts null and gives null back, so a caller can pass the result of locking a weak pointer
// without testing it first.
std::unique_ptr<RunCoordinatorPort> run_coordinator_port(std::shared_ptr<runs::RunCoordinator> coordinator) {
  if (!coordinator) return nullptr;
  return std::make_unique<CoordinatorPort>(std::move(coordinator));
}

// The fetcher, URL parser, verifier and coordinator go in as raw pointers: the environment owns
// none of them, and the caller must keep deps and the port alive while it is in use. A background
// task therefore has to store all three together.
UpdaterEnvironment update_environment(const UpdateCommandDeps& deps, RunCoordinatorPort* coordinator) {
  UpdaterEnvironment env;
  // Asked anew for each environment; an unset function counts as having no data folder.
  env.data_folder = deps.data_folder ? deps.data_folder() : std::nullopt;
  env.fetcher = deps.fetcher.get();
  env.url_parser = deps.url_parser.get();
  env.coordinator = coordinator;
  env.verifier = deps.verifier.get();
  env.feed = deps.feed;
  env.publisher_policy = deps.publisher_policy;
  env.staging = deps.staging;
  env.shutting_down = deps.shutting_down;
  env.main_window_hidden = deps.main_window_hidden;
  env.exit_after_handoff = deps.exit_after_handoff;
  env.clock = deps.clock;
  env.monotonic = deps.monotonic;
  return env;
}

void register_update_commands(shell::CommandRegistry& registry, UpdateCommandDeps deps) {
  auto d = std::make_shared<const UpdateCommandDeps>(std::move(deps));

  registry.add("check_for_update", guarded([d](const CommandContext& c) -> CommandAnswer {
    // Both are dereferenced in the next call, so their absence has to be answered first.
    if (!d->fetcher || !d->url_parser) return fail(kUpdateCheckUnavailable);
    auto checked = check_release_feed(d->feed, *d->fetcher, *d->url_parser, d->shared->check_status);
    if (!checked) return std::unexpected(std::move(checked.error()));
    // Only a check that did not fail counts for the scheduler's pace.
    if (c.states != nullptr) {
      // A missing store does not spoil the check's answer. A clock that gives no reading is
      // recorded as 0.
      if (auto store = c.states->get<UpdateCheckStore>(names::kUpdateCheckController)) store->record_check_success(d->clock().value_or(0));
    }
    return written(wire::write_update_check_result({checked->available, checked->version}));
  }));

  // Judges the given text only; nothing is kept.
  registry.add("check_release", guarded([d](const CommandContext& c) -> CommandAnswer {
    // A missing argument and one that is not text both end as null here and get the same code as
    // an invalid manifest.
    const std::string* manifest = c.args.empty() ? nullptr : c.args[0].if_string();
    if (manifest == nullptr) return fail(feed_status_text(ReleaseError::Invalid));
    auto keys = load_release_keys(d->feed.key_registry);
    if (!keys) return fail(feed_status_text(keys.error()));
    auto now = civil_now(*d);
    if (!now) return fail(feed_status_text(ReleaseError::Invalid));
    // The keys and the time are obtained first because the judgement needs both, along with the
    // running version. Each earlier failure answers without looking at the manifest.
    auto judged = check_release_manifest_text(*manifest, *keys, d->feed.running_version, *now);
    if (!judged) return fail(feed_status_text(judged.error()));
    return written(wire::write_update_availability({judged->version, judged->available}));
  }));

  registry.add("install_update", guarded([d](const CommandContext& c) -> CommandAnswer {
    const std::string* version = c.args.empty() ? nullptr : c.args[0].if_string();
    if (version == nullptr) return fail(kVersionMismatch);
    // Must stay a named local until the task returns, because the environment points into the port
    // it owns.
    const Bound bound = bind(*d, c);
    auto answer = install_ready_update_task(bound.env, *d->shared, *version, false);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return json::Value(std::move(*answer));
  }));

  registry.add("install_ready_update_now", guarded([d](const CommandContext& c) -> CommandAnswer {
    // Checked ahead of the gate, so a registry that cannot be parsed or holds no keys is reported
    // as missing trust even while another attempt is running.
    auto registry_keys = parse_key_registry(d->feed.key_registry);
    if (!registry_keys || registry_keys->empty()) return fail(feed_status_text(ReleaseError::TrustUnavailable));
    auto gate = c.states != nullptr ? c.states->get<StagedInstallState>(names::kInstallGate) : nullptr;
    // No gate, no guard against a second attempt: refused as busy, like an attempt already running.
    if (!gate) return fail(busy_code(*d->shared));
    const Bound bound = bind(*d, c);
    // The manual attempt: refused while anything else installs or holds the install lock, and
    // while another such attempt runs; "deferred" while a run is active.
    const StagedInstallOutcome outcome = install_ready_update(bound.env, *d->shared, *gate, StagedInstallTrigger::Manual);
    using Kind = StagedInstallOutcome::Kind;
    // Applied and Deferred are ordinary answers, the others are errors. Only Failed brings its own
    // code, so it leaves the switch for the return below. With no default label, compilers can
    // warn when a new kind is not handled.
    switch (outcome.kind) {
      case Kind::Applied: return json::Value("applied");
      case Kind::Deferred: return json::Value("deferred");
      case Kind::NotEligible: return fail(kVersionMismatch);
      case Kind::Busy: return fail(busy_code(*d->shared));
      case Kind::Failed: break;
    }
    return fail(outcome.code);
  }));

  registry.add("take_startup_install_outcome", guarded([d](const CommandContext& c) -> CommandAnswer {
    Bound bound = bind(*d, c);
    // Null tells the page there is nothing to report; the same answer follows below when take
    // finds no outcome.
    if (!bound.env.data_folder) return json::Value();
    // The task refers to this frame's locals, which relies on run_blocking not returning before
    // the task has ended. take gets the environment because the start-up step may have judged
    // nothing while another process held the install lock.
    auto taken = run_blocking(*d->pool, [&] { return d->startup_outcome->take(bound.env); }, kStartupOutcomeUnavailable);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (!*taken) return json::Value();
    return written(wire::write_install_outcome(**taken));
  }));

  registry.add("get_update_check_status", guarded([d](const CommandContext& c) -> CommandAnswer {
    auto store = c.states != nullptr ? c.states->get<UpdateCheckStore>(names::kUpdateCheckController) : nullptr;
    if (!store) return fail(kUpdateCheckUnavailable);  // the dispatcher does not call without it
    const Bound bound = bind(*d, c);
    return written(write_update_status(get_update_check_status(bound.env, *d->shared, *store)));
  }));

  registry.add("snooze_auto_update", guarded([d](const CommandContext&) -> CommandAnswer {
    const auto folder = d->data_folder ? d->data_folder() : std::nullopt;
    if (!folder) return fail(kPreferencesUnavailable);
    // The snooze is counted from the current clock reading, or from 0 if there is none. A missing
    // folder and a failed write of the preferences give the page the same code.
    auto prefs = snooze_auto_update(*folder, d->clock().value_or(0));
    if (!prefs) return fail(kPreferencesUnavailable);
    return written(wire::write_update_prefs(*prefs));
  }));

  registry.add("set_auto_updates_enabled", guarded([d](const CommandContext& c) -> CommandAnswer {
    // Kept as a pointer so that an explicit false differs from a missing or non-boolean argument:
    // the pointer is tested below, and its value is used only afterwards.
    const bool* enabled = c.args.empty() ? nullptr : c.args[0].if_bool();
    const auto folder = d->data_folder ? d->data_folder() : std::nullopt;
    if (enabled == nullptr || !folder) return fail(kPreferencesUnavailable);
    auto prefs = set_auto_updates_enabled(*folder, *enabled);
    if (!prefs) return fail(kPreferencesUnavailable);
    return written(wire::write_update_prefs(*prefs));
  }));

  // The service's root page: a constant of the program, never an address from the page.
  registry.add("open_update_download_page", guarded([d](const CommandContext&) -> CommandAnswer {
    if (!d->opener || !d->feed.service_origin) return fail(kDownloadPageUnavailable);
    // The origin is parsed and checked against the service rule before use, and the address opened
    // is the one serialized from the parsed form, not the configured text. Every failure gives the
    // same code.
    auto origin = account::parse_url(*d->feed.service_origin);
    if (!origin || !account::check_service_origin(*origin)) return fail(kDownloadPageUnavailable);
    if (!d->opener->open_url(origin->serialize(true))) return fail(kDownloadPageUnavailable);
    return json::Value();
  }));
}

}  // namespace ledgrove::desktop::commands
