#pragma once
// A folder on a real kernel FUSE mount (the program ledgrove_fuse_folder) whose writes, removals,
// renames, creations and reads a test holds and lets go: a write held there holds its file's inode lock
// in the kernel, as a stalled network share does, so what waits behind it waits for real. A held
// operation whose caller is killed is answered at once, so a killed process is let go.
//
// Categories: "write" (write, fsync, truncate, fallocate), "remove" (unlink, rmdir), "rename",
// "create" (create, mknod, mkdir, symlink, link), "read" (read), "flush" (every close's flush, a dying
// process's own included), "all" (every operation, lookups and closes included: a share gone quiet).
// Events: "held", "interrupted" (the caller was interrupted and answered EINTR) and "done" (a held
// operation let go has finished; for "all", goes on).
//
// FuseKind::HighLevel mounts it as most FUSE shares are (sshfs, rclone, s3fs: libfuse's high-level
// defaults): each name numbered by the folder itself, so a hard link's new name has another inode
// number than the old one, and a removed file that is still open renamed to a hidden
// ".fuse_hiddenXXXX" name (held by "rename") until its last close. RenameFlags::Refused answers a
// rename with flags (RENAME_NOREPLACE) EINVAL, as sshfs and most network shares do: a move that must
// not replace is then a hard link and the old name's removal. A hold's name part ending in "$" holds
// only the paths that end with it; a folder's fsync ("fsyncdir", category "write") is told under the
// folder's path ("/" for the mount's root).

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "ledgrove/platform/child_process.hpp"

namespace ledgrove::platform::testing {

enum class FuseKind { Ours, HighLevel };
enum class RenameFlags { Taken, Refused };

class FuseFolder {
 public:
  // Longer than anything a test holds an operation for: reached only by a stuck test.
  static constexpr std::chrono::seconds kGuard{60};

  // Mounts `backing` at `mountpoint` (both existing folders); nullptr with the reason in `*why`
  // when FUSE cannot be used here, for the test to skip with.
  static std::unique_ptr<FuseFolder> mount(const std::filesystem::path& backing,
                                           const std::filesystem::path& mountpoint, std::string* why,
                                           FuseKind kind = FuseKind::Ours,
                                           RenameFlags rename_flags = RenameFlags::Taken) {
    std::vector<std::string> arguments{backing.string(), mountpoint.string()};
    if (kind == FuseKind::HighLevel) {
      arguments.emplace_back("own-inodes");
      arguments.emplace_back("hide-removed");
    }
    if (rename_flags == RenameFlags::Refused) arguments.emplace_back("no-rename-flags");
    auto child = spawn_child(ChildCommand{LEDGROVE_FUSE_FOLDER_PROGRAM, std::move(arguments)});
    if (!child) {
      *why = "ledgrove_fuse_folder cannot be started: " + child.error().message();
      return nullptr;
    }
    std::unique_ptr<FuseFolder> folder(new FuseFolder(std::move(*child), mountpoint));
    const std::string first = folder->next_line();
    if (first == "ready") return folder;
    constexpr std::string_view kUnavailable = "unavailable ";
    *why = first.starts_with(kUnavailable) ? first.substr(kUnavailable.size())
                                           : "ledgrove_fuse_folder did not mount (\"" + first + "\")";
    return nullptr;
  }

  FuseFolder(const FuseFolder&) = delete;
  FuseFolder& operator=(const FuseFolder&) = delete;

  // Lets everything go and unmounts; the program is killed if it has not ended within the guard.
  ~FuseFolder() {
    (void)send("quit\n");
    child_->close_input();
    (void)child_->wait_until(ChildClock::now() + kGuard);
  }

