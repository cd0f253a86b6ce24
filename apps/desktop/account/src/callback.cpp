// The loopback callback of a sign-in: one Asio acceptor on 127.0.0.1, one connection at a time.
//
// Each connection has its own deadline (at most `timings.connection`, never past the whole
// wait): a local process that connects and sends nothing would otherwise hold the only
// accepting slot until the sign-in times out, denying sign-in to the user.

#include <utility>

#include <boost/asio.hpp>

#include "ledgrove/account/device_login.hpp"
#include "ledgrove/account/session_checks.hpp"
#include "ledgrove/contracts/utf8.hpp"

namespace ledgrove::desktop::account {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Deadline = std::chrono::steady_clock::time_point;

bool is_shape_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool has_shape(std::string_view text, std::size_t least, std::size_t most) {
  if (text.size() < least || text.size() > most) return false;
  for (char c : text)
    if (!is_shape_char(c)) return false;
  return true;
}
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
std::string_view trim_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Runs one asynchronous operation until it completes or the deadline passes (then `cancel`).
template <class Start, class Cancel>
boost::system::error_code run_until(asio::io_context& io, Deadline deadline, Start start, Cancel cancel,
                                    std::size_t* transferred = nullptr) {
  boost::system::error_code result = asio::error::timed_out;
  bool done = false, timed_out = false;
  asio::steady_timer timer(io);
  timer.expires_at(deadline);
  start([&](boost::system::error_code ec, std::size_t n) {
    done = true;
    result = ec;
    if (transferred != nullptr) *transferred = n;
    timer.cancel();
  });
  timer.async_wait([&](boost::system::error_code ec) {
    if (!ec && !done) {
      timed_out = true;
      cancel();
    }
  });
  io.restart();
  io.run();
  if (timed_out) return asio::error::timed_out;
  return result;
}

class AsioListener final : public CallbackListener {
 public:
  AsioListener() : acceptor_(io_) {}

  std::expected<void, AccountCode> open() {
    boost::system::error_code ec;
    tcp::resolver resolver(io_);
    auto results = resolver.resolve("127.0.0.1", "0", asio::ip::resolver_base::numeric_host |
                                                          asio::ip::resolver_base::numeric_service, ec);
    if (ec) return std::unexpected(AccountCode::CallbackBindFailed);
    for (const auto& entry : results) {
      boost::system::error_code step;
      acceptor_.open(entry.endpoint().protocol(), step);
      if (!step) acceptor_.bind(entry.endpoint(), step);
      if (!step) acceptor_.listen(asio::socket_base::max_listen_connections, step);
      if (!step) {
        auto local = acceptor_.local_endpoint(step);
        if (!step) {
          port_ = local.port();
          return {};
        }
      }
      acceptor_.close(step);
    }
    return std::unexpected(AccountCode::CallbackBindFailed);
  }

  std::uint16_t port() const noexcept override { return port_; }

  std::expected<CallbackParameters, AccountCode> wait_for_callback(const Url& callback_url, std::string_view state,
                                                                   const CallbackTimings& timings) override {
    const Deadline deadline = std::chrono::steady_clock::now() + timings.wait;
    for (;;) {
      if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(AccountCode::CallbackTimeout);
      tcp::socket socket(io_);
      auto ec = run_until(
          io_, deadline, [&](auto handler) { acceptor_.async_accept(socket, [handler](auto e) mutable { handler(e, 0); }); },
          [&] { acceptor_.cancel(); });
      if (ec == asio::error::timed_out) return std::unexpected(AccountCode::CallbackTimeout);
      if (ec) return std::unexpected(AccountCode::CallbackAcceptFailed);

      boost::system::error_code peer_error;
      auto peer = socket.remote_endpoint(peer_error);
      if (peer_error || !is_loopback(peer.address())) {
        socket.close(peer_error);  // not a word to a peer off this computer
        continue;
      }
      const Deadline connection_deadline = std::min(deadline, std::chrono::steady_clock::now() + timings.connection);
      std::optional<CallbackParameters> accepted = read_and_check(socket, connection_deadline, callback_url, state);
      answer(socket, connection_deadline, accepted ? kCallbackAccepted : kCallbackRefused);
      socket.close(peer_error);
      if (accepted) {
        acceptor_.close(peer_error);
        return std::move(*accepted);
      }
    }
  }

