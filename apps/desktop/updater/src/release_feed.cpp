/*
 * Asks the service for its release feed and decides whether a newer release is on offer. The
 * response streams into a sink that caps its size, then the manifest is verified, its version
 * compared with the running one and the download URL vetted. A release that passes is stored in
 * UpdateCheckStatus, the mutex-guarded slot through which other code reads or takes the result.
 * Failures come back as text codes, and the slot is emptied before the request, so a failed
 * request leaves no older result behind.
 */
#include "ledgrove/desktop/updater/release_feed.hpp"

#include "build_settings.hpp"
#include "ledgrove/desktop/wire/codes.hpp"
#include "ledgrove/desktop/wire/release_feed.hpp"

namespace ledgrove::desktop {
namespace {

constexpr std::string_view kJsonType = "application/json";
// The length of "application/json" itself: 11 + 1 + 4 = 16.
constexpr std::size_t kMinContentTypeBytes = 16;

// The value must begin with the exact lower-case type; parameters such as "; charset=utf-8" may
// follow, in printable ASCII or tabs.
bool is_feed_content_type(std::string_view value) {
  if (value.size() < kMinContentTypeBytes || !value.starts_with(kJsonType)) return false;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The caller reads the fields after the fetch. refusal_ tells a response this sink rejected from a
// transport failure.
class FeedSink final : public ResponseSink {
 public:
  enum class Refusal { None, Invalid, TooLarge };

  bool on_head(const FetchHead& head) override {
    status_ = head.status;
    // A 404 is let through because its body may carry the error envelope that means no release is
    // available. Its content type is not checked.
    if (status_ != 200 && status_ != 404) return refuse(Refusal::Invalid);
    if (status_ == 200) {
      const auto type = head.header("Content-Type");
      if (!type || !is_feed_content_type(*type)) return refuse(Refusal::Invalid);
    }
    if (head.content_length && *head.content_length > kFeedBodyLimit) return refuse(Refusal::TooLarge);
    return true;
  }
  bool on_chunk(std::span<const std::uint8_t> bytes) override {
    // The declared length may be absent or too small, so the real size is counted as well. A chunk
    // that would cross the limit is not appended; a body of exactly the limit is accepted.
    if (body_.size() + bytes.size() > kFeedBodyLimit) return refuse(Refusal::TooLarge);
    body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }

  int status_ = 0;
  Refusal refusal_ = Refusal::None;
  std::string body_;

 private:
  bool refuse(Refusal why) {
    refusal_ = why;
    return false;
  }
};

std::unexpected<std::string> code(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

void UpdateCheckStatus::clear() {
  const std::lock_guard lock(mutex_);
  record_.reset();
}
void UpdateCheckStatus::record(UpdateCheckRecord record) {
  const std::lock_guard lock(mutex_);
  record_ = std::move(record);
}
std::optional<UpdateCheckRecord> UpdateCheckStatus::copy() const {
  const std::lock_guard lock(mutex_);
  return record_;
}
// Reads and empties the slot under one lock, so two callers cannot both take the same record.
std::optional<UpdateCheckRecord> UpdateCheckStatus::take() {
  const std::lock_guard lock(mutex_);
  std::optional<UpdateCheckRecord> out;
  out.swap(record_);
  return out;
}
std::optional<std::string> UpdateCheckStatus::version_text() const {
  const std::lock_guard lock(mutex_);
  if (!record_) return std::nullopt;
  return record_->release.version.text();
}

// The clock is passed as a function, so the time is read during the check and not when the
// settings are built.
ReleaseFeedSettings built_in_feed_settings(std::optional<std::string> service_origin) {
  return {std::move(service_origin), std::string(build::kReleaseStorageHost), std::string(built_in_key_registry()),
          std::string(kRunningVersion), utc_now_civil};
}

bool is_release_storage_host(std::string_view host, std::string_view storage_host) noexcept {
  if (storage_host.empty()) return false;
  if (host == storage_host) return true;
  // A subdomain must end at a label boundary. With storage host "store", "a.store" passes because
  // 7 > 6 and the character at index 1 is a dot; "xstore" fails the length test.
  return host.size() > storage_host.size() + 1 && host.ends_with(storage_host) &&
         host[host.size() - storage_host.size() - 1] == '.';
}

std::optional<ParsedUrl> check_download_url(std::string_view text, const UrlParser& parser, std::string_view storage_host) {
  if (text.empty() || text.size() > kMaxDownloadUrlBytes) return std::nullopt;
  auto url = parser.parse(text);
  if (!url || url->scheme != "https") return std::nullopt;
  if (!url->username.empty() || !url->password.empty() || url->port) return std::nullopt;
  if (url->host_is_ip) return std::nullopt;
  // Both sides are lowered because is_release_storage_host compares bytes exactly.
  const std::string host = lower_ascii(url->host);
  // A trailing dot would defeat the suffix comparisons below, so it is refused first.
  if (host.empty() || host.ends_with('.')) return std::nullopt;
  // Local names are refused even if the storage host setting is itself such a name.
  if (host == "localhost" || host.ends_with(".localhost") || host == "local" || host.ends_with(".local")) {
    return std::nullopt;
  }
  if (!is_release_storage_host(host, lower_ascii(storage_host))) return std::nullopt;
  return url;
}

std::expected<UpdateCheckResult, std::string> check_release_feed(const ReleaseFeedSettings& settings, Fetcher& fetcher,
                                                                 const UrlParser& parser, UpdateCheckStatus& status) {
  // Checks only the registry's shape, before the network is used. This return and the next come
  // before status.clear(), so they leave an earlier record in place.
  auto registry = parse_key_registry(settings.key_registry);
  if (!registry || registry->empty()) return code(feed_status_text(ReleaseError::TrustUnavailable));
  if (!settings.service_origin || settings.service_origin->empty()) return code(kAccountOriginInvalid);
  status.clear();

  std::string feed_url = *settings.service_origin;
  while (feed_url.ends_with('/')) feed_url.pop_back();
  feed_url += kReleaseFeedPath;

  FeedSink sink;
  const auto fetched = fetcher.get(feed_url, kFeedTimeouts, sink);
  // Tested before the fetch result, because a refusal by the sink may also make the fetch fail and
  // must be reported as an invalid feed, not as unavailable.
  if (sink.refusal_ != FeedSink::Refusal::None) return code(kUpdateFeedInvalid);
  if (!fetched) return code(kUpdateCheckUnavailable);

  if (sink.status_ == 404) {
    auto envelope = wire::parse_feed_error_envelope(sink.body_);
    // Only a 404 with the release-unavailable code means "no update"; a bare 404 is an invalid
    // feed.
    if (!envelope || envelope->code != wire::to_text(wire::WireCode::ReleaseUnavailable)) return code(kUpdateFeedInvalid);
    status.clear();
    return UpdateCheckResult{};
  }
  auto feed = wire::parse_wire_feed(sink.body_);
  if (!feed) return code(kUpdateFeedInvalid);
  // The same text is verified below and kept in the record.
  const std::string manifest_text = wire::manifest_verification_text(feed->manifest);

  auto keys = load_release_keys(settings.key_registry);
  if (!keys) return code(feed_status_text(keys.error()));
  auto now = settings.now ? settings.now() : utc_now_civil();
  if (!now) return code(feed_status_text(ReleaseError::Invalid));
  auto release = verify_release(manifest_text, *keys, *now);
  if (!release) return code(feed_status_text(release.error()));
  auto newer = compare_release_version(*release, settings.running_version);
  if (!newer) return code(feed_status_text(newer.error()));
  if (!*newer) {
    status.clear();
    return UpdateCheckResult{};
  }
  // The URL sits in the feed beside the manifest, so the signature does not cover it and it needs
  // its own check.
  auto url = check_download_url(feed->download_url, parser, settings.storage_host);
  if (!url) return code(kUpdateFeedInvalid);
  // Taken before the release is moved into the record.
  std::string version = release->version.text();
  status.record({std::move(*release), std::move(*url), manifest_text});
  return UpdateCheckResult{true, std::move(version)};
}

}  // namespace ledgrove::desktop
