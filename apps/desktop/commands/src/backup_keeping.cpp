#include "ledgrove/desktop/commands/backup_keeping.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "ledgrove/platform/detached_removal.hpp"
#include "ledgrove/platform/temporary_claim.hpp"
#include "ledgrove/vault/backup.hpp"

namespace ledgrove::desktop::commands {

UnkeptBackups::UnkeptBackups(Arming arming) : arming_(std::move(arming)) {}

bool UnkeptBackups::awaiting_key_locked() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.abandoned; });
}

// A backup begun whose key a screen shows, or is to show once it is written; one whose page ended
// shows nothing any more.
bool UnkeptBackups::holds_quit_locked() const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [](const Entry& e) { return !e.abandoned && e.shown == KeyShown::OnScreen; });
}

bool UnkeptBackups::awaits_key() const {
  std::lock_guard hold(mutex_);
  return awaiting_key_locked();
}

std::optional<UnkeptBackups::Ticket> UnkeptBackups::begin(KeyShown shown, std::shared_ptr<vault::BackupWatch> watch) {
  std::lock_guard hold(mutex_);
  if (awaiting_key_locked()) return std::nullopt;
  const Ticket ticket = next_++;
  lost_.reset();
  entries_.push_back(Entry{.ticket = ticket, .paths = {}, .armed = {}, .made = {}, .in_place = false,
                           .abandoned = false, .shown = shown, .watch = std::move(watch), .folder = {}});
  return ticket;
}

bool UnkeptBackups::writes_into(Ticket ticket, const std::filesystem::path& folder) {
  std::filesystem::path named = folder.lexically_normal();
  if (!named.has_filename() && named.has_relative_path()) named = named.parent_path();  // "a/b/" as "a/b"
  std::lock_guard hold(mutex_);
  auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.ticket == ticket; });
  if (found == entries_.end()) return false;
  if (std::any_of(strays_.begin(), strays_.end(), [&](const auto& stray) { return stray.second == named; })) {
    return false;
  }
  found->folder = named;
  return true;
}

bool UnkeptBackups::writing(Ticket ticket, const std::filesystem::path& destination,
                            const std::filesystem::path& temporary) {
  std::lock_guard hold(mutex_);
  auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.ticket == ticket; });
  if (found == entries_.end()) return false;
  found->paths = {destination, temporary, platform::temporary_lock_path(temporary)};
  for (std::string_view suffix : vault::kDatabaseCompanionSuffixes) {
    found->paths.emplace_back(temporary.native() + std::string(suffix));
  }
  found->made.assign(found->paths.size(), std::nullopt);
  if (!arming_.arm) return true;
  for (const auto& path : found->paths) {
    auto entry = arming_.arm(path);
    if (!entry) {
      // A name a signal would leave behind: the backup is not made, so nothing is there to remove.
      let_go(*found);
      found->paths.clear();
      found->made.clear();
      return false;
    }
    found->armed.push_back(*entry);
  }
  return true;
}

void UnkeptBackups::made(Ticket ticket, const std::filesystem::path& name, platform::FileIdentity file) {
  std::lock_guard hold(mutex_);
  auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.ticket == ticket; });
  if (found == entries_.end() || found->paths.size() < 2) return;
  const auto tell = [&](std::size_t at) {
    found->made.at(at) = file;
    if (arming_.made && at < found->armed.size()) arming_.made(found->armed[at], file);
  };
  for (std::size_t at = 0; at < found->paths.size(); ++at) {
    if (found->paths[at] == name) tell(at);
  }
  // Until the backup is placed, its final name is compared with the temporary's file: a file
  // someone else put there is not that one and stays, and a rename or a link still out when the
  // backup was given up brings that file there on a file system that keeps one inode per file.
  // Once placed, the file read at the final name replaces it (the vault tells it by that name): a
  // file system that numbers each name itself gives the link's new name a number of its own.
  if (name == found->paths[1]) tell(0);
}

void UnkeptBackups::let_go(Entry& entry) {
  if (arming_.let_go) {
    for (const std::size_t armed : entry.armed) arming_.let_go(armed);
  }
  entry.armed.clear();
}

void UnkeptBackups::take_away(std::vector<Entry> gone) {
  // With the lock let go, and by a process of its own: the backup's folder may stall (a network
  // share), where a removal waits for as long as the folder does, and this runs on the window's
  // thread at a sign-out or a page's end, and on the way out at "Sair"; the tray's line, the
  // page's calls and the quit would wait for it. The destination goes last: while it is there no
  // other backup is begun under its name, so none of that one's names can be among these. Once
  // handed over, the names are let go of by the termination handler (the remover takes them
  // whatever comes); only when no process could be started are they removed here, as the one way
  // left, before they are let go.
  // Each name goes only while it holds the file the backup made there, where that is known.
  std::vector<platform::DetachedRemoval> removals;
  for (const Entry& entry : gone) {
    const auto removal = [&entry](std::size_t at) {
      return platform::DetachedRemoval{entry.paths[at], platform::RemovedAs::File,
                                       at < entry.made.size() ? entry.made[at] : std::nullopt};
    };
    for (std::size_t i = entry.paths.size(); i > 1; --i) removals.push_back(removal(i - 1));
    if (!entry.paths.empty()) removals.push_back(removal(0));
  }
  if (!removals.empty() && !platform::remove_detached(removals)) {
    for (const platform::DetachedRemoval& removal : removals) {
      (void)platform::remove_if_made(removal.path.c_str(), removal.as, removal.made ? &*removal.made : nullptr);
    }
  }
  for (Entry& entry : gone) let_go(entry);
}

