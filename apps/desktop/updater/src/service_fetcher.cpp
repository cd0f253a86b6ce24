/*
 * Fetches URLs and parses them for the updater by way of the account library. Each get builds its
 * own client from the stored settings and the given timeouts, then streams the reply through a
 * bridge that passes the head and each body chunk to the caller's sink. The sink's true or false
 * goes back to the client unchanged.
 */
#include "ledgrove/desktop/updater/service_fetcher.hpp"


#include "ledgrove/account/https_client.hpp"
#include "ledgrove/account/url.hpp"

namespace ledgrove::desktop {
namespace {

// Hands the service client's reply over to the updater's sink.
class SinkBridge final : public account::HttpStreamSink {
 public:
  explicit SinkBridge(ResponseSink& sink) : sink_(sink) {}
  bool on_head(const account::HttpReplyHead& reply) override {
    FetchHead head;
    head.status = static_cast<int>(reply.status);
    head.content_length = reply.declared_length;
    head.headers.reserve(reply.headers.size());
    for (const account::HttpHeader& header : reply.headers) head.headers.emplace_back(header.name, header.value);
    return sink_.on_head(head);
  }
  bool on_chunk(std::span<const std::uint8_t> bytes) override { return sink_.on_chunk(bytes); }

 private:
  ResponseSink& sink_;
};

bool is_ipv4_text(std::string_view host) {
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace

std::expected<void, FetchFailure> ServiceFetcher::get(std::string_view url, const FetchTimeouts& timeouts,
                                                      ResponseSink& sink) {
  account::HttpClientSettings settings;
  settings.connect_timeout = timeouts.connect;
  settings.total_timeout = timeouts.whole;
  settings.read_timeout = timeouts.read;
  settings.ca_file = settings_.ca_file;
  settings.connect_to = settings_.connect_to;
  auto client = account::make_https_client(settings);
  // Fails before the sink has been called at all, so the caller has no partial reply to undo.
  if (!client) return std::unexpected(FetchFailure::Transport);
  account::HttpRequest request;
  request.url = std::string(url);
  SinkBridge bridge(sink);
  auto streamed = (*client)->stream(request, bridge);
  if (streamed) return {};
  // Stopped is kept apart so that a caller can tell an ended stream from network trouble.
  return std::unexpected(streamed.error() == account::StreamError::Stopped ? FetchFailure::Stopped
                                                                          : FetchFailure::Transport);
}

std::optional<ParsedUrl> WhatwgUrlParser::parse(std::string_view text) const {
  auto url = account::parse_url(text);
  if (!url) return std::nullopt;
  ParsedUrl parsed;
  parsed.scheme = url->scheme;
  parsed.username = url->username;
  parsed.password = url->password;
  parsed.host = url->host;
  // The parser serializes an IPv6 host in brackets and an IPv4 one as four dotted numbers.
  parsed.host_is_ip = url->host.starts_with('[') || is_ipv4_text(url->host);
  parsed.port = url->port;
  parsed.href = url->serialize();
  return parsed;
}

}  // namespace ledgrove::desktop
