// The web engine's process launcher, kept from ending the program when a process it starts dies
// before it has said who it is.
//
// WebKitGTK (2.50, on Linux) learns the pid of each process it starts (the page's, the network's)
// from a message the new process sends first thing over a socket pair made for that alone: one
// byte, with the sender's credentials attached (SCM_CREDENTIALS). If the process dies before it
// gets there (killed as it starts, or crashing while it loads its libraries, some 50 ms under
// the sanitizers), the launcher reads the end of that socket instead and calls g_error
// ("readPIDFromPeer: Unexpected short read from PID socket"), which ends the whole program with
// SIGTRAP. The page's process being ended as the program loads its page again after a death
// ended the program that way. The sandbox has no part in it: the launcher takes this path with or
// without it.
//
// Every other end of a process the launcher takes as a crash and reports, and the program then
// loads its page again. So the one read that would end the program is answered here as if the
// dead process had spoken, with a pid no process can have: the launcher then opens its connection
// to the process, finds it closed, and reports a crash ("web-process-terminated") as for any other
// death. The pid lies above the kernel's highest (2^22), so whatever the engine later does with it
// (a signal, a priority, a look in /proc) finds no process; a real pid such as init's would be
// reached when the program runs as root.
//
// The read is told apart from every other by what only the launcher asks for: a datagram socket
// pair with credentials passing on, one byte into one buffer, room for exactly one set of
// credentials, no flags; and it is answered only when it met the socket's end. Every other
// call is passed through untouched. The program binds the engine's libraries to this function
// because it defines it (a program's own symbols come first); the real one is the next in order.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

using RecvMsg = ssize_t (*)(int, msghdr*, int);

RecvMsg next_recvmsg() {
  static const RecvMsg next = reinterpret_cast<RecvMsg>(dlsym(RTLD_NEXT, "recvmsg"));
  return next;
}

bool socket_option_is(int fd, int option, int wanted) {
  int value = 0;
  socklen_t size = sizeof(value);
  return getsockopt(fd, SOL_SOCKET, option, &value, &size) == 0 && size == sizeof(value) && value == wanted;
}

// The launcher's read of a new process's pid, which met the end of its socket.
bool is_unanswered_pid_read(int fd, const msghdr* msg, int flags, std::size_t asked_control) {
  return flags == 0 && msg != nullptr && msg->msg_iovlen == 1 && msg->msg_iov != nullptr &&
         msg->msg_iov[0].iov_len == 1 && msg->msg_control != nullptr &&
         asked_control == CMSG_SPACE(sizeof(ucred)) && socket_option_is(fd, SO_TYPE, SOCK_SEQPACKET) &&
         socket_option_is(fd, SO_PASSCRED, 1);
}

// Above PID_MAX_LIMIT (4,194,304), the largest pid_max the kernel takes.
constexpr pid_t kInertPid = 0x7fffffff;

}  // namespace

extern "C" ssize_t recvmsg(int fd, msghdr* msg, int flags) {
  const RecvMsg next = next_recvmsg();
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const std::size_t asked_control = msg != nullptr ? msg->msg_controllen : 0;
  const ssize_t got = next(fd, msg, flags);
  if (got != 0 || !is_unanswered_pid_read(fd, msg, flags, asked_control)) return got;

  std::fputs("warning: a web engine process ended before it started: taken as a crash\n", stderr);
  static_cast<char*>(msg->msg_iov[0].iov_base)[0] = 0;
  std::memset(msg->msg_control, 0, asked_control);
  msg->msg_controllen = asked_control;
  msg->msg_flags = 0;
  cmsghdr* header = CMSG_FIRSTHDR(msg);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_CREDENTIALS;
  header->cmsg_len = CMSG_LEN(sizeof(ucred));
  const ucred credentials{kInertPid, getuid(), getgid()};
  std::memcpy(CMSG_DATA(header), &credentials, sizeof(credentials));
  return 1;
}