bool UnkeptBackups::placed(Ticket ticket) {
  std::vector<Entry> gone;
  {
    std::lock_guard hold(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.ticket == ticket; });
    if (found == entries_.end()) return false;
    // Its writer goes on with what is left in the folder, which no end waits for.
    finishing_.try_emplace(ticket);
    if (!found->abandoned) {
      found->in_place = true;
      return true;
    }
    gone.push_back(std::move(*found));
    entries_.erase(found);
    settle();
  }
  take_away(std::move(gone));
  return false;
}

void UnkeptBackups::failed(Ticket ticket) {
  std::lock_guard hold(mutex_);
  auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.ticket == ticket; });
  if (found == entries_.end()) return;
  let_go(*found);
  entries_.erase(found);
  settle();
}

bool UnkeptBackups::give_up_stalled(Ticket ticket, vault::BackupWatch::Clock::time_point now,
                                    vault::BackupWatch::Clock::duration bound, bool an_end_waits) {
  std::vector<Entry> gone;
  {
    std::lock_guard hold(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.ticket == ticket; });
    // One in place has made its last call there: its key is out, and only the person ends it.
    if (found == entries_.end() || found->in_place || !found->watch) return false;
    if (!found->watch->give_up_if_stalled(now, bound, an_end_waits)) return false;
    strays_.emplace(ticket, found->folder);
    gone.push_back(std::move(*found));
    entries_.erase(found);
    settle();
  }
  take_away(std::move(gone));
  return true;
}

void UnkeptBackups::writer_returned(Ticket ticket) {
  std::lock_guard hold(mutex_);
  strays_.erase(ticket);
  if (auto found = finishing_.find(ticket); found != finishing_.end()) {
    if (arming_.let_go) {
      for (const std::size_t armed : found->second) arming_.let_go(armed);
    }
    finishing_.erase(found);
  }
}

std::size_t UnkeptBackups::strays() const {
  std::lock_guard hold(mutex_);
  return strays_.size() + finishing_.size();
}

void UnkeptBackups::kept() {
  std::lock_guard hold(mutex_);
  std::erase_if(entries_, [this](Entry& e) {
    if (!e.in_place) return false;
    // The backup stays; the names its writer has still to remove (the temporary's, the lock
    // file) stay with the termination handler until it has, so that an end meanwhile takes them.
    if (auto finishing = finishing_.find(e.ticket); finishing != finishing_.end() && e.armed.size() > 1) {
      finishing->second.assign(e.armed.begin() + 1, e.armed.end());
      e.armed.resize(1);
    }
    let_go(e);
    return true;
  });
  settle();
}

bool UnkeptBackups::abandon_all(std::vector<Entry>& gone) {
  const bool any = !entries_.empty();
  std::erase_if(entries_, [&gone](Entry& e) {
    if (!e.in_place) {
      e.abandoned = true;  // taken away by placed(), or by nothing when it fails
      return false;
    }
    gone.push_back(std::move(e));
    return true;
  });
  settle();
  return any;
}

void UnkeptBackups::settle() {
  if (!holds_quit_locked()) quit_waiting_ = false;
}

void UnkeptBackups::sign_out_waits(bool waits) {
  std::lock_guard hold(mutex_);
  if (!waits) {
    sign_out_hold_.reset();
  } else if (!sign_out_hold_) {
    sign_out_hold_.emplace(end_waits().hold());
  }
}

bool UnkeptBackups::page_ended() {
  std::vector<Entry> gone;
  bool any = false;
  {
    std::lock_guard hold(mutex_);
    sign_out_hold_.reset();  // the page that waited is gone
    any = abandon_all(gone);
    if (any) lost_for_next_page_ = kBackupLostPageEnded;
  }
  take_away(std::move(gone));
  return any;
}

void UnkeptBackups::page_loaded() {
  std::lock_guard hold(mutex_);
  sign_out_hold_.reset();  // the page before, whose sign-out may have waited, is gone
  if (lost_for_next_page_) lost_ = std::exchange(lost_for_next_page_, std::nullopt);
}

bool UnkeptBackups::program_ending() {
  std::vector<Entry> gone;
  bool any = false;
  {
    std::lock_guard hold(mutex_);
    any = abandon_all(gone);
  }
  take_away(std::move(gone));
  return any;
}

void UnkeptBackups::session_ended() {
  std::vector<Entry> gone;
  {
    std::lock_guard hold(mutex_);
    sign_out_hold_.reset();  // the sign-out, if it waited, has gone on
    if (abandon_all(gone)) lost_ = kBackupLostSessionEnded;
  }
  take_away(std::move(gone));
}

void UnkeptBackups::session_began() {
  std::lock_guard hold(mutex_);
  lost_.reset();
  lost_for_next_page_.reset();
}

bool UnkeptBackups::unkept() const {
  std::lock_guard hold(mutex_);
  return !entries_.empty();
}

bool UnkeptBackups::quit_waits(bool new_request) {
  std::lock_guard hold(mutex_);
  if (!holds_quit_locked()) return false;
  quit_waiting_ = true;
  if (new_request) ++quit_requests_;
  return true;
}

bool UnkeptBackups::quit_waiting() const {
  std::lock_guard hold(mutex_);
  return quit_waiting_;
}

std::uint64_t UnkeptBackups::quit_requests() const {
  std::lock_guard hold(mutex_);
  return quit_requests_;
}

std::optional<std::string_view> UnkeptBackups::take_lost() {
  std::lock_guard hold(mutex_);
  return std::exchange(lost_, std::nullopt);
}

}  // namespace ledgrove::desktop::commands
