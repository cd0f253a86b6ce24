/*
 * Checks how a second start of the program finds the first: a lock file decides who holds the
 * instance, and a local socket carries the request to come forward to the holder. The tests work
 * with real sockets and files in temporary folders, with listeners on threads of their own. Some
 * play one side by hand, with a bare socket, to produce stale files, wrong replies and silence.
 * Several tests change environment variables of the whole process, so they must not run at the
 * same time in one process.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "ledgrove/desktop/shell/activation_server.hpp"
#include "ledgrove/desktop/shell/instance_guard.hpp"

namespace ledgrove::desktop::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A private folder for one test, removed with its contents at the end. Its short path matters
// because a socket address has room for only about a hundred bytes.
struct TempDir {
  fs::path path;
  TempDir() {
    // A writable array, because mkdtemp puts the final name in place of the X characters.
    char tmpl[] = "/tmp/ledgrove-instance-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Serves the socket on a detached thread for the rest of the test program.
std::shared_ptr<ActivationSocketFile> serve(const fs::path& socket, std::function<bool()> callback) {
  // The caller gets the same object that the thread serves, so calling remove() on it reaches the
  // running listener.
  auto file = std::make_shared<ActivationSocketFile>(socket);
  std::thread([file, callback] { (void)serve_activation_socket(file, callback); }).detach();
  // Waits until the listener answers, since the thread may not have bound the socket yet. These
  // probes are real requests and run the callback too. If none succeeds, the function still
  // returns and the test's own checks fail.
  for (int i = 0; i < 200 && !send_activate(socket, 200ms); ++i) std::this_thread::sleep_for(10ms);
  return file;
}

TEST(ActivationKey, IdentityIsLowercasedWithUnicodeRules) {
  ::setenv("USERDOMAIN", "CORP", 1);
  ::setenv("USERNAME", "Ana", 1);
  ::setenv("LOCALAPPDATA", "/Users/ÁNA/Local", 1);
  // The accented capital must be lowered as well, which a conversion limited to ASCII would leave
  // alone.
  EXPECT_EQ(activation_key_text(), "dev.varneth.ledgrove|corp\\ana|/users/ána/local");
  const std::string first = activation_key(activation_key_text());
  ::setenv("USERNAME", "ANA", 1);
  EXPECT_EQ(activation_key(activation_key_text()), first);  // another letter case, the same endpoint
  ::setenv("LOCALAPPDATA", "/Users/ana/Other", 1);
  EXPECT_NE(activation_key(activation_key_text()), first);  // another data folder, another endpoint
  // The key is sixteen lowercase hex digits whatever the length of the text, which keeps the
  // socket's file name short.
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  ::unsetenv("USERDOMAIN");
  ::unsetenv("USERNAME");
}

// The socket path is given only for an absolute folder that the group cannot enter. An unset
// variable, a folder open to the group and a relative path each give no path.
TEST(ActivationSocket, NeverOutsideAPrivateRuntimeFolder) {
  TempDir dir;
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_FALSE(activation_socket_path());
  ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
  fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_FALSE(activation_socket_path());  // open to the group
  fs::permissions(dir.path, fs::perms::owner_all);
  auto path = activation_socket_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), dir.path);
  EXPECT_TRUE(path->filename().string().starts_with("dev.varneth.ledgrove.activate."));
  ::setenv("XDG_RUNTIME_DIR", "relative/run", 1);
  EXPECT_FALSE(activation_socket_path());
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(ActivationServer, RepliesOnlyWhenTheCallbackAccepts) {
  TempDir dir;
  std::atomic<bool> accept{true};
  std::atomic<int> calls{0};
  const fs::path socket = dir.path / "a.sock";
  serve(socket, [&] {
    ++calls;
    return accept.load();
  });
  // The callback's answer decides the reply: true sends it, false closes the connection, which the
  // client reports as an error.
  EXPECT_TRUE(send_activate(socket, 2s));
  accept = false;  // shutting down: the connection closes without a reply
  auto refused = send_activate(socket, 2s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "stream ended before the reply");
  // Only a lower bound, because the probes in serve() call the callback as well.
  EXPECT_GE(calls.load(), 2);
}

TEST(ActivationServer, AStaleSocketFileIsReplacedALiveOneIsNot) {
  TempDir dir;
  const fs::path stale = dir.path / "stale.sock";
  {
    // A socket file nobody listens on any more.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, stale.c_str());
    // Binding creates the file and closing the descriptor does not remove it, which leaves just
    // what a crashed program leaves behind.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  serve(stale, [] { return true; });
  EXPECT_TRUE(send_activate(stale, 2s));

  // Someone else listens there: the file is left alone and the endpoint given up.
  const fs::path live = dir.path / "live.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, live.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is enough to count as alive: the kernel completes connections although this test
  // never accepts one.
  ASSERT_EQ(::listen(fd, 4), 0);
  testing::internal::CaptureStderr();
  const ActivationTiming quick{300ms, 50ms, 2000ms, 100ms};
  // Runs on the test's own thread, so it has to give up by itself for the test to go on.
  EXPECT_FALSE(serve_activation_socket(std::make_shared<ActivationSocketFile>(live), [] { return true; }, quick));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: INSTANCE_ENDPOINT_UNAVAILABLE\n");
  EXPECT_TRUE(fs::exists(live));
  ::close(fd);
}

TEST(ActivationServer, ARemovedSocketFileIsGoneAndNeverBoundAgain) {
  TempDir dir;
  const fs::path path = dir.path / "ending.sock";
  auto file = serve(path, [] { return true; });
  ASSERT_TRUE(send_activate(path, 2s));
  file->remove();
  // symlink_status looks at the entry itself without following a link, so even a dangling link
  // would count as still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_FALSE(send_activate(path, 300ms));
  // Removal must bear being repeated, because more than one way out of the program may call it.
  file->remove();  // a second exit path after the first

  // A listener that had not bound yet when the program began to end binds nothing: no file, no
  // complaint, and it gives up at once rather than at its deadline.
  const fs::path late = dir.path / "late.sock";
  auto unbound = std::make_shared<ActivationSocketFile>(late);
  // Removal before the bind is remembered in the shared object, so the later serve call finds the
  // end already begun.
  unbound->remove();
  testing::internal::CaptureStderr();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(serve_activation_socket(unbound, [] { return true; }));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  // The silence sets this apart from an endpoint held by someone else, which is also false but
  // prints an error.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(late)));
}

// The exit waits for every thread of the program, the listener's among them: removing the file
// wakes the accept it waits in and ends it.
TEST(ActivationServer, RemovingTheFileEndsItsListener) {
  TempDir dir;
  const fs::path path = dir.path / "served.sock";
  auto file = std::make_shared<ActivationSocketFile>(path);
  // Detached: a listener that never ends must fail the test, not hold it.
  auto answer = std::make_shared<std::promise<bool>>();
  // The promise is shared with the detached thread, so it stays alive for a listener that outlasts
  // a failed test.
  auto served = answer->get_future();
  std::thread([file, answer] { answer->set_value(serve_activation_socket(file, [] { return true; })); }).detach();
  for (int i = 0; i < 200 && !send_activate(path, 200ms); ++i) std::this_thread::sleep_for(10ms);
  // Proves that the listener is accepting before the file goes. Otherwise the test could pass on
  // one that never bound.
  ASSERT_TRUE(send_activate(path, 2s));
  file->remove();
  ASSERT_EQ(served.wait_for(30s), std::future_status::ready) << "the listener still waits for a client";
  // True means it served and was then ended, unlike the false of a listener that never got to
  // bind.
  EXPECT_TRUE(served.get());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

// A reply counts once the line "ok" is complete. Bytes after the newline are ignored, while
// another letter case, a missing newline or an empty reply fails.
TEST(ActivationClient, RepliesOtherThanOkFail) {
  TempDir dir;
  const fs::path socket = dir.path / "fake.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  struct Case {
    std::string reply;
    bool ok;
  };
  const Case cases[] = {{"ok\n", true}, {"ok\nextra", true}, {"OK\n", false}, {"ok", false}, {"", false}};
  for (const auto& c : cases) {
    // One thread accepts one connection per case and is joined before the next, so replies cannot
    // reach the wrong case.
    std::thread holder([fd, &c] {
      const int client = ::accept(fd, nullptr, nullptr);
      char buf[9];
      (void)::recv(client, buf, sizeof buf, MSG_WAITALL);
      (void)::send(client, c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
      ::shutdown(client, SHUT_WR);
      // Only the sending side is shut so far, so the client meets the end of the stream while the
      // connection itself is still open.
      std::this_thread::sleep_for(50ms);
      ::close(client);
    });
    EXPECT_EQ(send_activate(socket, 2s).has_value(), c.ok) << c.reply;
    holder.join();
  }
  // A holder that never answers: the attempt ends at its limit.
  const auto began = std::chrono::steady_clock::now();
  std::thread silent([fd] {
    const int client = ::accept(fd, nullptr, nullptr);
    std::this_thread::sleep_for(600ms);
    ::close(client);
  });
  auto late = send_activate(socket, 300ms);
  EXPECT_FALSE(late);
  // Below the 600 ms after which the holder closes, so only the client's own 300 ms limit can have
  // ended the attempt.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 550ms);
  silent.join();
  ::close(fd);
}

// The lock settles who runs. A start that finds it taken asks the holder over the socket, and
// gives up when no answer comes in time or there is no socket path.
TEST(InstanceGuard, OneHolderTheNextHandsOverOrGivesUp) {
  TempDir dir;
  // The "app" folder does not exist yet, so taking the lock has to create it.
  const fs::path lock = dir.path / "app" / "instance.lock";
  const fs::path socket = dir.path / "guard.sock";
  const GuardTiming quick{600ms, 200ms, 50ms};
  GuardResult first = acquire_instance_guard(lock, socket, quick);
  ASSERT_EQ(first.outcome, GuardOutcome::Held);
  EXPECT_TRUE(first.lock.is_held());
  // Only the owner may read or write the lock file.
  EXPECT_EQ((fs::status(lock).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(acquire_instance_guard(lock, socket, quick).outcome, GuardOutcome::GaveUp);  // nobody answers
  // A holder may still be starting or ending, so the second start keeps trying for its full 600 ms
  // before it gives up.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 600ms);
  EXPECT_EQ(acquire_instance_guard(lock, std::nullopt, quick).outcome, GuardOutcome::GaveUp);

  serve(socket, [] { return true; });
  EXPECT_EQ(acquire_instance_guard(lock, socket, quick).outcome, GuardOutcome::Handed);

  first.lock.release();  // the holder ended: the next start takes the lock itself
  // The listener from above still answers, yet the result is Held: a free lock comes before
  // handing over.
  EXPECT_EQ(acquire_instance_guard(lock, socket, quick).outcome, GuardOutcome::Held);

  // A plain file where a folder is needed means that the lock file cannot be created at all. That
  // is reported as Unavailable, apart from a lock someone else holds.
  const fs::path file = dir.path / "a-file";
  std::ofstream(file) << "x";
  EXPECT_EQ(acquire_instance_guard(file / "dev.varneth.ledgrove" / "instance.lock", socket, quick).outcome,
            GuardOutcome::Unavailable);
}

}  // namespace
}  // namespace ledgrove::desktop::shell
