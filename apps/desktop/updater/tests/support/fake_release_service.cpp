/*
 * Runs a Python script as a child process and steers it over HTTPS. The constructor passes the
 * script a scratch folder and waits for its port on a pipe; the other methods build their
 * addresses from that port and trust the certificate authority file in the same folder. Tests set
 * answers through `__routes` and read back what was asked through `__requests`. The destructor
 * ends the child.
 */
#include "support/fake_release_service.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "ledgrove/account/https_client.hpp"
#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/json_write.hpp"

// POSIX leaves it to the program to declare this variable; it hands the child the test's own
// environment.
extern char** environ;

namespace ledgrove::desktop::testing {
namespace {

// The script is looked up beside the test data folder: `/t/data` gives
// `/t/fake_feed/fake_release_service.py`.
std::filesystem::path service_script() {
  return std::filesystem::path(LEDGROVE_TEST_DATA).parent_path() / "fake_feed" / "fake_release_service.py";
}

std::shared_ptr<account::HttpClient> admin_client(const std::filesystem::path& ca) {
  account::HttpClientSettings settings;
  settings.ca_file = ca;
  auto client = account::make_https_client(settings);
  if (!client) throw std::runtime_error("no HTTPS client");
  return *client;
}

}  // namespace

FakeReleaseService::FakeReleaseService(std::string_view storage_host) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe, which is how the port line gets
  // back here.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> argv{"python3", service_script().string(), folder_.path().string(), std::string(storage_host)};
  std::vector<char*> args;
  // `args` points into the strings of `argv`, so `argv` must stay unchanged until the spawn has
  // returned.
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its copy of the write end before reading; otherwise a child that died
  // early would never produce an end of file and the loop below would block.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start the fake release service");
  }
  pid_ = pid;
  std::string line;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  if (!line.starts_with("port ")) throw std::runtime_error("the fake release service did not start: " + line);
  // For "port 43127" the text from index 5 on is "43127".
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

FakeReleaseService::~FakeReleaseService() {
  if (pid_ > 0) {
    // The wait reaps the child, and it happens before the members are destroyed, so the scratch
    // folder outlives the process that uses it.
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string FakeReleaseService::origin_text() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

ServiceFetcherSettings FakeReleaseService::fetcher_settings() const {
  return ServiceFetcherSettings{ca_file(), {":443:127.0.0.1:" + std::to_string(port_)}};
}

void FakeReleaseService::routes(std::string_view text) const {
  account::HttpRequest request;
  request.method = "POST";
  request.url = origin_text() + "__routes";
  request.body = std::string(text);
  auto reply = admin_client(ca_file())->send(request);
  if (!reply || reply->status != 204) throw std::runtime_error("fake release service: routes refused");
}

std::vector<std::string> FakeReleaseService::requested_paths() const {
  account::HttpRequest request;
  request.url = origin_text() + "__requests";
  request.body_limit = 1 << 20;
  auto reply = admin_client(ca_file())->send(request);
  if (!reply || reply->status != 200) throw std::runtime_error("fake release service unreachable");
  auto value = contracts::json::read_json(reply->body);
  std::vector<std::string> paths;
  // An unreadable reply gives an empty list, the same as no requests at all.
  if (!value || value->if_array() == nullptr) return paths;
  for (const auto& entry : *value->if_array()) {
    const auto* path = entry.find("path");
    if (path != nullptr && path->if_string() != nullptr) paths.push_back(*path->if_string());
  }
  return paths;
}

std::string json_text(std::string_view text) {
  std::string out;
  contracts::json::append_string(out, text);
  return out;
}

}  // namespace ledgrove::desktop::testing
