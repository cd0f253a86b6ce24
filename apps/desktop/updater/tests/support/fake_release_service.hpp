#pragma once
// The Python fake of the release service and storage (fake_feed/fake_release_service.py) over
// HTTPS on 127.0.0.1, under a test certificate authority made when it starts.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/desktop/updater/service_fetcher.hpp"
#include "support/updater_fixtures.hpp"

namespace ledgrove::desktop::testing {

class FakeReleaseService {
 public:
  // Serves the storage host `storage_host` and its subdomains as well as 127.0.0.1.
  explicit FakeReleaseService(std::string_view storage_host = kStorageHost);
  ~FakeReleaseService();
  FakeReleaseService(const FakeReleaseService&) = delete;
  FakeReleaseService& operator=(const FakeReleaseService&) = delete;

  // "https://127.0.0.1:<port>/": the service origin of the feed.
  [[nodiscard]] std::string origin_text() const;
  [[nodiscard]] std::filesystem::path ca_file() const { return folder_.path() / "ca.pem"; }
  // A real client that trusts the test authority and reaches every host's port 443 here.
  [[nodiscard]] ServiceFetcherSettings fetcher_settings() const;

  // {"<path>": {"status", "headers", "body" | "body_file", "content_length", "cut_after",
  // "stall_after"}} as JSON text; replaces the routes of the same paths.
  void routes(std::string_view json_text) const;
  // Paths of every request served (admin calls excluded), in order.
  [[nodiscard]] std::vector<std::string> requested_paths() const;

 private:
  ScratchFolder folder_;
  int pid_ = -1;
  std::uint16_t port_ = 0;
};

// The body of a route as JSON text.
[[nodiscard]] std::string json_text(std::string_view text);

}  // namespace ledgrove::desktop::testing