  // With `name_part`, only the operations on a path that holds it.
  void hold(std::string_view category, std::string_view name_part = {}) {
    command("hold " + std::string(category) + (name_part.empty() ? "" : " " + std::string(name_part)));
  }
  void release(std::string_view category) { command("release " + std::string(category)); }
  void slow_writes(int milliseconds) { command("slow write " + std::to_string(milliseconds)); }
  // Every operation, lookups and reads included, answered that late.
  void slow_all(int milliseconds) { command("slow all " + std::to_string(milliseconds)); }
  // The next fsync takes that long ("slowed write fsync <path>" as it begins).
  void slow_next_fsync(int milliseconds) { command("slow fsync " + std::to_string(milliseconds)); }
  // Writes answered at once and sent at the file's next flush or fsync at that rate ("slowed write
  // <op> <path>" as the sending begins); 0 ends it.
  void cache_writes(long long bytes_per_second) { command("cache writes " + std::to_string(bytes_per_second)); }

  // The path of the next event of `kind` and `category` whose path contains `name_part`; events
  // that do not match stay for a later wait. Fails the test (empty answer) after the guard.
  std::string wait_for(std::string_view kind, std::string_view category, std::string_view name_part = {}) {
    const std::string head = std::string(kind) + " " + std::string(category) + " ";
    const auto matches = [&](const std::string& line) {
      if (!line.starts_with(head)) return false;
      // "<kind> <category> <op> <path>[ <errno>]"
      const std::size_t path_at = line.find(' ', head.size());
      return path_at != std::string::npos && line.find(name_part, path_at + 1) != std::string::npos;
    };
    const auto path_of = [&](const std::string& line) {
      const std::size_t from = line.find(' ', head.size()) + 1;
      std::string path = line.substr(from);
      if (kind == "done") path = path.substr(0, path.rfind(' '));
      return path;
    };
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (matches(*it)) {
        std::string path = path_of(*it);
        events_.erase(it);
        return path;
      }
    }
    const auto deadline = ChildClock::now() + kGuard;
    for (;;) {
      std::string line = next_line(deadline);
      if (line.empty()) {
        ADD_FAILURE() << "the FUSE folder told no \"" << head << "\" event for \"" << name_part << "\"";
        return {};
      }
      if (matches(line)) return path_of(line);
      events_.push_back(std::move(line));
    }
  }

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

 private:
  FuseFolder(std::unique_ptr<ChildProcess> child, std::filesystem::path root)
      : child_(std::move(child)), root_(std::move(root)) {}

  // Sends one command and waits for the program's "ok" for it: from then on it holds.
  void command(const std::string& text) {
    if (!send(text + "\n")) {
      ADD_FAILURE() << "the FUSE folder took no command \"" << text << "\"";
      return;
    }
    const auto deadline = ChildClock::now() + kGuard;
    for (;;) {
      std::string line = next_line(deadline);
      if (line.empty()) {
        ADD_FAILURE() << "the FUSE folder did not answer \"" << text << "\"";
        return;
      }
      if (line == "ok " + text) return;
      events_.push_back(std::move(line));
    }
  }

  // Writes to the program with SIGPIPE blocked in this thread, so that a program that has ended
  // (it ends at once where FUSE cannot be used, and any time it crashes) fails the write with
  // EPIPE instead of ending the test program by SIGPIPE: most test programs keep the signal's
  // default. The SIGPIPE the failed write raised is taken before the mask is put back; one that
  // was already pending is left as it was.
  [[nodiscard]] std::expected<void, std::error_code> send(std::string_view text) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &pipe, &before);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    auto written = child_->write_input(text);
    if (!written && written.error() == std::errc::broken_pipe && !was_pending) {
      const timespec at_once{};
      while (sigtimedwait(&pipe, nullptr, &at_once) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return written;
  }

  // One line of the program's output without its end; empty at the deadline or the output's end.
  std::string next_line(ChildClock::time_point deadline = ChildClock::now() + kGuard) {
    for (;;) {
      if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      auto ready = child_->wait_output(deadline);
      if (!ready || !*ready) return {};
      char chunk[512];
      auto got = child_->read_output(chunk);
      if (!got || *got == 0) return {};
      buffer_.append(chunk, *got);
    }
  }

  std::unique_ptr<ChildProcess> child_;
  std::filesystem::path root_;
  std::string buffer_;
  std::deque<std::string> events_;
};

}  // namespace ledgrove::platform::testing
