// libcurl behind HttpClient. One easy handle per client keeps the connection cache; a mutex
// serialises its use, since an easy handle must not run two transfers at once.

#include "ledgrove/account/https_client.hpp"

#include <curl/curl.h>
#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "ledgrove/platform/secret_bytes.hpp"

namespace ledgrove::desktop::account {
namespace {

// The library's own heap blocks (the request it assembles, with the Authorization header, and
// the reply bytes it received) are zeroed before they go back to the allocator, as our own
// copies of the bearer token are.
void zeroing_free(void* block) {
  if (block == nullptr) return;
  platform::secure_zero(block, malloc_usable_size(block));
  std::free(block);
}

void* zeroing_realloc(void* block, std::size_t size) {
  if (block == nullptr) return std::malloc(size);
  const std::size_t held = malloc_usable_size(block);
  void* moved = std::malloc(size == 0 ? 1 : size);
  if (moved == nullptr) return nullptr;  // the old block stays the caller's, as with realloc
  std::memcpy(moved, block, std::min(held, size));
  zeroing_free(block);
  return moved;
}

char* plain_strdup(const char* text) { return ::strdup(text); }

void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, &std::malloc, &zeroing_free, &zeroing_realloc, &plain_strdup,
                         &std::calloc);
  });
}

struct Transfer {
  std::size_t limit = 0;
  HttpResponse response;
  bool head_done = false;
  bool too_large = false;
};

bool iequals_prefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = line[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Header lines arrive one by one, for every reply head (a 100 Continue included): a status line
// starts a new head.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t.head_done = false;
    t.response.declared_length.reset();
    std::size_t space = line.find(' ');
    long status = 0;
    if (space != std::string_view::npos) {
      std::string_view rest = line.substr(space + 1);
      std::from_chars(rest.data(), rest.data() + rest.size(), status);
    }
    t.response.status = status;
  } else if (trim(line).empty()) {
    if (t.response.status >= 200) t.head_done = true;
    if (t.head_done && t.response.declared_length && *t.response.declared_length > t.limit) {
      t.too_large = true;
      return 0;  // abort before a body byte is read
    }
  } else if (iequals_prefix(line, "content-length:")) {
    std::string_view value = trim(line.substr(15));
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size()) t.response.declared_length = length;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t.response.body.size() + n > t.limit) {
    t.too_large = true;
    return 0;
  }
  std::string& body = t.response.body;
  if (body.size() + n > body.capacity()) {
    // Grown by hand, so the bytes received so far (a token among them, perhaps) are zeroed in
    // the allocation they leave.
    std::string grown;
    grown.reserve(std::max(body.size() + n, 2 * body.capacity()));
    grown.append(body);
    platform::secure_zero(body.data(), body.capacity());
    body.swap(grown);
  }
  body.append(data, n);
  return n;
}

struct StreamTransfer {
  HttpStreamSink& sink;
  HttpReplyHead head;
  bool head_done = false;
  bool head_delivered = false;
  bool stopped = false;

  bool deliver_head() {
    head_delivered = true;
    if (!sink.on_head(head)) stopped = true;
    return !stopped;
  }
};

// As on_header, keeping every header line of the final head in order.
std::size_t on_stream_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<StreamTransfer*>(user);
  const std::size_t n = size * count;
  if (t.head_delivered) return n;  // trailers of a chunked body
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t.head = HttpReplyHead{};
    t.head_done = false;
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view rest = line.substr(space + 1);
      std::from_chars(rest.data(), rest.data() + rest.size(), t.head.status);
    }
    return n;
  }
  if (trim(line).empty()) {
    if (t.head.status >= 200 && !t.deliver_head()) return 0;
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim(line.substr(colon + 1));
  if (iequals_prefix(name, "content-length") && name.size() == 14) {
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size()) t.head.declared_length = length;
  }
  t.head.headers.push_back(HttpHeader{std::string(name), std::string(value)});
  return n;
}

std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<StreamTransfer*>(user);
  const std::size_t n = size * count;
  if (!t.head_delivered && !t.deliver_head()) return 0;
  if (!t.sink.on_chunk(std::span(reinterpret_cast<const std::uint8_t*>(data), n))) {
    t.stopped = true;
    return 0;
  }
  return n;
}