 private:
  static bool is_loopback(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    if (address.is_v6()) return address.to_v6() == asio::ip::address_v6::loopback();
    return false;
  }

  std::optional<CallbackParameters> read_and_check(tcp::socket& socket, Deadline deadline, const Url& callback_url,
                                                   std::string_view state) {
    std::string buffer;
    buffer.reserve(512);
    std::array<char, kCallbackReadChunk> chunk{};
    for (;;) {
      if (buffer.size() >= kCallbackHeadLimit) return std::nullopt;
      std::size_t n = 0;
      auto ec = run_until(
          io_, deadline, [&](auto handler) { socket.async_read_some(asio::buffer(chunk), handler); },
          [&] { socket.cancel(); }, &n);
      if (ec == asio::error::eof) break;
      if (ec) return std::nullopt;
      if (n == 0) break;
      if (buffer.size() + n > kCallbackHeadLimit) return std::nullopt;
      buffer.append(chunk.data(), n);
      if (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos) break;
    }
    auto head = parse_callback_request(buffer);
    if (!head) return std::nullopt;
    auto parameters = check_callback_request(callback_url, *head);
    if (!parameters || !constant_time_equal(parameters->state, state)) return std::nullopt;
    return parameters;
  }

  void answer(tcp::socket& socket, Deadline deadline, std::string_view bytes) {
    // Write errors and a passed deadline end the writing silently.
    (void)run_until(
        io_, deadline, [&](auto handler) { asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), handler); },
        [&] { socket.cancel(); });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
};

}  // namespace

std::string_view trim_line_end(std::string_view line) noexcept {
  if (line.ends_with("\r\n")) line.remove_suffix(2);
  else if (line.ends_with('\n')) line.remove_suffix(1);
  return line;
}

std::optional<CallbackHead> parse_callback_request(std::string_view bytes) {
  std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view head = bytes.substr(0, end);
  if (!contracts::is_valid_utf8(head)) return std::nullopt;

  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t lf = head.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(head.substr(start));
      break;
    }
    lines.push_back(trim_line_end(head.substr(start, lf - start + 1)));
    start = lf + 1;
  }
  std::string_view request_line = lines.front();
  std::size_t first = request_line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = request_line.find(' ', first + 1);
  if (second == std::string_view::npos || request_line.find(' ', second + 1) != std::string_view::npos)
    return std::nullopt;
  std::string_view method = request_line.substr(0, first);
  std::string_view target = request_line.substr(first + 1, second - first - 1);
  std::string_view version = request_line.substr(second + 1);
  if (method != "GET" || version != "HTTP/1.1" || !target.starts_with('/')) return std::nullopt;

  std::optional<std::string> host;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (iequals(lines[i].substr(0, colon), "host")) {
      if (host) return std::nullopt;
      host = std::string(trim_space(lines[i].substr(colon + 1)));
    }
  }
  if (!host) return std::nullopt;
  return CallbackHead{std::string(target), std::move(*host)};
}

std::optional<CallbackParameters> check_callback_request(const Url& callback_url, const CallbackHead& head) {
  if (callback_url.scheme != "http" || callback_url.host != "127.0.0.1" || !callback_url.port ||
      callback_url.pathname() != "/b1/callback" || callback_url.query || callback_url.fragment)
    return std::nullopt;
  if (head.host != "127.0.0.1:" + std::to_string(*callback_url.port)) return std::nullopt;
  auto url = parse_url("http://127.0.0.1" + head.target);
  if (!url || url->pathname() != callback_url.pathname()) return std::nullopt;
  FormPairs pairs = parse_form_urlencoded(url->query.value_or(""));
  if (pairs.size() != 2) return std::nullopt;
  std::optional<std::string> code, state;
  for (auto& [name, value] : pairs) {
    if (name == "code" && !code) code = value;
    else if (name == "state" && !state) state = value;
    else return std::nullopt;
  }
  if (!code || !state || !has_shape(*code, 1, 64) || !has_shape(*state, 43, 43)) return std::nullopt;
  return CallbackParameters{std::move(*code), std::move(*state)};
}

std::expected<std::unique_ptr<CallbackListener>, AccountCode> CallbackListener::bind() {
  auto listener = std::make_unique<AsioListener>();
  if (auto opened = listener->open(); !opened) return std::unexpected(opened.error());
  return std::unique_ptr<CallbackListener>(std::move(listener));
}

}  // namespace ledgrove::desktop::account
