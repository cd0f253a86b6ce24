#pragma once
// The portable-backup screen's six commands: three dialogs that turn a place the user chose into
// an input handle kept in one of DesktopState's backup slots, and create_vault_backup,
// inspect_vault_backup and restore_vault_backup over those handles. Paths never reach the page.
//
// A backup and a restore hold the coordinator's quiesce guard from before their handles are
// resolved until their blocking work has ended, so no run starts while the workspace is copied
// and two of them never overlap; a refusal is "RUN_ACTIVE" with the slots untouched. Inspection
// reads only the backup file and takes no guard.
//
// The recovery key exists only in create_vault_backup's reply: the key bytes and every working
// copy of its text are zeroed, and nothing here logs or stores it. Until the page says the key
// was kept (keep_vault_backup, when "Guardei a chave" is ticked) the backup is unkept
// (backup_keeping.hpp); meanwhile create_vault_backup and select_backup_destination answer
// RECOVERY_KEY_NOT_KEPT before anything is done or shown. get_vault_backup_status answers
// {"quitWaits": whether the tray's quit waits for that key, "quitRequests": how many times "Sair"
// has waited for a key (each new one brings the key into view), "lost": why the last unkept
// backups were taken away, read once, or null}; its optional "signOutWaits" says whether the
// page's "Encerrar sessão" waits for the backup meanwhile (UnkeptBackups::sign_out_waits).
//
// What the shell must create and manage for these commands:
//   - DesktopState under state_names::kDesktopState (its input store and the three slots);
//   - the RunCoordinator under state_names::kRunCoordinator, which holds the open workspace;
//   - the shared BlockingPool and the DialogProvider in the deps, alive as long as the registry.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ledgrove/desktop/commands/backup_keeping.hpp"
#include "ledgrove/desktop/commands/frame.hpp"
#include "ledgrove/desktop/frame/dialogs.hpp"

namespace ledgrove::desktop::commands {

inline constexpr std::string_view kBackupTaskFailed = "BACKUP_TASK_FAILED";
inline constexpr std::string_view kBackupDialogFailed = "BACKUP_DIALOG_FAILED";
inline constexpr std::string_view kBackupPathUnavailable = "BACKUP_PATH_UNAVAILABLE";
inline constexpr std::string_view kRunActive = "RUN_ACTIVE";

inline constexpr std::string_view kBackupFilterName = "Backup portátil";
inline constexpr std::string_view kBackupProposedName = "ledgrove-backup.db";

struct BackupCommandDeps {
  std::shared_ptr<BlockingPool> pool;
  // The writes of backups and restores: their folders may hold them.
  std::shared_ptr<FolderWriters> writers;
  std::shared_ptr<shell::DialogProvider> dialogs;
  // Whether each backup's key has been kept; none: nothing is tracked (keep and status answer as
  // with nothing unkept).
  std::shared_ptr<UnkeptBackups> keeping;
};

// A dialog's entry as a local path: a plain path unchanged; a "file" URL with an empty host or
// "localhost" as its percent-decoded path; none for any other URL or a file URL that does not
// decode to a path without NUL bytes.
[[nodiscard]] std::optional<std::filesystem::path> local_path_of_entry(std::string_view entry);

// How many writers of restores given up (restore_vault_backup, while an end waited) their folders
// still hold, each on a thread of the blocking pool: the program's end does not wait for them.
[[nodiscard]] std::size_t held_restore_writers() noexcept;

// Waits until every restore asked for (restore_vault_backup) has answered, holding an end
// (end_waits) meanwhile: a restore whose calls return goes on to its answer, and one whose call
// into its folders has been out past the end's bound is given up and answers at once. The
// sign-out waits so before it ends the session; it never waits on a folder itself.
void wait_for_restores_to_answer();

// Adds select_backup_destination, select_backup_source, select_restore_destination,
// create_vault_backup, inspect_vault_backup, restore_vault_backup, keep_vault_backup and
// get_vault_backup_status.
void register_backup_commands(shell::CommandRegistry& registry, BackupCommandDeps deps);

}  // namespace ledgrove::desktop::commands
