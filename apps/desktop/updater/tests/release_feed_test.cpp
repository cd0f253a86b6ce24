/*
 * Runs the release feed check against canned replies, with no network. A test places a reply under
 * the feed's URL, calls `check`, and looks at the returned result and often at `status_`, which
 * holds the version and download URL of the release found. A reply is judged by status, content
 * type, size, feed shape, manifest and version, and its download URL matters only for a newer
 * release. Because `status_` outlasts a single check, the tests also cover when an earlier record
 * must be gone and when it must stay.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/desktop/updater/release_feed.hpp"
#include "support/updater_fixtures.hpp"

namespace ledgrove::desktop {
namespace {

using namespace testing;

constexpr std::string_view kOrigin = "https://service.ledgrove.example";
// Must equal what the check builds from `kOrigin`: the fake fetcher finds replies by URL, and an
// unknown one looks like an unreachable service.
constexpr std::string_view kFeedUrl = "https://service.ledgrove.example/api/releases/desktop";
constexpr std::string_view kDownload = "https://cdn.releases.ledgrove.example/0.3.0/ledgrove-setup.exe";

class ReleaseFeedTest : public ::testing::Test {
 protected:
  ReleaseFeedTest() {
    settings_ = built_in_feed_settings(std::string(kOrigin));
    settings_.storage_host = std::string(kStorageHost);
    settings_.now = [] { return ReleaseResult<std::string>(std::string(kNow)); };
  }
  // The manifest goes in as raw JSON text, so it must already be valid JSON; the URL is quoted and
  // escaped here.
  static std::string feed_body(std::string_view manifest_text, std::string_view url = kDownload) {
    return "{\"manifest\":" + std::string(manifest_text) + ",\"downloadUrl\":" + json::to_json(json::Value(url)) + "}";
  }
  // Replaces the earlier reply under the same URL, so the next `check` sees just this one.
  void answer(int status, std::string body, std::string content_type = "application/json") {
    CannedResponse r;
    r.status = status;
    r.headers = {{"Content-Type", content_type}};
    r.chunks = {std::move(body)};
    fetcher_.responses[std::string(kFeedUrl)] = r;
  }
  std::expected<UpdateCheckResult, std::string> check() { return check_release_feed(settings_, fetcher_, parser_, status_); }

  ReleaseFeedSettings settings_;
  FakeFetcher fetcher_;
  SimpleUrlParser parser_;
  UpdateCheckStatus status_;
};

TEST_F(ReleaseFeedTest, NewerReleaseIsRecordedWithItsUrl) {
  answer(200, feed_body(signed_manifest_text("0.3.0", "bytes")), "application/json; charset=utf-8");
  EXPECT_EQ(check().value(), (UpdateCheckResult{true, "0.3.0"}));
  ASSERT_EQ(fetcher_.requested, std::vector<std::string>{std::string(kFeedUrl)});
  EXPECT_EQ(fetcher_.timeouts[0].whole, std::chrono::seconds(20));
  const auto record = status_.copy();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->download_url.href, kDownload);
  EXPECT_EQ(record->release.version.text(), "0.3.0");
  EXPECT_EQ(status_.version_text(), "0.3.0");
}

TEST_F(ReleaseFeedTest, AnswersOfTheService) {
  struct Row {
    const char* name;
    int status;
    std::string body;
    std::string content_type;
    std::expected<UpdateCheckResult, std::string> expected;
  };
  const std::string good = feed_body(signed_manifest_text("0.3.0", "bytes"));
  const std::string manifest = signed_manifest_text("0.3.0", "bytes");
  // A 404 means "no release" only with the exact one-member body, and even when sent as text/html.
  // The type comparison minds case, and redirects are refused even with a good body. The
  // same-version row carries a plain-HTTP URL, which would fail the URL rule, and still just
  // answers that nothing newer exists.
  const std::vector<Row> rows = {
      {"nothing published", 404, R"({"code":"RELEASE_UNAVAILABLE"})", "text/html", UpdateCheckResult{false, std::nullopt}},
      {"404 with detail", 404, R"({"code":"RELEASE_UNAVAILABLE","detail":"x"})", "application/json", std::unexpected("UPDATE_FEED_INVALID")},
      {"404 other code", 404, R"({"code":"OTHER"})", "application/json", std::unexpected("UPDATE_FEED_INVALID")},
      {"upper-case type", 200, good, "Application/JSON", std::unexpected("UPDATE_FEED_INVALID")},
      {"text/json", 200, good, "text/json", std::unexpected("UPDATE_FEED_INVALID")},
      {"15-byte type", 200, good, "application/jso", std::unexpected("UPDATE_FEED_INVALID")},
      {"no-space charset", 200, good, "application/json;charset=utf-8", UpdateCheckResult{true, "0.3.0"}},
      {"moved", 301, good, "application/json", std::unexpected("UPDATE_FEED_INVALID")},
      {"found", 302, good, "application/json", std::unexpected("UPDATE_FEED_INVALID")},
      {"server error", 500, good, "application/json", std::unexpected("UPDATE_FEED_INVALID")},
      {"third member", 200, good.substr(0, good.size() - 1) + ",\"x\":1}", "application/json", std::unexpected("UPDATE_FEED_INVALID")},
      {"no url", 200, "{\"manifest\":" + manifest + "}", "application/json", std::unexpected("UPDATE_FEED_INVALID")},
      {"manifest as a string", 200, "{\"manifest\":" + json::to_json(json::Value(manifest)) + ",\"downloadUrl\":\"https://releases.ledgrove.example/a.exe\"}",
       "application/json", std::unexpected("RELEASE_INVALID")},
      {"same version", 200, feed_body(signed_manifest_text("0.2.7", "b"), "http://x"), "application/json", UpdateCheckResult{false, std::nullopt}},
      {"older version", 200, feed_body(signed_manifest_text("0.1.0", "b")), "application/json", UpdateCheckResult{false, std::nullopt}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An earlier record is planted in each row, so a refusal that forgot to clear it would show
    // below.
    status_.record({VerifiedRelease{}, ParsedUrl{}, "earlier"});
    answer(row.status, row.body, row.content_type);
    EXPECT_EQ(check(), row.expected);
    if (!row.expected || !row.expected->available) {
      EXPECT_FALSE(status_.copy().has_value());
    }
  }
}

TEST_F(ReleaseFeedTest, BodyLimitAndTransport) {
  const std::string manifest = signed_manifest_text("0.3.0", "bytes");
  std::string body = feed_body(manifest);
  // Trailing blanks don't change the JSON, so only the size varies: 65,536 bytes pass and one
  // blank more is refused.
  body.append(kFeedBodyLimit - body.size(), ' ');
  answer(200, body);
  EXPECT_TRUE(check().has_value()) << "exactly 65536 bytes are read";
  answer(200, body + " ");
  EXPECT_EQ(check().error(), "UPDATE_FEED_INVALID");

  CannedResponse announced;
  announced.content_length = kFeedBodyLimit + 1;
  announced.chunks = {"{}"};
  fetcher_.responses[std::string(kFeedUrl)] = announced;
  // The counter still holds the chunks of the earlier replies; starting from zero, it shows that
  // the announced length alone was enough to refuse.
  fetcher_.chunks_delivered = 0;
  EXPECT_EQ(check().error(), "UPDATE_FEED_INVALID");
  EXPECT_EQ(fetcher_.chunks_delivered, 0u) << "refused before any body byte";

  CannedResponse broken;
  broken.chunks = {"{\"manifest\":"};
  // The head has arrived but the body can't be completed; this is reported as unavailable, not as
  // an invalid feed, just like a URL with no reply at all.
  broken.transport_failure_after_head = true;
  fetcher_.responses[std::string(kFeedUrl)] = broken;
  EXPECT_EQ(check().error(), "UPDATE_CHECK_UNAVAILABLE");
  fetcher_.responses.clear();
  EXPECT_EQ(check().error(), "UPDATE_CHECK_UNAVAILABLE");

  // Failures before the status is cleared leave an earlier record in place.
  status_.record({VerifiedRelease{}, ParsedUrl{}, "earlier"});
  settings_.service_origin.reset();
  EXPECT_EQ(check().error(), "ACCOUNT_ORIGIN_INVALID");
  // The origin is still missing at this point, so this error also shows that the key registry is
  // judged before the origin.
  settings_.key_registry = "{}";
  EXPECT_EQ(check().error(), "RELEASE_TRUST_UNAVAILABLE");
  EXPECT_TRUE(status_.copy().has_value());
}

TEST_F(ReleaseFeedTest, StaleAndPreviewReleasesAreRefusedAndNotRecorded) {
  json::Value preview = manifest_value("0.3.0", "b");
  // Changed before signing, so the signature is valid and the channel is the only reason for the
  // refusal.
  preview.put("channel", json::Value("pre-g4"));
  answer(200, feed_body(json::to_json(sign(preview, test_key(kTestPrimarySeedHex)))));
  EXPECT_EQ(check().error(), "RELEASE_CHANNEL_MISMATCH");
  // Moves the clock past the end of the fixtures' validity window; at `kNow` such a manifest is
  // accepted.
  settings_.now = [] { return ReleaseResult<std::string>(std::string("2028-01-01T00:00:00Z")); };
  answer(200, feed_body(signed_manifest_text("0.3.0", "b")));
  EXPECT_EQ(check().error(), "RELEASE_FEED_STALE");
  EXPECT_FALSE(status_.copy().has_value());
}

TEST_F(ReleaseFeedTest, DownloadUrlRule) {
  // The host must be the storage host or end in a dot plus that name, so `evilreleases` fails
  // although its text ends the same way. The scheme must be HTTPS, port 443 may be written out,
  // and user parts, IP addresses and a trailing dot are refused.
  const std::vector<std::pair<std::string, bool>> rows = {
      {"https://releases.ledgrove.example/setup.exe", true},
      {"https://a.b.releases.ledgrove.example/setup.exe", true},
      {"https://RELEASES.ledgrove.example:443/setup.exe", true},
      {"http://releases.ledgrove.example/setup.exe", false},
      {"https://user@releases.ledgrove.example/setup.exe", false},
      {"https://u:p@releases.ledgrove.example/setup.exe", false},
      {"https://releases.ledgrove.example:8443/setup.exe", false},
      {"https://192.168.0.1/setup.exe", false},
      {"https://[::1]/setup.exe", false},
      {"https://evilreleases.ledgrove.example/setup.exe", false},
      {"https://releases.ledgrove.example.evil.example/setup.exe", false},
      {"https://localhost/setup.exe", false},
      {"https://releases.ledgrove.example./setup.exe", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& [url, accepted] : rows) {
    SCOPED_TRACE(url);
    EXPECT_EQ(check_download_url(url, parser_, kStorageHost).has_value(), accepted);
  }
  const std::string prefix = "https://releases.ledgrove.example/";
  // The prefix has 34 characters, so 2,014 letters fill it to 2,048, the longest URL accepted; the
  // next line has one more.
  EXPECT_TRUE(check_download_url(prefix + std::string(2048 - prefix.size(), 'a'), parser_, kStorageHost).has_value());
  EXPECT_FALSE(check_download_url(prefix + std::string(2049 - prefix.size(), 'a'), parser_, kStorageHost).has_value());

  // Only a newer release's URL is looked at.
  answer(200, feed_body(signed_manifest_text("0.3.0", "b"), "https://releases.ledgrove.example:8443/a.exe"));
  // The manifest is good here, but port 8443 breaks the URL rule, and that spoils the whole
  // answer.
  EXPECT_EQ(check().error(), "UPDATE_FEED_INVALID");
  EXPECT_FALSE(status_.copy().has_value());
}

}  // namespace
}  // namespace ledgrove::desktop
