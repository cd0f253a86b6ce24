#pragma once
// How long a backup's destination has kept one of its calls, so that a backup whose folder
// stopped answering can be given up.
//
// A folder on a network share, a FUSE mount or a failing stick can hold a write (or an open, a
// rename, an fsync) for as long as it likes, and nothing in the program can take that call back.
// What can be done is to stop waiting for it: every call the backup makes into its destination
// (SQLite's reads and writes of the file it fills, through a file-system layer of its own, and the
// creation, check and final rename done outside SQLite) is marked here while it runs. Whoever waits
// for the backup asks how long the call in flight has been out and, past a bound, gives the backup
// up: from then on the writer makes no further call there, its final move is never made, and no key
// comes out of it, however late the held call returns. A backup whose calls go on returning, however
// slowly, is never given up; nor is one whose call is out while the disk it writes to goes on
// taking its data (a flush of a large backup onto a slow stick), as the disk's own count of what
// was written to it tells.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace ledgrove::vault {

class BackupWatch {
 public:
  using Clock = std::chrono::steady_clock;

  BackupWatch() = default;
  BackupWatch(const BackupWatch&) = delete;
  BackupWatch& operator=(const BackupWatch&) = delete;

  // A call into the destination begins at `now`; false once the backup was given up, and then the
  // call must not be made. Calls may nest (a check's reads inside a marked step): the outermost
  // one's start counts.
  [[nodiscard]] bool begin(Clock::time_point now = Clock::now());
  // The call begun last has returned.
  void end();
  // How much the destination's disk has had written to it so far (none where that cannot be told:
  // a network share, a FUSE folder); each change seen counts as the call out making headway.
  using WrittenToDisk = std::function<std::optional<std::uint64_t>()>;
  void follow_disk(WrittenToDisk written);
  // Gives the backup up when a call begun at or before `now - bound` is still out and the disk
  // was seen taking nothing since then; true when it is given up, by this call or before.
  bool give_up_if_stalled(Clock::time_point now, Clock::duration bound);
  [[nodiscard]] bool given_up() const;
  // When the outermost call still out began; none while no call is out.
  [[nodiscard]] std::optional<Clock::time_point> in_flight_since() const;

 private:
  mutable std::mutex mutex_;
  std::uint32_t depth_ = 0;
  Clock::time_point since_{};
  bool given_up_ = false;
  WrittenToDisk written_;
  std::optional<std::uint64_t> last_written_;
  Clock::time_point headway_{};  // when the disk's count last changed, as seen here
};

}  // namespace ledgrove::vault
