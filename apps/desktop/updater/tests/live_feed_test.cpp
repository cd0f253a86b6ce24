// The updater over the real HTTPS client against the Python fake of the release service and
// storage: TLS to a test authority, headers and statuses as sent, the installer streamed to disk.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "ledgrove/account/https_client.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/desktop/updater/service_fetcher.hpp"
#include "ledgrove/desktop/updater/updater.hpp"
#include "support/fake_release_service.hpp"
#include "support/stub_installer.hpp"
#include "support/updater_fixtures.hpp"

namespace ledgrove::desktop {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr std::string_view kInstallerPath = "/0.3.0/ledgrove-setup.exe";
// The feed's `now` and the updater's `clock` both read this one instant, so the results don't
// depend on the day the tests run. It has to stay inside the validity window of the fixtures'
// manifest, or `check()` would refuse the good manifest too.
constexpr std::uint64_t kT = 1'800'000'000;

// Stands in for the run coordinator with a single flag: quiescing succeeds each time, and a
// request to close is kept in `closing`, which also ends the idle state. Nothing sets the flag
// back; each test gets a fresh fixture and so starts with false.
class Coordinator final : public RunCoordinatorPort {
 public:
  struct Guard final : QuiesceGuard {};
  std::unique_ptr<QuiesceGuard> quiesce_runs() override { return std::make_unique<Guard>(); }
  bool is_closing() override { return closing; }
  void request_close() override { closing = true; }
  bool coordinator_is_idle() override { return !closing; }
  bool closing = false;
};

// Member order matters here: `fetcher_` is built from the settings of `service_`, so the service
// must be declared first, and it is then also destroyed after the fetcher. `env_` only points to
// the fetcher, the parser and the coordinator, which the fixture owns.
class LiveFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable carries the path of the record the tests wait for later. The final 1 overwrites
    // the value of an earlier test in the same process, whose scratch folder was a different one.
    ASSERT_EQ(::setenv("LEDGROVE_TEST_INSTALLER_RECORD", (folder_ / "record.txt").c_str(), 1), 0);
    env_.data_folder = folder_ / "data";
    env_.fetcher = &fetcher_;
    env_.url_parser = &parser_;
    env_.coordinator = &coordinator_;
    env_.feed = built_in_feed_settings(service_.origin_text());
    // Overrides come after the whole settings object is assigned; set earlier, they would be lost.
    // The host has to match the one `publish` builds its URL from, or the check would refuse the
    // download address.
    env_.feed.storage_host = std::string(kStorageHost);
    env_.feed.now = [] { return utc_civil_from_seconds(kT); };
    env_.clock = [] { return kT; };
    env_.staging.private_stage_folder = folder_ / "tmp" / kPrivateStageFolderName;
    fs::create_directories(folder_ / "tmp");
    // Counting instead of exiting keeps the test process alive and lets a test tell one hand-off
    // from none.
    env_.exit_after_handoff = [this] { ++exits_; };
    write_file(folder_ / "installer", kStubInstaller);
  }

  // Publishes `manifest` for the installer at the storage host and serves `installer_route`.
  void publish(const json::Value& manifest, const std::string& installer_route = "{}") {
    const std::string feed = "{\"manifest\":" + json::to_json(manifest) + ",\"downloadUrl\":\"https://cdn." +
                             std::string(kStorageHost) + std::string(kInstallerPath) + "\"}";
    std::string download = installer_route;
    // Inserting at index 1 puts the file right behind the opening brace. The comma is added only
    // when options follow: `{}` ends up with `body_file` alone, while `{"cut_after":40}` becomes
    // `body_file`, a comma and then `"cut_after":40`.
    download.insert(1, "\"body_file\":" + json_text((folder_ / "installer").string()) +
                           (installer_route == "{}" ? "" : ","));
    service_.routes("{\"/api/releases/desktop\":{\"headers\":[[\"Content-Type\",\"application/json; charset=utf-8\"]],"
                    "\"body\":" + json_text(feed) + "},\"" + std::string(kInstallerPath) + "\":" + download + "}");
  }
  // Size and digest are those of `kStubInstaller` whatever the storage serves, so a test can
  // change the served file and keep a valid manifest.
  json::Value good_manifest() const { return sign(manifest_value("0.3.0", kStubInstaller), test_key(kTestPrimarySeedHex)); }
  std::expected<UpdateCheckResult, std::string> check() {
    return check_release_feed(env_.feed, fetcher_, parser_, shared_.check_status);
  }

  ScratchFolder folder_;
  FakeReleaseService service_;
  ServiceFetcher fetcher_{service_.fetcher_settings()};
  WhatwgUrlParser parser_;
  Coordinator coordinator_;
  UpdaterEnvironment env_;
  UpdaterShared shared_;
  int exits_ = 0;
};

