#include "ledgrove/desktop/commands/backup.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/desktop/commands/end_waits.hpp"
#include "ledgrove/desktop/state/desktop_state.hpp"
#include "ledgrove/desktop/wire/command_results.hpp"
#include "ledgrove/platform/detached_removal.hpp"
#include "ledgrove/platform/secret_bytes.hpp"
#include "ledgrove/platform/secret_string.hpp"
#include "ledgrove/runs/coordinator.hpp"
#include "ledgrove/vault/backup.hpp"

namespace ledgrove::desktop::commands {
namespace {

using Answer = shell::CommandAnswer;
template <class T>
using Coded = std::expected<T, std::string>;

Answer refuse(std::string_view code) { return std::unexpected(std::string(code)); }

// The writers give compact JSON text; the dispatcher wants the value.
Answer answer_from(const std::string& text) {
  auto value = contracts::json::read_json_ordered(text);
  if (!value) return refuse("RESULT_WRITE_FAILED");
  return std::move(*value);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A URL scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
std::optional<std::size_t> scheme_length(std::string_view entry) {
  if (entry.empty() || !((entry[0] >= 'a' && entry[0] <= 'z') || (entry[0] >= 'A' && entry[0] <= 'Z'))) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < entry.size(); ++i) {
    const char c = entry[i];
    if (c == ':') return i;
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '+' || c == '-' || c == '.';
    if (!allowed) return std::nullopt;
  }
  return std::nullopt;
}

// --- the managed states --------------------------------------------------------------------------

std::shared_ptr<DesktopState> desktop_state(const shell::CommandContext& c) {
  return c.states == nullptr ? nullptr : c.states->get<DesktopState>(shell::state_names::kDesktopState);
}
std::shared_ptr<runs::RunCoordinator> coordinator(const shell::CommandContext& c) {
  return c.states == nullptr ? nullptr : c.states->get<runs::RunCoordinator>(shell::state_names::kRunCoordinator);
}

std::string_view text_argument(const shell::CommandContext& c, std::size_t index) {
  const std::string* text = index < c.args.size() ? c.args[index].if_string() : nullptr;
  return text == nullptr ? std::string_view() : std::string_view(*text);
}

// --- replies -------------------------------------------------------------------------------------

std::vector<wire::MissingManagedInput> missing_inputs(const std::vector<vault::ManagedInputRow>& rows) {
  std::vector<wire::MissingManagedInput> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back({row.relative_name, row.sha256});
  return out;
}

wire::BackupSummary summary_of(const vault::BackupInspection& inspection) {
  return wire::BackupSummary{
      .schema_version = inspection.schema_version,
      .run_ids = inspection.run_ids,
      .non_terminal_run_ids = inspection.non_terminal_run_ids,
      .result_revisions = inspection.revision_count,
      .financial_history_events = inspection.financial_history_count,
      .mappings = inspection.mapping_count,
      .managed_inputs_missing = missing_inputs(inspection.managed_inputs),
  };
}

wire::RestoreOutcome outcome_of(const vault::RestoreOutcome& restored) {
  return wire::RestoreOutcome{
      .imported_run_ids = restored.imported_run_ids,
      .pending_recovery = restored.pending_recovery,
      .restored_installation_credentials = restored.restored_installation_credentials,
      .managed_inputs_missing = missing_inputs(restored.managed_inputs),
      .schema_version = restored.schema_version,
  };
}

// --- the dialogs ---------------------------------------------------------------------------------

enum class DialogKind : std::uint8_t { SaveFile, OpenFile, Folder };

std::vector<shell::FileFilter> backup_filter() {
  return {shell::FileFilter{std::string(kBackupFilterName), {"*.db"}}};
}

// The dialog's choice (none: dismissed) or its failure, on the blocking pool.
Coded<std::optional<std::filesystem::path>> show_dialog(shell::DialogProvider& dialogs, DialogKind kind) {
  switch (kind) {
    case DialogKind::SaveFile:
      return dialogs.save_file("", std::string(kBackupProposedName), backup_filter());
    case DialogKind::OpenFile: {
      auto files = dialogs.open_files("", backup_filter(), false);
      if (!files) return std::unexpected(std::move(files.error()));
      if (files->empty()) return std::optional<std::filesystem::path>();
      return std::optional<std::filesystem::path>(std::move(files->front()));
    }
    case DialogKind::Folder:
      return dialogs.pick_folder("");
  }
  return std::unexpected(std::string(kBackupDialogFailed));
}

// Registers the picked path and keeps its handle in the slot. The handle is this pick's own, so
// when the slot cannot take it the entry is released again rather than left for nothing to name.
Coded<std::string> pick_handle(DesktopState& state, const std::filesystem::path& path, BackupSlot slot) {
  auto registered = state.register_inputs(std::vector<std::filesystem::path>{path});
  if (!registered) return std::unexpected(std::string(to_text(registered.error())));
  std::string handle = std::move(registered->front().handle);
  if (auto kept = state.register_backup_path(slot, handle); !kept) {
    (void)state.release_input(handle);
    return std::unexpected(std::string(to_text(kept.error())));
  }
  return handle;
}

shell::CommandFunction dialog_command(const BackupCommandDeps& deps, DialogKind kind, BackupSlot slot) {
  return [pool = deps.pool, dialogs = deps.dialogs, keeping = deps.keeping, kind,
          slot](const shell::CommandContext& c) -> Answer {
    if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
    auto state = desktop_state(c);
    if (!state || !pool || !dialogs) return refuse(shell::kCommandUnavailable);
    // No one is asked where to put a backup that would be refused.
    if (slot == BackupSlot::BackupDestination && keeping && keeping->awaits_key()) return refuse(kRecoveryKeyNotKept);
    auto chosen = run_blocking(*pool, [dialogs, kind] { return show_dialog(*dialogs, kind); }, kBackupDialogFailed);
    if (!chosen || !*chosen) return refuse(kBackupDialogFailed);
    if (!**chosen) return contracts::json::Value();  // dismissed: no slot and no handle changes
    auto path = local_path_of_entry((***chosen).native());
    if (!path) return refuse(kBackupPathUnavailable);
    auto handle = pick_handle(*state, *path, slot);
    if (!handle) return std::unexpected(std::move(handle.error()));
    return answer_from(wire::write_input_handle(wire::InputHandle{std::move(*handle)}));
  };
}

// --- the acting commands -------------------------------------------------------------------------

// Asked while a work runs: a code once the work is given up, none meanwhile.
using GiveUp = std::function<std::optional<std::string_view>()>;

// The answer of a write that may come before its writer returns: a backup's key is answered once
// the backup is at its final name, while its writer goes on with what is left in the folder. The
// first answer given is the one; the writer's own at its return is then for nobody.
class EarlyAnswer {
 public:
  void give(Answer answer) {
    if (given_.exchange(true, std::memory_order_acq_rel)) return;
    promise_.set_value(std::move(answer));
  }
  [[nodiscard]] std::future<Answer> future() { return promise_.get_future(); }

