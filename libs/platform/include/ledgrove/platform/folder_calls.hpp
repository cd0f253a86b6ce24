#pragma once
// The system calls this thread makes into a folder, told one by one to whoever watches them.
//
// A folder on a network share may answer each call late: a step made of several calls (a sweep of
// leftovers, a lock file's creation, a move with its lookups, link, unlink and the folder's flush)
// can take long while every call in it returns. Whoever watches a folder's calls to tell a slow
// folder from one that stopped answering must see each call begin and return, not the step. The
// functions of this library that work in a folder make each of their system calls through
// folder_call; with no watch on the thread it is the call alone.

#include <cerrno>
#include <type_traits>

namespace ledgrove::platform {

class FolderCallWatch {
 public:
  // A call begins; false when it is not to be made (it then fails with ECANCELED).
  virtual bool call_begins() noexcept = 0;
  virtual void call_returned() noexcept = 0;
  // A move has put a file at its final name: what follows (the removal of the old name, the
  // folder's flush) no longer decides whether the file is there.
  virtual void moved_into_place() noexcept {}

 protected:
  ~FolderCallWatch() = default;
};

// The thread's watch while this lives; the one before comes back after.
class WatchingFolderCalls {
 public:
  explicit WatchingFolderCalls(FolderCallWatch* watch) noexcept;
  ~WatchingFolderCalls();
  WatchingFolderCalls(const WatchingFolderCalls&) = delete;
  WatchingFolderCalls& operator=(const WatchingFolderCalls&) = delete;

 private:
  FolderCallWatch* before_;
};

[[nodiscard]] FolderCallWatch* folder_call_watch() noexcept;

// Whether the call, once refused, is still made: letting a descriptor or a lock go is, so that
// nothing given up stays held.
enum class Refusable : bool { No, Yes };

// `call`, a system call that answers -1 (or a null pointer) with errno on failure, made as one
// call into a folder.
template <Refusable refusable = Refusable::Yes, class Call>
auto folder_call(Call&& call) noexcept -> decltype(call()) {
  FolderCallWatch* watch = folder_call_watch();
  if (watch == nullptr) return call();
  const bool begun = watch->call_begins();
  if (!begun && refusable == Refusable::Yes) {
    errno = ECANCELED;
    using Result = decltype(call());
    if constexpr (std::is_pointer_v<Result>) {
      return nullptr;
    } else {
      return static_cast<Result>(-1);
    }
  }
  auto result = call();
  const int saved = errno;
  if (begun) watch->call_returned();
  errno = saved;
  return result;
}

// Tells the thread's watch, if any, that a move has put its file at its final name.
void tell_moved_into_place() noexcept;

}  // namespace ledgrove::platform
