#include "ledgrove/desktop/shell/activation_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "ledgrove/desktop/shell/instance_guard.hpp"
#include "ledgrove/desktop/shell/termination_cleanup.hpp"
#include "ledgrove/desktop/frame/runtime.hpp"

namespace ledgrove::desktop::shell {
namespace {

using Clock = std::chrono::steady_clock;

bool make_address(const std::filesystem::path& socket, sockaddr_un& addr) {
  const std::string path = socket.string();
  if (path.size() >= sizeof addr.sun_path) return false;
  addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether something listens on the socket file right now.
bool someone_listens(const sockaddr_un& addr) {
  // Non-blocking: a listener whose queue is full would otherwise hold the probe forever.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;  // cannot tell: leave the file alone
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::close(fd);
  return rc == 0 || err != ECONNREFUSED;
}

int bind_socket_file(const std::filesystem::path& socket) {
  sockaddr_un addr{};
  if (!make_address(socket, addr)) return -1;
  for (int tries = 0; tries < 2; ++tries) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      ::chmod(addr.sun_path, 0600);
      if (::listen(fd, 16) == 0) return fd;
      ::close(fd);
      return -1;
    }
    const int err = errno;
    ::close(fd);
    if (err != EADDRINUSE) return -1;
    // A file left by an instance that ended: nobody answers on it. We hold the lock, so it is
    // ours to replace; a socket something still listens on is never touched.
    struct stat st {};
    if (::lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode) || someone_listens(addr)) return -1;
    ::unlink(addr.sun_path);
  }
  return -1;
}

void serve_client(int fd, const std::shared_ptr<std::function<bool()>>& callback, std::chrono::milliseconds limit) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
    ::close(fd);
    return;
  }
  const auto deadline = Clock::now() + limit;
  char request[9];
  std::size_t got = 0;
  while (got < sizeof request) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    const ssize_t n = ::recv(fd, request + got, sizeof request - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof request && std::string_view(request, sizeof request) == kActivateRequest && (*callback)()) {
    std::size_t sent = 0;
    while (sent < kActivateReply.size()) {
      const ssize_t n = ::send(fd, kActivateReply.data() + sent, kActivateReply.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
}

}  // namespace

int ActivationSocketFile::bind_listener() {
  // Under the lock, so that a removal either comes after a bind and takes its file away, or
  // comes before and no bind follows.
  std::lock_guard hold(mutex_);
  if (removed_) return -1;
  listener_ = bind_socket_file(path_);
  return listener_;
}

void ActivationSocketFile::remove() {
  std::lock_guard hold(mutex_);
  if (std::exchange(removed_, true)) return;
  ::unlink(path_.c_str());
  // Wakes the accept that waits on it (it fails with EINVAL from here on); the loop closes it.
  if (listener_ >= 0) (void)::shutdown(listener_, SHUT_RDWR);
}

bool ActivationSocketFile::removed() {
  std::lock_guard hold(mutex_);
  return removed_;
}

void ActivationSocketFile::remove_on_termination_signals() {
  (void)remove_at_termination(path_, TerminationRemoval::File);
}

bool serve_activation_socket(const std::shared_ptr<ActivationSocketFile>& socket, std::function<bool()> callback,
                             const ActivationTiming& timing) {
  const auto deadline = Clock::now() + timing.first_deadline;
  int listener = socket->bind_listener();
  while (listener < 0) {
    if (socket->removed()) return false;  // the program is ending
    if (Clock::now() >= deadline) {
      std::fputs("error: INSTANCE_ENDPOINT_UNAVAILABLE\n", stderr);
      return false;
    }
    std::this_thread::sleep_for(timing.bind_retry);
    listener = socket->bind_listener();
  }
  auto shared = std::make_shared<std::function<bool()>>(std::move(callback));
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      const int error = errno;
      if (socket->removed()) {
        ::close(listener);
        return true;
      }
      if (error != EINTR) std::this_thread::sleep_for(timing.accept_pause);
      continue;
    }
    const auto limit = timing.read_limit;
    if (!spawn_task("activation", [client, shared, limit] { serve_client(client, shared, limit); })) ::close(client);
  }
}

}  // namespace ledgrove::desktop::shell