TEST_F(LiveFeedTest, CheckDownloadVerifyStageAndHandOff) {
  publish(good_manifest());
  // The check comes first because it fills `shared_.check_status`, from which the install takes
  // the release; without that record the install ends in a version mismatch.
  EXPECT_EQ(check(), (UpdateCheckResult{true, "0.3.0"}));
  EXPECT_EQ(install_ready_update_task(env_, shared_, "0.3.0", false), "applied");
  EXPECT_EQ(wait_for_record(folder_ / "record.txt"), "/S\n/R\n");
  EXPECT_EQ(exits_, 1);
  EXPECT_TRUE(coordinator_.closing);
  EXPECT_EQ(service_.requested_paths(), (std::vector<std::string>{"/api/releases/desktop", std::string(kInstallerPath)}));
  EXPECT_TRUE(fs::is_empty(*env_.data_folder / "release-download"));
}

TEST_F(LiveFeedTest, BackgroundDownloadStagesTheReleaseForLater) {
  publish(good_manifest());
  UpdateCheckStore store(*env_.data_folder);
  ASSERT_EQ(run_scheduler_cycle(env_, shared_, store), CycleResult::Succeeded);
  EXPECT_EQ(current_ready_version(env_), "0.3.0");
  EXPECT_EQ(read_file(*env_.data_folder / "release-ready" / "installer.bin"), kStubInstaller);
  // Installing from the ready folder downloads nothing more.
  EXPECT_EQ(install_ready_update_task(env_, shared_, "0.3.0", true), "applied");
  EXPECT_EQ(wait_for_record(folder_ / "record.txt"), "/S\n/R\n");
  // One request for the feed and one for the installer, both made by the cycle; the install above
  // adds none.
  EXPECT_EQ(service_.requested_paths().size(), 2u);
}

TEST_F(LiveFeedTest, AManifestSignedByAnotherKeyIsRefusedAndNothingIsKept) {
  const TestKey stranger = test_key("00000000000000000000000000000000000000000000000000000000000000a1");
  publish(sign(manifest_value("0.3.0", kStubInstaller), stranger));
  EXPECT_EQ(check(), std::unexpected(std::string("RELEASE_INVALID")));
  EXPECT_FALSE(shared_.check_status.copy().has_value());
  // The refused check left no record, so there is no checked version that "0.3.0" could match.
  EXPECT_EQ(install_ready_update_task(env_, shared_, "0.3.0", false), std::unexpected(std::string("UPDATE_VERSION_MISMATCH")));
  EXPECT_EQ(service_.requested_paths().size(), 1u);  // the installer was never asked for
}

