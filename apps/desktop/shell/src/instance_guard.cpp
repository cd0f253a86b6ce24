/*
 * Lets one process per user hold a lock file, and lets a later process pass an activation request
 * to the holder over a Unix socket. acquire_instance_guard drives this: it tries the lock, then on
 * contention calls send_activate, and repeats until one succeeds or time runs out. Socket and tray
 * folder names both come from one hashed identity text, so processes that see the same user,
 * domain and data folder arrive at the same names. A lock that was won must then go to
 * keep_instance_guard, which stores it in the process-wide slot that instance_guard_held reads.
 */
#include "ledgrove/desktop/shell/instance_guard.hpp"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/desktop/frame/config.hpp"
#include "ledgrove/platform/known_folders.hpp"
#include "ledgrove/platform/private_folder.hpp"

namespace ledgrove::desktop::shell {
namespace {

using Clock = std::chrono::steady_clock;

// An unset variable and one that is not valid UTF-8 both give an empty string, so callers need
// only one check.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !g_utf8_validate(v, -1, nullptr)) return {};
  return v;
}

std::string user_name() {
  std::string from_env = env_text("USERNAME");
  if (!from_env.empty()) return from_env;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
  return {};
}

// Sole owner of a descriptor, so every early return in send_activate closes the socket. Copying is
// deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Clamped at zero because poll treats a negative timeout as an endless wait. Fractions are cut
// off, so 0.9 ms left becomes 0 and poll only checks the current state.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on fd until the deadline; false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, remaining_ms(deadline));
    // Error and hang-up events also end up here, so true means only that the next socket call will
    // not block; that call reports the failure.
    if (rc > 0) return true;
    if (rc == 0) return false;
    // After a signal the loop polls again with the time still left, so repeated signals cannot
    // stretch the deadline.
    if (errno != EINTR) return false;
  }
}

// Covers both the pointer and the lock object behind it.
std::mutex guard_mutex;
platform::LockFile* guard_slot = nullptr;

}  // namespace

std::expected<std::filesystem::path, std::error_code> instance_lock_path() {
  auto base = platform::local_app_data();
  if (!base) return std::unexpected(base.error());
  return *base / std::string(kIdentifier) / "instance.lock";
}

std::string activation_key_text() {
  std::string local;
  if (auto base = platform::local_app_data()) {
    local = base->string();
    // g_utf8_strdown needs valid UTF-8, so a folder path in another encoding is dropped and the
    // identity is built without it.
    if (!g_utf8_validate(local.c_str(), static_cast<gssize>(local.size()), nullptr)) local.clear();
  }
  const std::string identity = env_text("USERDOMAIN") + "\\" + user_name() + "|" + local;
  // Full Unicode lower case, so that one identity written in another letter case meets the
  // same endpoint.
  gchar* lower = g_utf8_strdown(identity.c_str(), static_cast<gssize>(identity.size()));
  std::string out = std::string(kIdentifier) + "|" + lower;
  g_free(lower);
  return out;
}

// Turns the first 8 digest bytes into 16 lower-case hex digits, high half first: a byte 0xa7
// becomes "a7". The fixed length keeps socket paths short whatever the length of the user name or
// folder.
std::string activation_key(std::string_view key_text) {
  const auto digest = contracts::sha256(key_text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

std::string instance_runtime_name(std::string_view kind) {
  return std::string(kIdentifier) + "." + std::string(kind) + "." + activation_key(activation_key_text());
}

std::optional<std::filesystem::path> activation_socket_path() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || dir[0] != '/') return std::nullopt;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the directory is refused. The
  // mask rejects any group or other permission: 0700 passes, 0750 leaves 0050 and fails.
  if (::lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    return std::nullopt;
  }
  std::filesystem::path path = std::filesystem::path(dir) / instance_runtime_name("activate");
  // Room for the terminating zero is required, so with the 108-byte array on Linux the longest
  // accepted path has 107 bytes.
  if (path.string().size() >= sizeof(sockaddr_un{}.sun_path)) return std::nullopt;
  return path;
}

