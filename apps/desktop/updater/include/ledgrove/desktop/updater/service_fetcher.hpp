#pragma once
// The updater's HTTPS client and URL parser over the service client's own: the same libcurl
// wrapper (https only, no redirects, no headers of ours, TLS 1.2 or later checked against the
// system trust store) with the feed's or the download's time-outs, and the WHATWG URL parser.
//
// A client is built for each exchange with the time-outs the caller gives, so the feed (10 s to
// connect, 20 s in all) and the download (10 s, 900 s, and 30 s at most between body bytes)
// never share settings.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ledgrove/desktop/updater/fetch.hpp"

namespace ledgrove::desktop {

struct ServiceFetcherSettings {
  // Set only by tests: a certificate authority to trust instead of the system's, and connection
  // routes ("HOST:443:127.0.0.1:PORT") that reach a named host on the loopback interface.
  std::optional<std::filesystem::path> ca_file;
  std::vector<std::string> connect_to;
};

class ServiceFetcher final : public Fetcher {
 public:
  explicit ServiceFetcher(ServiceFetcherSettings settings = {}) : settings_(std::move(settings)) {}
  std::expected<void, FetchFailure> get(std::string_view url, const FetchTimeouts& timeouts,
                                        ResponseSink& sink) override;

 private:
  ServiceFetcherSettings settings_;
};

class WhatwgUrlParser final : public UrlParser {
 public:
  [[nodiscard]] std::optional<ParsedUrl> parse(std::string_view text) const override;
};

}  // namespace ledgrove::desktop
