#pragma once
// The release feed client: one GET of "/api/releases/desktop" on the service origin, the answer's
// checks, the manifest's verification, the version comparison and the download URL rule. A check
// that finds a newer release leaves an UpdateCheckRecord in the shared update-check status.
//
//   200  Content-Type beginning "application/json" (exact bytes, visible ASCII and tabs, >= 16
//        bytes); body {"manifest": <object>, "downloadUrl": <text>}, at most 65536 bytes
//   404  body {"code": "RELEASE_UNAVAILABLE"}: nothing is published (any Content-Type)
//   else UPDATE_FEED_INVALID (redirections are never followed)

#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ledgrove/desktop/updater/fetch.hpp"
#include "ledgrove/desktop/updater/release_manifest.hpp"

namespace ledgrove::desktop {

inline constexpr std::string_view kReleaseFeedPath = "/api/releases/desktop";
inline constexpr std::size_t kFeedBodyLimit = 65536;
inline constexpr std::size_t kMaxDownloadUrlBytes = 2048;

inline constexpr std::string_view kUpdateCheckUnavailable = "UPDATE_CHECK_UNAVAILABLE";
inline constexpr std::string_view kUpdateFeedInvalid = "UPDATE_FEED_INVALID";
inline constexpr std::string_view kAccountOriginInvalid = "ACCOUNT_ORIGIN_INVALID";

struct UpdateCheckRecord {
  VerifiedRelease release;
  ParsedUrl download_url;
  std::string manifest_text;
};

struct UpdateCheckResult {
  bool available = false;
  std::optional<std::string> version;
  friend bool operator==(const UpdateCheckResult&, const UpdateCheckResult&) = default;
};

// The shared update-check status: at most one record, of the last check that found a newer release.
class UpdateCheckStatus {
 public:
  void clear();
  void record(UpdateCheckRecord record);
  [[nodiscard]] std::optional<UpdateCheckRecord> copy() const;   // refresh_update_check_status
  [[nodiscard]] std::optional<UpdateCheckRecord> take();         // read_update_check_status
  [[nodiscard]] std::optional<std::string> version_text() const;  // snapshot_update_check_status

 private:
  mutable std::mutex mutex_;
  std::optional<UpdateCheckRecord> record_;
};

struct ReleaseFeedSettings {
  // The service origin ("https://host", checked by the account layer), none when unusable.
  std::optional<std::string> service_origin;
  std::string storage_host;                          // installers only from here or its subdomains
  std::string key_registry;                          // the built-in one unless a test sets another
  std::string running_version{kRunningVersion};
  std::function<ReleaseResult<std::string>()> now;   // utc_now_civil unless a test sets another
};
// The program's settings for a service origin.
[[nodiscard]] ReleaseFeedSettings built_in_feed_settings(std::optional<std::string> service_origin);

[[nodiscard]] bool is_release_storage_host(std::string_view host, std::string_view storage_host) noexcept;
[[nodiscard]] std::optional<ParsedUrl> check_download_url(std::string_view text, const UrlParser& parser,
                                                          std::string_view storage_host);

[[nodiscard]] std::expected<UpdateCheckResult, std::string> check_release_feed(const ReleaseFeedSettings& settings,
                                                                               Fetcher& fetcher,
                                                                               const UrlParser& parser,
                                                                               UpdateCheckStatus& status);

}  // namespace ledgrove::desktop
