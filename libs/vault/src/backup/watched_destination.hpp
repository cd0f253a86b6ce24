#pragma once
// The calls a backup makes into its destination folder, reported to its BackupWatch
// (ledgrove/vault/backup_watch.hpp): SQLite's through a file-system layer that wraps the system's
// own, chosen for the backup's files by the name they are opened under, each system call that
// layer's methods make counted on its own (counted_system_calls.hpp), each system call of the
// steps done outside SQLite through the platform's folder calls, and those steps themselves
// through DestinationCall. The watch is the calling thread's while a
// WatchedDestination lives on it; SQLite makes its file calls on the thread that runs the
// statement, so every call of the backup's writer reaches it. Without a watch nothing is marked
// and the names are the paths as they are.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "ledgrove/platform/folder_calls.hpp"
#include "ledgrove/vault/backup_watch.hpp"

namespace ledgrove::vault {

class WatchedDestination {
 public:
  explicit WatchedDestination(BackupWatch* watch) noexcept;
  ~WatchedDestination();
  WatchedDestination(const WatchedDestination&) = delete;
  WatchedDestination& operator=(const WatchedDestination&) = delete;

 private:
  struct SystemCalls final : platform::FolderCallWatch {
    explicit SystemCalls(BackupWatch* w) noexcept : watch(w) {}
    bool call_begins() noexcept override;
    void call_returned() noexcept override;
    void moved_into_place() noexcept override;
    BackupWatch* watch;
  };
  BackupWatch* before_;
  SystemCalls calls_;
  platform::WatchingFolderCalls watching_;
};

// One call into the destination made outside SQLite, marked while this lives. `allowed` is false
// once the backup was given up: the call is then not to be made.
class DestinationCall {
 public:
  DestinationCall() noexcept;
  ~DestinationCall();
  DestinationCall(const DestinationCall&) = delete;
  DestinationCall& operator=(const DestinationCall&) = delete;
  [[nodiscard]] bool allowed() const noexcept { return allowed_; }

 private:
  BackupWatch* watch_;
  bool allowed_;
};

// The sectors the kernel has written to the disk (or partition) `device` so far; none for a file
// system on no disk of its own.
[[nodiscard]] std::optional<std::uint64_t> sectors_written_to(dev_t device);

// Has the current watch, if any, follow the disk `folder` lies on: while it takes data, a call out
// is making headway. Looks at `folder`, so it is to be made inside a marked call.
void follow_destination_disk(const std::filesystem::path& folder);

// Whether the current watch has given the backup up.
[[nodiscard]] bool destination_given_up() noexcept;

// The name to open or attach `file` under: while a watch is current, a URI that opens it through
// the watching layer; otherwise the path itself.
[[nodiscard]] std::string destination_database_name(const std::filesystem::path& file);

// A "file:" URI (`address`, with its query) opened or attached through the watching layer while a
// watch is current; otherwise `address` as it is.
[[nodiscard]] std::string watched_address(std::string address);

}  // namespace ledgrove::vault
