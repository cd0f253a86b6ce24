#pragma once
// How long a backup's destination has kept one of its calls, so that a backup whose folder
// stopped answering can be given up when an end waits for it.
//
// A folder on a network share, a FUSE mount or a failing stick can hold a write (or an open, a
// rename, an fsync) for as long as it likes, and nothing in the program can take that call back.
// What can be done is to stop waiting for it: every call the backup makes into its destination
// (SQLite's reads and writes of the file it fills, through a file-system layer of its own, and each
// system call of the creation, check and final move done outside SQLite) is marked here while it
// runs. A share may also answer every call late, or flush a large file for minutes, and still be
// making progress: while nobody ends, a backup waits for its folder however long that takes. Only
// while an end waits (a quit, the exit, a sign-out) does whoever waits for the backup give it up,
// once the call in flight has been out past the end's bound: from then on the writer makes no
// further call there, its final move is never made, and no key comes out of it, however late the
// held call returns. A call out while the disk it writes to goes on taking its data (a flush of a
// large backup onto a slow stick) is making headway, as the disk's own count of what was written to
// it tells. A backup whose file is at its final name is never given up: it is whole there.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace ledgrove::vault {

class BackupWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // What a file moved to its final name means: a backup's one move makes it whole, so that it is
  // never given up after; a restore moves its key file before its workspace and is whole only once
  // its answer is out, so its moves change nothing.
  enum class Moves : bool { Place, DoNotPlace };

  explicit BackupWatch(Moves moves = Moves::Place) noexcept : moves_(moves) {}
  BackupWatch(const BackupWatch&) = delete;
  BackupWatch& operator=(const BackupWatch&) = delete;

  // A call into the destination begins at `now`; false once the backup was given up, and then the
  // call must not be made. Calls may nest (a step's system calls inside the step's mark): each call
  // counts on its own, from its start, and a step is out only as long as its latest call.
  [[nodiscard]] bool begin(Clock::time_point now = Clock::now());
  // The call begun last has returned at `now`; a step still marked goes on from here.
  void end(Clock::time_point now = Clock::now());
  // The backup's file is at its final name: from here on it is never given up (a watch made with
  // Moves::DoNotPlace ignores it).
  void placed();
  // How much the destination's disk has had written to it so far (none where that cannot be told:
  // a network share, a FUSE folder); each change seen counts as the call out making headway.
  using WrittenToDisk = std::function<std::optional<std::uint64_t>()>;
  void follow_disk(WrittenToDisk written);
  // While `an_end_waits`, gives the backup up when a call begun at or before `now - bound` is still
  // out, nothing began or returned since, and the disk was seen taking nothing since then; never
  // once the backup was placed. True when it is given up, by this call or before.
  bool give_up_if_stalled(Clock::time_point now, Clock::duration bound, bool an_end_waits);
  [[nodiscard]] bool given_up() const;
  // Since when the call out has been out (its start, or the return of the step's call before it);
  // none while no call is out.
  [[nodiscard]] std::optional<Clock::time_point> in_flight_since() const;

 private:
  const Moves moves_;
  mutable std::mutex mutex_;
  std::uint32_t depth_ = 0;
  Clock::time_point since_{};
  bool given_up_ = false;
  bool placed_ = false;
  WrittenToDisk written_;
  std::optional<std::uint64_t> last_written_;
  Clock::time_point headway_{};  // when the disk's count last changed, as seen here
};

}  // namespace ledgrove::vault
