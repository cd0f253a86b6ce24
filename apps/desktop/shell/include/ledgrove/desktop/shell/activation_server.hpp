#pragma once
// The activation endpoint of the running instance: a Unix socket that answers one "activate\n"
// per connection with "ok\n" when the callback accepted it. Each connection is served on its
// own; a peer of another user, a request that differs, comes short or takes longer than 2 s is
// closed without a reply.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

namespace ledgrove::desktop::shell {

// The socket file of the instance that holds the instance lock. Holding the lock makes the file
// this process's own, bound yet or not, so the holder removes it on every exit path it controls;
// an instance that only handed over to the holder never makes one. Once removed it is bound no
// more: a listener that had not bound yet by then leaves no file behind.
class ActivationSocketFile {
 public:
  explicit ActivationSocketFile(std::filesystem::path path) : path_(std::move(path)) {}
  ActivationSocketFile(const ActivationSocketFile&) = delete;
  ActivationSocketFile& operator=(const ActivationSocketFile&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  // Binds and listens (a file left by an ended instance replaced); -1 when it cannot or once
  // the file was removed.
  [[nodiscard]] int bind_listener();
  // Removes the file and wakes the listener bound to it, which then ends; later calls do nothing.
  void remove();
  [[nodiscard]] bool removed();
  // Also removes the file when SIGTERM, SIGINT or SIGHUP ends the process, which then ends by
  // that signal as it would have (see termination_cleanup.hpp).
  void remove_on_termination_signals();

 private:
  const std::filesystem::path path_;
  std::mutex mutex_;
  bool removed_ = false;
  int listener_ = -1;  // the last bound listener, shut down by remove()
};

struct ActivationTiming {
  std::chrono::milliseconds first_deadline{5'000};  // to bind the socket at all
  std::chrono::milliseconds bind_retry{250};
  std::chrono::milliseconds read_limit{2'000};
  std::chrono::milliseconds accept_pause{100};
};

// Binds the socket and serves it on the calling thread until its file is removed: then the
// listener is closed and the answer is true (connections already taken are still served, each on
// a task of its own). Returns false (after writing "error: INSTANCE_ENDPOINT_UNAVAILABLE") when
// the socket cannot be bound in time, and at once, without a word, when its file was removed
// before it could be bound. A socket file left
// by an ended instance (nobody listening) is removed and bound again; the caller holds the
// instance lock, so nobody else of ours can be serving it.
bool serve_activation_socket(const std::shared_ptr<ActivationSocketFile>& socket, std::function<bool()> callback,
                             const ActivationTiming& timing = {});

}  // namespace ledgrove::desktop::shell