std::filesystem::path tray_icon_folder_path() {
  return platform::runtime_temp_folder() / instance_runtime_name("tray");
}

std::expected<void, std::string> send_activate(const std::filesystem::path& socket, std::chrono::milliseconds limit) {
  // Fixed once, so connecting, writing and reading share a single limit instead of getting one
  // each.
  const auto deadline = Clock::now() + limit;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket.string();
  if (path.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return std::unexpected(std::string("connect: ") + std::strerror(errno));
    if (!wait_for(fd.get(), POLLOUT, deadline)) return std::unexpected("connect timed out");
    // Writability only says that a pending connect has finished; SO_ERROR tells whether it
    // succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::unexpected(std::string("connect: ") + std::strerror(err));
  }
  // The holder must be this user: a socket planted by someone else never gets our request.
  ucred peer{};
  socklen_t peer_len = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0 || peer.uid != ::geteuid()) {
    return std::unexpected("peer is another user");
  }
  std::size_t sent = 0;
  while (sent < kActivateRequest.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would by default
    // end this process. A short write advances sent, and the next pass sends the rest.
    const ssize_t n = ::send(fd.get(), kActivateRequest.data() + sent, kActivateRequest.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return std::unexpected("write accepted zero bytes");
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN) {
      if (!wait_for(fd.get(), POLLOUT, deadline)) return std::unexpected("write timed out");
    } else {
      return std::unexpected(std::string("write: ") + std::strerror(errno));
    }
  }
  char reply[3];
  std::size_t got = 0;
  // A stream may deliver the three bytes in pieces, so they are collected before the comparison.
  while (got < sizeof reply) {
    const ssize_t n = ::recv(fd.get(), reply + got, sizeof reply - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return std::unexpected("stream ended before the reply");
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN) {
      if (!wait_for(fd.get(), POLLIN, deadline)) return std::unexpected("reply timed out");
    } else {
      return std::unexpected(std::string("read: ") + std::strerror(errno));
    }
  }
  if (std::string_view(reply, 3) != kActivateReply) return std::unexpected("invalid reply");
  return {};
}

GuardResult acquire_instance_guard(const std::filesystem::path& lock_path,
                                   const std::optional<std::filesystem::path>& socket, const GuardTiming& timing) {
  const auto deadline = Clock::now() + timing.deadline;
  for (;;) {
    std::error_code ec;
    std::filesystem::create_directories(lock_path.parent_path(), ec);
    if (ec) return {GuardOutcome::Unavailable, {}};
    auto lock = platform::acquire_lock_file(lock_path);
    if (lock) return {GuardOutcome::Held, std::move(*lock)};
    // Only this error means that the lock is held elsewhere. Others are returned at once, since
    // waiting for a holder would not cure them.
    if (lock.error() != std::errc::resource_unavailable_try_again) return {GuardOutcome::Unavailable, {}};
    if (socket && send_activate(*socket, timing.attempt)) return {GuardOutcome::Handed, {}};
    // Checked after the attempts, so even a zero deadline gets one full try. The lock is tried
    // anew on each pass because the holder may exit meanwhile, which makes this process the new
    // holder.
    if (Clock::now() >= deadline) return {GuardOutcome::GaveUp, {}};
    std::this_thread::sleep_for(timing.pause);
  }
}

void keep_instance_guard(platform::LockFile lock) {
  std::lock_guard hold(guard_mutex);
  // Kept for the life of the process: the lock ends only when the process does.
  if (guard_slot == nullptr) guard_slot = new platform::LockFile(std::move(lock));
  else *guard_slot = std::move(lock);
}

bool instance_guard_held() {
  std::lock_guard hold(guard_mutex);
  // False until keep_instance_guard has run; after that the stored lock itself is asked.
  return guard_slot != nullptr && guard_slot->is_held();
}

}  // namespace ledgrove::desktop::shell
