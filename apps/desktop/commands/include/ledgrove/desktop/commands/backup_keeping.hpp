#pragma once
// The one place that knows whether the recovery key of a backup has been kept.
//
// A portable backup opens only with its recovery key, which exists nowhere but on the page that
// shows it once. So from "Criar backup" until the person ticks "Guardei a chave" (the page's
// keep_vault_backup) a backup is "unkept": its file and everything its writing may leave (the
// temporary, the temporary's lock file, SQLite's "-journal", "-wal" and "-shm" beside it) are
// given to the termination handler, so that SIGTERM, SIGINT and SIGHUP take them away with the
// process; a page whose process ends takes them away too (at once when the backup is in place,
// once its writing is over otherwise), and the page loaded next is told why; so does a sign-out
// that did not wait for it, and the page that shows the key is told; the tray's quit waits while one
// whose key a screen shows is unkept, and ends, taking it away as a signal would, while the key is
// only a script's (it asked the window's command itself). One backup awaits its key at a time:
// another asked for meanwhile is refused before anything is done (RECOVERY_KEY_NOT_KEPT), and one
// whose names the handler cannot take is not made (BACKUP_REMOVAL_UNAVAILABLE), so none is ever
// left by a signal. The key itself never passes through here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "ledgrove/desktop/commands/end_waits.hpp"
#include "ledgrove/platform/file_identity.hpp"
#include "ledgrove/vault/backup_watch.hpp"

namespace ledgrove::desktop::commands {

// Why a backup was taken away without its key having been kept, as the page reads it: the page
// that showed the key (or was to show it) ended, and the page loaded next is told; or the session
// ended under the page that shows it (a script's sign-out), and that page is told.
inline constexpr std::string_view kBackupLostPageEnded = "PAGE_PROCESS_ENDED";
inline constexpr std::string_view kBackupLostSessionEnded = "SESSION_ENDED";
// The answer of a backup whose page ended while it was written: it is gone already.
inline constexpr std::string_view kBackupNotKept = "BACKUP_NOT_KEPT";
// The answer of a backup asked for while another one's key is not kept: nothing was begun.
inline constexpr std::string_view kRecoveryKeyNotKept = "RECOVERY_KEY_NOT_KEPT";
// The answer of a backup whose names the termination handler could not take (its table full, a
// path too long for it): nothing was written.
inline constexpr std::string_view kBackupRemovalUnavailable = "BACKUP_REMOVAL_UNAVAILABLE";

// How long an end waits for what is stuck outside the program: the exit for its threads, and
// whoever waits for a backup for one call into its destination (a folder that stopped answering).
inline constexpr std::chrono::seconds kEndWaitLimit{5};

// Where a backup's key goes: to the page's "Backup portátil", which shows it until it is kept (a
// page that ends takes the backup away, so a screen gone never holds one), or to whoever else asked
// the window's command, a script, whose key no person is shown and nobody could keep at a "Sair".
enum class KeyShown : bool { Nowhere, OnScreen };

class UnkeptBackups {
 public:
  // How a path is given to the termination handler and taken back: `arm` answers the entry to
  // take back, or none when it could not be given (the path would then stay at a signal).
  // `made` tells an entry which file the backup made at its name, once it is known.
  struct Arming {
    std::function<std::optional<std::size_t>(const std::filesystem::path&)> arm;
    std::function<void(std::size_t)> let_go;
    std::function<void(std::size_t, platform::FileIdentity)> made;
  };
  using Ticket = std::uint64_t;

  explicit UnkeptBackups(Arming arming = {});
  UnkeptBackups(const UnkeptBackups&) = delete;
  UnkeptBackups& operator=(const UnkeptBackups&) = delete;