 private:
  std::atomic<bool> given_{false};
  std::promise<Answer> promise_;
};

// How often a backup being written is looked at for a call into its destination that does not
// return; small beside the bound it is given up at.
constexpr auto kGiveUpStep = std::chrono::milliseconds(50);

// The work's answer, or `given_up`'s code as soon as it has one: the work then goes on on its
// thread, and its answer, whenever it comes, goes to nobody. The work writes into a folder the
// person chose, which may hold it for as long as the folder does not answer: it runs on a writer's
// thread of its own, never on the pool the dialogs and the checks need.
// With `early`, the answer is the first one given there: the work's own at its return, or one it
// gave before.
template <class Work>
Answer wait_unless_given_up(FolderWriters& writers, FolderWriters::Kind kind, std::string_view name, Work&& work,
                            const GiveUp& given_up, std::shared_ptr<EarlyAnswer> early = {}) {
  if (!given_up && !early) {
    auto done = run_writing(writers, kind, name, std::forward<Work>(work), kBackupTaskFailed);
    if (!done) return std::unexpected(std::move(done.error()));
    return std::move(*done);
  }
  try {
    if (!early) early = std::make_shared<EarlyAnswer>();
    auto answer = early->future();
    auto ran = writers.run(kind, name, [early, work = std::forward<Work>(work)]() mutable {
      try {
        early->give(work());
      } catch (...) {
        early->give(refuse(kBackupTaskFailed));
      }
    });
    if (!ran) return refuse(kBackupTaskFailed);
    if (given_up) {
      while (answer.wait_for(kGiveUpStep) != std::future_status::ready) {
        if (const auto code = given_up()) return refuse(*code);
      }
    }
    return answer.get();
  } catch (...) {
    return refuse(kBackupTaskFailed);
  }
}

// Runs `work` on a writer's thread with the quiesce guard held from before the handles are
// resolved until the work has ended or been given up; the guard goes on every path out.
template <class Resolve, class Work>
Answer under_quiesce(runs::RunCoordinator& coordinator, Resolve&& resolve, FolderWriters& writers,
                     FolderWriters::Kind kind, std::string_view name, Work&& work, const GiveUp& given_up = {},
                     const std::shared_ptr<EarlyAnswer>& early = {}) {
  auto guard = coordinator.quiesce_runs(runs::QuiesceScope::Workspace);
  if (!guard) return refuse(kRunActive);
  auto resolved = resolve();
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return wait_unless_given_up(
      writers, kind, name,
      [work = std::forward<Work>(work), inputs = std::move(*resolved)]() mutable { return work(std::move(inputs)); },
      given_up, early);
}

// The recovery key typed by the user, parsed on the pool; the text's working copy and the key are
// zeroed by their owners.
Coded<vault::WorkspaceKey> parse_key(const platform::SecretString& text) {
  auto key = vault::parse_recovery_key(text.view());
  if (!key) return std::unexpected(std::string(key.error().text()));
  return *key;
}

// The answer of a backup at its final name: its recovery key, unless its page ended while it was
// written, and the backup has been taken away with its key.
Answer key_answer(UnkeptBackups* keeping, UnkeptBackups::Ticket ticket, vault::KeyView key) {
  if (keeping != nullptr && !keeping->placed(ticket)) return refuse(kBackupNotKept);
  wire::BackupCreated created;
  {
    const vault::RecoveryKey text = vault::format_recovery_key(key);
    created.recovery_key.assign(text.text());
  }
  std::string reply = wire::write_recovery_key(created);
  platform::secure_zero(created.recovery_key.data(), created.recovery_key.size());
  auto answer = answer_from(reply);
  platform::secure_zero(reply.data(), reply.size());
  return answer;
}

Answer create_vault_backup(const BackupCommandDeps& deps, const shell::CommandContext& c) {
  if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
  auto state = desktop_state(c);
  auto coord = coordinator(c);
  if (!state || !coord || !deps.writers) return refuse(shell::kCommandUnavailable);
  const std::string destination_handle(text_argument(c, 0));
  // The page's "Backup portátil" says that it shows the key it is answered; a script that asks
  // without it keeps the key itself, and no "Sair" waits for it.
  const bool* shows_key = c.args.size() > 1 ? c.args[1].if_bool() : nullptr;
  const KeyShown shown = shows_key != nullptr && *shows_key ? KeyShown::OnScreen : KeyShown::Nowhere;
  // Unkept from here on: a page that ends meanwhile leaves nothing of this backup behind, and the
  // tray's quit waits for it while a screen shows its key. Refused, with nothing done, while
  // another backup's key waits.
  const auto keeping = deps.keeping;
  // Every call the backup makes into its destination is marked on this. While nobody ends, the
  // backup waits for its folder however long each call takes (a share that answers late, a long
  // flush); while an end waits, one that has not returned for the end's bound (a share or a stick
  // that stopped answering) gives the backup up as failed, so that no quit, sign-out or page waits
  // for that folder.
  const auto watch = std::make_shared<vault::BackupWatch>();
  const auto early = std::make_shared<EarlyAnswer>();
  UnkeptBackups::Ticket ticket = 0;
  if (keeping) {
    const auto begun = keeping->begin(shown, watch);
    if (!begun) return refuse(kRecoveryKeyNotKept);
    ticket = *begun;
  }
  const GiveUp given_up = [keeping, ticket, watch]() -> std::optional<std::string_view> {
    const auto now = vault::BackupWatch::Clock::now();
    const bool an_end_waits = end_waits().any();
    const bool gone = keeping ? keeping->give_up_stalled(ticket, now, kEndWaitLimit, an_end_waits)
                              : watch->give_up_if_stalled(now, kEndWaitLimit, an_end_waits);
    if (!gone) return std::nullopt;
    return vault::to_text(vault::VaultErrorCode::RecoveryCopy);
  };
  auto answer = under_quiesce(
      *coord,
      [&]() -> Coded<std::filesystem::path> {
        auto path = state->resolve_backup_handle(BackupSlot::BackupDestination, destination_handle);
        if (!path) return std::unexpected(std::string(to_text(path.error())));
        // The writer of a backup given up is held by its folder until the folder answers, which
        // may be never: a backup tried again there would only be held behind it. One into
        // another folder goes on.
        if (keeping && !keeping->writes_into(ticket, path->parent_path())) {
          return std::unexpected(std::string(vault::to_text(vault::VaultErrorCode::RecoveryCopy)));
        }
        return std::move(*path);
      },
      *deps.writers, FolderWriters::Kind::Backup, "backup-write",
      [store = coord->store_handle(), keeping, ticket, watch, early](std::filesystem::path destination) -> Answer {
        // The writer counts as out until it leaves here, whichever way: its key may have gone out at
        // the placing, and no end waits for what it did in the folder after that.
        struct Returned {
          UnkeptBackups* keeping;
          UnkeptBackups::Ticket ticket;
          ~Returned() {
            if (keeping != nullptr) keeping->writer_returned(ticket);
          }
        } const returned{keeping.get(), ticket};
        // A backup that a signal could not take away is not written at all.
        bool unarmed = false;
        bool answered = false;
        auto key = vault::create_backup(
            *store, destination,
            [&](const std::filesystem::path& temporary) {
              unarmed = keeping && !keeping->writing(ticket, destination, temporary);
              return !unarmed;
            },
            watch.get(),
            [&](const std::filesystem::path& name, platform::FileIdentity file) {
              if (keeping) keeping->made(ticket, name, file);
            },
            // Whole at its name: the key is answered now, and the calls left in the folder follow
            // here without anyone waiting for them.
            [&](vault::KeyView placed_key) {
              answered = true;
              early->give(key_answer(keeping.get(), ticket, placed_key));
            });
        if (unarmed) return refuse(kBackupRemovalUnavailable);
        if (!key) return refuse(key.error().text());
        platform::ZeroOnExit<vault::WorkspaceKey> wipe_key(*key);
        if (answered) return contracts::json::Value();  // the key went out at its placing
        return key_answer(keeping.get(), ticket, *key);
      },
      given_up, early);
  // Whatever failed wrote nothing that stays (the backup removes its own files on failure).
  if (!answer && keeping) keeping->failed(ticket);
  return answer;
}

Answer keep_vault_backup(const BackupCommandDeps& deps, const shell::CommandContext& c) {
  if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
  if (deps.keeping) deps.keeping->kept();
  return contracts::json::Value();
}

Answer get_vault_backup_status(const BackupCommandDeps& deps, const shell::CommandContext& c) {
  if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
  // The page says on each read whether its "Encerrar sessão" waits for the backup; a caller that
  // says nothing changes nothing.
  const bool* sign_out_waits = c.args.empty() ? nullptr : c.args[0].if_bool();
  if (sign_out_waits != nullptr && deps.keeping) deps.keeping->sign_out_waits(*sign_out_waits);
  contracts::json::Object out;
  out.emplace("quitWaits", contracts::json::Value(deps.keeping && deps.keeping->quit_waiting()));
  out.emplace("quitRequests", contracts::json::Value::unsigned_integer(deps.keeping ? deps.keeping->quit_requests() : 0));
  const auto lost = deps.keeping ? deps.keeping->take_lost() : std::nullopt;
  out.emplace("lost", lost ? contracts::json::Value(std::string(*lost)) : contracts::json::Value());
  return contracts::json::Value(std::move(out));
}

Answer inspect_vault_backup(const BackupCommandDeps& deps, const shell::CommandContext& c) {
  if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
  auto state = desktop_state(c);
  if (!state || !deps.pool) return refuse(shell::kCommandUnavailable);
  auto path = state->resolve_input_handle(text_argument(c, 0));
  if (!path) return refuse(to_text(path.error()));
  auto key_text = std::make_shared<platform::SecretString>(std::string(text_argument(c, 1)));
  auto done = run_blocking(*deps.pool, [source = std::move(*path), key_text]() -> Answer {
    auto key = parse_key(*key_text);
    key_text->clear();
    if (!key) return std::unexpected(std::move(key.error()));
    platform::ZeroOnExit<vault::WorkspaceKey> wipe_key(*key);
    auto inspection = vault::inspect_backup(source, *key);
    if (!inspection) return refuse(inspection.error().text());
    return answer_from(wire::write_backup_summary(summary_of(*inspection)));
  }, kBackupTaskFailed);
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(*done);
}

// Writers of restores given up that their folders still hold.
std::atomic<std::size_t> held_restore_writer_count{0};

// One restore's writer, as whoever gives it up and the writer itself see it.
class RestoreWriter {
 public:
  // Given up while the writer is still out: a stray from here on, until it returns.
  void given_up() {
    const std::lock_guard hold(mutex_);
    if (returned_ || given_up_) return;
    given_up_ = true;
    held_restore_writer_count.fetch_add(1, std::memory_order_acq_rel);
  }
  void returned() {
    const std::lock_guard hold(mutex_);
    returned_ = true;
    if (given_up_) held_restore_writer_count.fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  std::mutex mutex_;
  bool given_up_ = false;
  bool returned_ = false;
};

// The restores whose command has not answered yet: a sign-out waits for each one's answer before
// it ends the session, so that no session begins with the last one's restore holding the
// coordinator.
class RestoresInFlight {
 public:
  void began() {
    const std::lock_guard hold(mutex_);
    ++count_;
  }
  void answered() {
    const std::lock_guard hold(mutex_);
    if (--count_ == 0) all_answered_.notify_all();
  }
  void wait_until_all_answered() {
    std::unique_lock hold(mutex_);
    all_answered_.wait(hold, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_answered_;
  std::size_t count_ = 0;
};

RestoresInFlight& restores_in_flight() {
  static RestoresInFlight restores;
  return restores;
}

// One restore command, from its call to its answer, whatever the answer is.
class RestoreInFlight {
 public:
  RestoreInFlight() { restores_in_flight().began(); }
  ~RestoreInFlight() { restores_in_flight().answered(); }
  RestoreInFlight(const RestoreInFlight&) = delete;
  RestoreInFlight& operator=(const RestoreInFlight&) = delete;
};

// A given-up restore's names, by a process of their own for each folder, so that a folder that
// stalls holds neither this thread nor the other folder's removals. Where no process can be
// started, the private copy (in the program's runtime folder) is removed here; the names in the
// destination are left to the termination handler, which the exit hands them to in the same way.
void take_away(const vault::RestoreNames::Taken& taken) {
  const auto removals_of = [](const std::vector<vault::RestoreNames::Name>& names) {
    std::vector<platform::DetachedRemoval> removals;
    removals.reserve(names.size());
    for (const auto& name : names) {
      removals.push_back({name.path,
                          name.entry == vault::SourceCopyEntry::Folder ? platform::RemovedAs::Folder
                                                                       : platform::RemovedAs::File,
                          name.made});
    }
    return removals;
  };
  if (const auto destination = removals_of(taken.destination); !destination.empty()) {
    (void)platform::remove_detached(destination);
  }
  if (const auto copy = removals_of(taken.copy); !copy.empty() && !platform::remove_detached(copy)) {
    for (const auto& removal : copy) {
      std::error_code ignored;
      std::filesystem::remove(removal.path, ignored);
    }
  }
}

Answer restore_vault_backup(const BackupCommandDeps& deps, const shell::CommandContext& c) {
  if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
  auto state = desktop_state(c);
  auto coord = coordinator(c);
  if (!state || !coord || !deps.writers) return refuse(shell::kCommandUnavailable);
  const RestoreInFlight in_flight;
  const std::string source_handle(text_argument(c, 0));
  auto key_text = std::make_shared<platform::SecretString>(std::string(text_argument(c, 1)));
  const std::string destination_handle(text_argument(c, 2));
  using Paths = std::pair<std::filesystem::path, std::filesystem::path>;
  // Every call the restore makes into its destination and into the backup's file is marked on
  // this. While an end waits ("Sair", the exit), one that has not returned for the end's bound (a
  // share that stopped answering) gives the restore up as failed: its names go by a process of
  // their own, its writer makes no further call there, and the coordinator's hold goes with this
  // answer, so that the end goes on. Nobody ending, a restore waits however long its calls take.
  const auto watch = std::make_shared<vault::BackupWatch>(vault::BackupWatch::Moves::DoNotPlace);
  const auto names = std::make_shared<vault::RestoreNames>();
  const auto writer = std::make_shared<RestoreWriter>();
  const GiveUp given_up = [watch, names, writer]() -> std::optional<std::string_view> {
    if (!watch->give_up_if_stalled(vault::BackupWatch::Clock::now(), kEndWaitLimit, end_waits().any()))
      return std::nullopt;
    writer->given_up();
    take_away(names->names());
    return vault::to_text(vault::VaultErrorCode::RecoveryCopy);
  };
  return under_quiesce(
      *coord,
      [&]() -> Coded<Paths> {
        auto source = state->resolve_backup_handle(BackupSlot::BackupSource, source_handle);
        if (!source) return std::unexpected(std::string(to_text(source.error())));
        auto destination = state->resolve_backup_handle(BackupSlot::RestoreDestination, destination_handle);
        if (!destination) return std::unexpected(std::string(to_text(destination.error())));
        return Paths{std::move(*source), std::move(*destination)};
      },
      *deps.writers, FolderWriters::Kind::Restore, "restore-write",
      [key_text, watch, names, writer](Paths paths) -> Answer {
        auto key = parse_key(*key_text);
        key_text->clear();
        if (!key) {
          writer->returned();
          return std::unexpected(std::move(key.error()));
        }
        platform::ZeroOnExit<vault::WorkspaceKey> wipe_key(*key);
        auto restored = vault::restore_backup(paths.first, *key, paths.second, watch.get(), names.get());
        writer->returned();
        if (!restored) return refuse(restored.error().text());
        return answer_from(wire::write_restore_outcome(outcome_of(*restored)));
      },
      given_up);
}

}  // namespace

std::size_t held_restore_writers() noexcept { return held_restore_writer_count.load(std::memory_order_acquire); }

void wait_for_restores_to_answer() {
  // An end waits from here: a restore whose call into its folders is out past the end's bound is
  // given up by its own command, which then answers; one whose calls return goes on to its end.
  const EndWaits::Hold ending = end_waits().hold();
  restores_in_flight().wait_until_all_answered();
}

std::optional<std::filesystem::path> local_path_of_entry(std::string_view entry) {
  const auto scheme = scheme_length(entry);
  if (!scheme) return std::filesystem::path(entry);
  if (!iequals(entry.substr(0, *scheme), "file")) return std::nullopt;
  std::string_view rest = entry.substr(*scheme + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !iequals(host, "localhost")) return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/') || rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  std::string path;
  path.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path.push_back(rest[i]);
      continue;
    }
    if (i + 2 >= rest.size()) return std::nullopt;
    const int high = hex_digit(rest[i + 1]);
    const int low = hex_digit(rest[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    path.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return std::filesystem::path(std::move(path));
}

void register_backup_commands(shell::CommandRegistry& registry, BackupCommandDeps deps) {
  registry.add("select_backup_destination",
               dialog_command(deps, DialogKind::SaveFile, BackupSlot::BackupDestination));
  registry.add("select_backup_source", dialog_command(deps, DialogKind::OpenFile, BackupSlot::BackupSource));
  registry.add("select_restore_destination",
               dialog_command(deps, DialogKind::Folder, BackupSlot::RestoreDestination));
  registry.add("create_vault_backup",
               [deps](const shell::CommandContext& c) { return create_vault_backup(deps, c); });
  registry.add("inspect_vault_backup",
               [deps](const shell::CommandContext& c) { return inspect_vault_backup(deps, c); });
  registry.add("restore_vault_backup",
               [deps](const shell::CommandContext& c) { return restore_vault_backup(deps, c); });
  registry.add("keep_vault_backup", [deps](const shell::CommandContext& c) { return keep_vault_backup(deps, c); });
  registry.add("get_vault_backup_status",
               [deps](const shell::CommandContext& c) { return get_vault_backup_status(deps, c); });
}

}  // namespace ledgrove::desktop::commands