class CurlClient final : public HttpClient {
 public:
  CurlClient(CURL* handle, HttpClientSettings settings) : handle_(handle), settings_(std::move(settings)) {}
  ~CurlClient() override { curl_easy_cleanup(handle_); }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  std::expected<HttpResponse, TransportError> send(const HttpRequest& request) override {
    std::lock_guard lock(mutex_);
    CURL* h = handle_;
    curl_easy_reset(h);
    Transfer transfer;
    transfer.limit = request.body_limit;

    HeaderList headers;
    curl_slist* routes = nullptr;
    apply_common_options(h, request, headers, routes);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    CURLcode code = curl_easy_perform(h);
    release_lists(h, headers, routes);

    if (transfer.too_large) {
      transfer.response.body_state = BodyState::TooLarge;
      return std::move(transfer.response);
    }
    if (code == CURLE_OK) return std::move(transfer.response);
    if (transfer.head_done) {
      transfer.response.body_state = BodyState::ReadFailed;
      return std::move(transfer.response);
    }
    return std::unexpected(code == CURLE_OPERATION_TIMEDOUT ? TransportError::TimedOut : TransportError::Failed);
  }

  std::expected<void, StreamError> stream(const HttpRequest& request, HttpStreamSink& sink) override {
    std::lock_guard lock(mutex_);
    CURL* h = handle_;
    curl_easy_reset(h);
    StreamTransfer transfer{sink, {}};
    HeaderList headers;
    curl_slist* routes = nullptr;
    apply_common_options(h, request, headers, routes);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_stream_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_stream_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    CURLcode code = curl_easy_perform(h);
    release_lists(h, headers, routes);

    if (transfer.stopped) return std::unexpected(StreamError::Stopped);
    if (code == CURLE_OK) {
      // A reply without a body still has a head; make sure the sink saw it.
      if (!transfer.head_delivered && !transfer.deliver_head()) return std::unexpected(StreamError::Stopped);
      return {};
    }
    if (transfer.head_delivered) return std::unexpected(StreamError::BodyFailed);
    return std::unexpected(code == CURLE_OPERATION_TIMEDOUT ? StreamError::TimedOut : StreamError::Failed);
  }

 private:
  // The request's header lines. The Authorization line is ours, in a zeroing buffer, linked in
  // front of the lines the library copied; only those are the library's to free.
  struct HeaderList {
    platform::SecretString authorization_line;
    curl_slist authorization_node{};
    curl_slist* copied = nullptr;
    [[nodiscard]] curl_slist* head() { return authorization_line.empty() ? copied : &authorization_node; }
  };

  // The settings every request shares; the lists are the caller's to free after the transfer.
  void apply_common_options(CURL* h, const HttpRequest& request, HeaderList& headers, curl_slist*& routes) {
    // curl adds these two on its own; the service gets only what the request names.
    headers.copied = curl_slist_append(headers.copied, "Accept:");
    headers.copied = curl_slist_append(headers.copied, "Expect:");
    for (const HttpHeader& header : request.headers)
      headers.copied = curl_slist_append(headers.copied, (header.name + ": " + header.value).c_str());
    if (request.authorization) {
      constexpr std::string_view kName = "Authorization: ";
      headers.authorization_line.reserve(kName.size() + request.authorization->size());
      headers.authorization_line.append(kName);
      headers.authorization_line.append(request.authorization->view());
      // The library only reads the node; the text keeps its terminating zero.
      headers.authorization_node.data = const_cast<char*>(headers.authorization_line.data());
      headers.authorization_node.next = headers.copied;
    }
    for (const std::string& route : settings_.connect_to) routes = curl_slist_append(routes, route.c_str());

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout.count()));
    if (settings_.read_timeout.count() > 0) {
      // Under one byte a second for the whole period: no body bytes for that long.
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.read_timeout.count()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.head());
    if (routes != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, routes);
    if (settings_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file->c_str());
    if (request.method == "POST") {
      const std::string& body = request.body ? *request.body : empty_;
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
  }

  static void release_lists(CURL* h, HeaderList& headers, curl_slist* routes) {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
    curl_slist_free_all(headers.copied);
    curl_slist_free_all(routes);
  }

  std::mutex mutex_;
  CURL* handle_;
  HttpClientSettings settings_;
  const std::string empty_;
};

}  // namespace

std::expected<void, StreamError> HttpClient::stream(const HttpRequest& request, HttpStreamSink& sink) {
  auto reply = send(request);
  if (!reply) return std::unexpected(reply.error() == TransportError::TimedOut ? StreamError::TimedOut : StreamError::Failed);
  HttpReplyHead head;
  head.status = reply->status;
  head.declared_length = reply->declared_length;
  if (!sink.on_head(head)) return std::unexpected(StreamError::Stopped);
  if (!reply->body.empty() &&
      !sink.on_chunk(std::span(reinterpret_cast<const std::uint8_t*>(reply->body.data()), reply->body.size())))
    return std::unexpected(StreamError::Stopped);
  if (reply->body_state != BodyState::Complete) return std::unexpected(StreamError::BodyFailed);
  return {};
}

std::expected<std::shared_ptr<HttpClient>, TransportError> make_https_client(const HttpClientSettings& settings) {
  init_library_once();
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return std::unexpected(TransportError::Failed);
  return std::make_shared<CurlClient>(handle, settings);
}

}  // namespace ledgrove::desktop::account