  // "Criar backup" was asked for: unkept from here on. Why an earlier backup went is forgotten:
  // what the page reads from here on is about this one. None while another backup awaits its key
  // (awaits_key): that key is the one way into its file, and the person keeps one at a time.
  // `watch`, when given, is the one the backup's calls into its destination are marked on.
  [[nodiscard]] std::optional<Ticket> begin(KeyShown shown, std::shared_ptr<vault::BackupWatch> watch = {});
  // The backup is to be written into `folder`: false, with nothing noted, while the writer of a
  // backup given up there is still out (the folder holds it, and would hold this one behind it).
  [[nodiscard]] bool writes_into(Ticket ticket, const std::filesystem::path& folder);
  // A backup begun and not yet kept, failed or taken away: no other may begin. One taken away
  // while it is still written holds nobody's key and does not count.
  [[nodiscard]] bool awaits_key() const;
  // The backup's names, known once its destination was found free and before anything is written.
  // Each is given to the termination handler; false when one could not be: what was given is let
  // go again, and the backup must write nothing, as a signal would leave it.
  [[nodiscard]] bool writing(Ticket ticket, const std::filesystem::path& destination,
                             const std::filesystem::path& temporary);
  // The backup made the file at `name`, one of its names (the temporary's lock file, the
  // temporary, the destination as read there once the backup is placed): from here on a removal
  // of that name takes that file and no other. Until the destination is told, it is compared with
  // the temporary's file. The companions SQLite makes beside the temporary go by their names.
  void made(Ticket ticket, const std::filesystem::path& name, platform::FileIdentity file);
  // The backup is in place: true when its key goes to the page; false when the page ended while it
  // was written, and the backup has been taken away. Its writer goes on with what is left in its
  // folder (the temporary's name, the folder's flush, the lock file) until writer_returned, counted
  // among the strays meanwhile: no end waits for it.
  [[nodiscard]] bool placed(Ticket ticket);
  // The backup failed and removed what it wrote itself; nothing is left to keep.
  void failed(Ticket ticket);
  // Asked while the backup is written: when an end waits (`an_end_waits`) and one of its calls
  // into its destination has been out for `bound` at `now`, the backup is given up as failed (no
  // key came out of it, so nobody loses one): its names go as at a page's end, by a process of
  // their own, and a quit no longer waits for it. True when it was given up. Its writer, still
  // held there, is a stray until it returns (writer_returned): it makes no further call there,
  // places nothing and shows no key.
  [[nodiscard]] bool give_up_stalled(Ticket ticket, vault::BackupWatch::Clock::time_point now,
                                     vault::BackupWatch::Clock::duration bound, bool an_end_waits);
  // The backup's writer has returned, whatever it answered: the names it had still to remove after
  // a kept backup's placing are let go of by the termination handler.
  void writer_returned(Ticket ticket);
  // How many writers of backups given up, or of backups placed, are still out: the program's end
  // does not wait for a thread held by a folder.
  [[nodiscard]] std::size_t strays() const;
  // The page says the key shown has been kept: every backup in place stays. One still being
  // written has no key out yet and stays unkept. The names the writer of one kept is still to
  // remove stay with the termination handler until it returns.
  void kept();
  // The page's process ended: what it held is gone, so every unkept backup is taken away (one
  // being written once it is done) and the next page is told. True when there was one.
  bool page_ended();
  // A new page has replaced the one before (its load is committed): why that one's backups went is
  // for this page from here on. Until then the page that is going may still ask, and must not
  // take the reason the next one is to read.
  void page_loaded();
  // The program ends with a backup unkept (an installer's hand-off, or a "Sair" that had no key
  // on a screen to wait for): the same, told to nobody. True when there was one.
  bool program_ending();
  // The session ends with a backup unkept (the page's own sign-out waits for the key, so this is
  // someone else's, a script's): the same, and the page that shows the key is told why.
  void session_ended();
  // A new session is held (a sign-in): why a backup went before belongs to the session or the page
  // that has ended, and is not this session's to read (its page would take it as its own end).
  void session_began();

  // The page's "Encerrar sessão" waits (`waits`) for a backup being written or for its key, or no
  // longer does: while it waits, an end waits (end_waits), and a backup whose folder stopped
  // answering is given up. Let go also when the page or the session ends.
  void sign_out_waits(bool waits);

  // Something begun and not yet kept, failed or taken away.
  [[nodiscard]] bool unkept() const;
  // A quit asks whether it must wait for a key: true while a backup whose key a screen shows (or
  // is to show, once written) is unkept, and the quit is then waiting until none is. A key only a
  // script holds does not hold it: the program's end takes that backup away. `new_request` counts
  // one more "Sair" (the first question of a quit), so that the page brings the key into view for
  // each.
  [[nodiscard]] bool quit_waits(bool new_request);
  // A quit waits for a key now; the page reads it to say why the program stays open.
  [[nodiscard]] bool quit_waiting() const;
  // How many times "Sair" has waited for a key, for the page to see a new one.
  [[nodiscard]] std::uint64_t quit_requests() const;
  // Why the last backups were taken away, for the page loaded next; read once.
  [[nodiscard]] std::optional<std::string_view> take_lost();

 private:
  struct Entry {
    Ticket ticket = 0;
    std::vector<std::filesystem::path> paths;  // what a removal takes away
    std::vector<std::size_t> armed;            // their entries in the termination handler
    std::vector<std::optional<platform::FileIdentity>> made;  // the file made at each, once known
    bool in_place = false;
    bool abandoned = false;  // its page ended while it was written
    KeyShown shown = KeyShown::Nowhere;
    std::shared_ptr<vault::BackupWatch> watch;  // none: never given up
    std::filesystem::path folder;  // by its name: a call into a folder that holds a writer may hold the asker
  };
  bool awaiting_key_locked() const;
  bool holds_quit_locked() const;
  void let_go(Entry& entry);
  // Removes the entries' names and lets the handler go of them; called with the lock let go.
  void take_away(std::vector<Entry> gone);
  // Marks what is still written, and moves what is in place to `gone`; true when anything was.
  bool abandon_all(std::vector<Entry>& gone);
  // No key on a screen is unkept any more: no quit waits for one.
  void settle();

  Arming arming_;
  mutable std::mutex mutex_;
  Ticket next_ = 1;
  std::vector<Entry> entries_;
  bool quit_waiting_ = false;
  std::uint64_t quit_requests_ = 0;
  std::optional<std::string_view> lost_;
  std::optional<std::string_view> lost_for_next_page_;
  std::map<Ticket, std::filesystem::path> strays_;  // each one's folder
  // Writers of backups placed, each with the termination handler's entries it still holds once the
  // backup was kept (the temporary's name and the lock file among them).
  std::map<Ticket, std::vector<std::size_t>> finishing_;
  std::optional<EndWaits::Hold> sign_out_hold_;
};

}  // namespace ledgrove::desktop::commands