TEST_F(LiveFeedTest, DownloadsThatDoNotMatchTheManifestAreRemoved) {
  const std::string size = std::to_string(kStubInstaller.size());
  struct Row {
    const char* name;
    std::string route;
    std::string body;  // what the storage holds
    const char* code;
  };
  std::string other = kStubInstaller;
  // One byte changes and the length stays, so the size agrees with the manifest and only the
  // digest can tell the files apart.
  other[other.size() - 2] = 'X';
  // Wrong amounts and broken transfers give UPDATE_DOWNLOAD_FAILED; only a complete file of the
  // right size with other bytes gives UPDATE_INTEGRITY_FAILED. In the row with a differing length
  // the reply announces one byte more than it sends, so even the correct bytes are refused.
  const Row rows[] = {
      {"truncated", "{\"cut_after\":40}", kStubInstaller, "UPDATE_DOWNLOAD_FAILED"},
      {"longer", "{}", kStubInstaller + "#", "UPDATE_DOWNLOAD_FAILED"},
      {"shorter", "{}", kStubInstaller.substr(1), "UPDATE_DOWNLOAD_FAILED"},
      {"announced length differs", "{\"content_length\":" + std::to_string(kStubInstaller.size() + 1) + ",\"cut_after\":" + size + "}",
       kStubInstaller, "UPDATE_DOWNLOAD_FAILED"},
      {"other bytes of the same size", "{}", other, "UPDATE_INTEGRITY_FAILED"},
      {"not found", "{\"status\":404}", kStubInstaller, "UPDATE_DOWNLOAD_FAILED"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(folder_ / "installer", row.body);
    publish(good_manifest(), row.route);
    ASSERT_EQ(check(), (UpdateCheckResult{true, "0.3.0"}));
    EXPECT_EQ(install_ready_update_task(env_, shared_, "0.3.0", false), std::unexpected(std::string(row.code)));
    EXPECT_TRUE(fs::is_empty(*env_.data_folder / "release-download"));
    EXPECT_FALSE(fs::exists(folder_ / "record.txt"));
    EXPECT_EQ(exits_, 0);
  }
}

TEST_F(LiveFeedTest, TheFeedAnswerIsJudgedAsSent) {
  struct Row {
    const char* name;
    std::string route;
    std::expected<UpdateCheckResult, std::string> answer;
  };
  const std::string release_unavailable = json_text(R"({"code":"RELEASE_UNAVAILABLE"})");
  // A body cut short is a transport failure and gives UPDATE_CHECK_UNAVAILABLE, whereas a complete
  // but unsuitable answer gives UPDATE_FEED_INVALID. The 404 with the known code is neither: it
  // succeeds with no release available.
  const Row rows[] = {
      {"nothing published", "{\"status\":404,\"body\":" + release_unavailable + "}", UpdateCheckResult{false, std::nullopt}},
      {"content type in capitals",
       "{\"headers\":[[\"Content-Type\",\"Application/JSON\"]],\"body\":" + json_text("{}") + "}",
       std::unexpected(std::string("UPDATE_FEED_INVALID"))},
      // A redirection is answered as it is, never followed.
      {"redirection", "{\"status\":302,\"headers\":[[\"Location\",\"/elsewhere\"]]}",
       std::unexpected(std::string("UPDATE_FEED_INVALID"))},
      {"server error", "{\"status\":503}", std::unexpected(std::string("UPDATE_FEED_INVALID"))},
      {"body cut short", "{\"headers\":[[\"Content-Type\",\"application/json\"]],\"body\":" + json_text("{\"manifest\":{}}") +
                             ",\"cut_after\":5}",
       std::unexpected(std::string("UPDATE_CHECK_UNAVAILABLE"))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service_.routes("{\"/api/releases/desktop\":" + row.route + "}");
    EXPECT_EQ(check(), row.answer);
  }
  const auto paths = service_.requested_paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/elsewhere"), 0);
}

TEST_F(LiveFeedTest, AServerTheSystemDoesNotTrustIsUnreachable) {
  publish(good_manifest());
  // Connects to the same target as the fixture's fetcher but without the test authority, so trust
  // is the only difference. The handshake fails before a request is sent, which is why the service
  // sees no path.
  ServiceFetcher untrusting(ServiceFetcherSettings{std::nullopt, service_.fetcher_settings().connect_to});
  EXPECT_EQ(check_release_feed(env_.feed, untrusting, parser_, shared_.check_status),
            std::unexpected(std::string("UPDATE_CHECK_UNAVAILABLE")));
  EXPECT_TRUE(service_.requested_paths().empty());
}

// The streamed reply as the service client hands it over: the head once, then the body bytes,
// and a stall past the read limit ends the transfer as a broken body.
class Collect final : public account::HttpStreamSink {
 public:
  bool on_head(const account::HttpReplyHead& h) override {
    ++heads;
    head = h;
    return true;
  }
  // Appends before answering, so a transfer stopped by `keep_going` still leaves its first chunk
  // in `body`.
  bool on_chunk(std::span<const std::uint8_t> bytes) override {
    body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return keep_going;
  }
  int heads = 0;
  account::HttpReplyHead head;
  std::string body;
  bool keep_going = true;
};

TEST_F(LiveFeedTest, StreamedRepliesCarryTheirHeadAndStopWhenAsked) {
  // Has to be larger than one chunk: the stopped transfer below must end with less than the whole.
  const std::string big(300000, 'b');
  write_file(folder_ / "big", big);
  service_.routes("{\"/big\":{\"headers\":[[\"X-One\",\"1\"],[\"Content-Type\",\"application/octet-stream\"]],"
                  "\"body_file\":" + json_text((folder_ / "big").string()) + "},"
                  "\"/stall\":{\"body\":\"abcdef\",\"stall_after\":3}}");
  account::HttpClientSettings settings;
  settings.ca_file = service_.ca_file();
  settings.read_timeout = std::chrono::seconds(1);
  auto client = *account::make_https_client(settings);
  account::HttpRequest request;
  // The origin text already ends in a slash, so `big` is added without one to reach the route
  // `/big`.
  request.url = service_.origin_text() + "big";

  Collect whole;
  ASSERT_TRUE(client->stream(request, whole).has_value());
  EXPECT_EQ(whole.heads, 1);
  EXPECT_EQ(whole.head.status, 200);
  ASSERT_GE(whole.head.headers.size(), 2u);
  EXPECT_EQ(whole.head.headers[0].name, "X-One");
  EXPECT_EQ(whole.head.headers[1].value, "application/octet-stream");
  EXPECT_EQ(whole.head.declared_length, big.size());
  EXPECT_EQ(whole.body, big);

  Collect stop;
  stop.keep_going = false;
  EXPECT_EQ(client->stream(request, stop), std::unexpected(account::StreamError::Stopped));
  EXPECT_LT(stop.body.size(), big.size());

  Collect stalled;
  request.url = service_.origin_text() + "stall";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->stream(request, stalled), std::unexpected(account::StreamError::BodyFailed));
  // One second of silence reaches the read limit; the five-second bound leaves room for a slow
  // machine. The three bytes sent before the stall have still been delivered.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(stalled.body, "abc");
}

}  // namespace
}  // namespace ledgrove::desktop
