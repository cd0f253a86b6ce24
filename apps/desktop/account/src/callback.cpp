// The loopback callback of a sign-in: one Asio acceptor on 127.0.0.1, its connections served side
// by side.
//
// Each connection has its own deadline (at most `timings.connection`, never past the whole
// wait) and its own slot: a local process that connects and sends nothing holds only that slot
// until its deadline, while the browser's callback on another connection is answered at once.

#include <memory>
#include <set>
#include <utility>
#include <vector>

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

// One wait for the callback: the accept loop and every connection being served, side by side
// on the listener's one io_context. A connection that never finishes its request only holds its
// own slot until its own deadline, so it never delays the others; at most
// kMaxCallbackConnections are served at once, and further peers wait in the listen queue until
// a slot is free.
class CallbackWait {
 public:
  // The deadline of the whole wait starts counting here, not in run(). The acceptor, the URL and
  // the text behind `state` are held by reference or view and must stay alive until run() returns.
  CallbackWait(asio::io_context& io, tcp::acceptor& acceptor, const Url& callback_url, std::string_view state,
               const CallbackTimings& timings)
      : io_(io),
        acceptor_(acceptor),
        callback_url_(callback_url),
        state_(state),
        timings_(timings),
        deadline_(std::chrono::steady_clock::now() + timings.wait),
        wait_timer_(io) {}

  // Runs the io_context on the calling thread until no work is left, then hands over what finish()
  // stored. The handlers run inside io_.run() on that one thread, which is why the flags and the
  // set of connections need no lock.
  std::expected<CallbackParameters, AccountCode> run() {
    wait_timer_.expires_at(deadline_);
    wait_timer_.async_wait([this](boost::system::error_code ec) {
      if (ec || done_) return;
      // A valid callback whose answer is still being written ends the wait as accepted.
      if (winner_params_) {
        finish(std::move(*winner_params_));
      } else {
        finish(std::unexpected(AccountCode::CallbackTimeout));
      }
    });
    accept_next();
    // An io_context that ran out of work stays stopped, and run() would return at once; restart()
    // lets a second wait on the same listener work.
    io_.restart();
    io_.run();
    if (!outcome_) return std::unexpected(AccountCode::CallbackTimeout);
    return std::move(*outcome_);
  }

 private:
  // Each pending handler holds a shared pointer to its connection, so the socket, the timer and
  // the memory of `chunk` outlive the asynchronous operation that uses them, even after close()
  // took the connection out of live_.
  struct Connection {
    explicit Connection(asio::io_context& io) : socket(io), timer(io) {}
    tcp::socket socket;
    asio::steady_timer timer;
    std::string buffer;
    std::array<char, kCallbackReadChunk> chunk{};
    bool closed = false;
  };
  using Shared = std::shared_ptr<Connection>;

  void accept_next() {
    // At most one accept is pending, and none starts once a result or a winner exists or the slots
    // are full. In the last case close() calls this again when it frees a slot.
    if (done_ || winner_params_ || accept_pending_ || live_.size() >= kMaxCallbackConnections) return;
    accept_pending_ = true;
    auto connection = std::make_shared<Connection>(io_);
    acceptor_.async_accept(connection->socket, [this, connection](boost::system::error_code ec) {
      accept_pending_ = false;
      // Choosing a winner closes the acceptor, which completes a pending accept with an error;
      // without the winner test that error would end the wait as CallbackAcceptFailed while the
      // answer is still being written.
      if (done_ || winner_params_) return;
      if (ec) return finish(std::unexpected(AccountCode::CallbackAcceptFailed));
      boost::system::error_code peer_error;
      auto peer = connection->socket.remote_endpoint(peer_error);
      if (peer_error || !is_loopback(peer.address())) {
        connection->socket.close(peer_error);  // not a word to a peer off this computer
        return accept_next();
      }
      serve(connection);
      accept_next();
    });
  }

  void serve(const Shared& connection) {
    live_.insert(connection);
    connection->buffer.reserve(512);
    connection->timer.expires_at(std::min(deadline_, std::chrono::steady_clock::now() + timings_.connection));
    connection->timer.async_wait([connection](boost::system::error_code ec) {
      // Its own deadline passed: whatever it is waiting for ends now.
      boost::system::error_code ignored;
      // cancel() leaves the socket open and completes its pending read or write with an error, so
      // the handler of that operation decides what follows. The closed test covers an expiry that
      // was queued just before close() cancelled the timer.
      if (!ec && !connection->closed) connection->socket.cancel(ignored);
    });
    read_more(connection);
  }

  void read_more(const Shared& connection) {
    if (connection->buffer.size() >= kCallbackHeadLimit) return answer(connection, std::nullopt);
    connection->socket.async_read_some(
        asio::buffer(connection->chunk), [this, connection](boost::system::error_code ec, std::size_t n) {
          if (done_ || connection->closed) return;
          if (ec == asio::error::eof || (!ec && n == 0)) return conclude(connection);
          if (ec) return answer(connection, std::nullopt);
          // Tested before the append, so the buffer never grows past the limit. A head that fills
          // it exactly still goes to conclude() if it holds the blank line.
          if (connection->buffer.size() + n > kCallbackHeadLimit) return answer(connection, std::nullopt);
          connection->buffer.append(connection->chunk.data(), n);
          // The whole buffer is searched, not just the new chunk, because the four bytes can be
          // split over two reads, "\r\n" at the end of one and "\r\n" at the start of the next.
          if (connection->buffer.size() >= 4 && connection->buffer.find("\r\n\r\n") != std::string::npos) {
            return conclude(connection);
          }
          read_more(connection);
        });
  }

  // A head that does not parse, a request that fails the checks and a wrong state leave `accepted`
  // empty and get the same refusal; none of them ends the wait, so a later connection can still
  // bring the right callback.
  void conclude(const Shared& connection) {
    std::optional<CallbackParameters> accepted;
    if (auto head = parse_callback_request(connection->buffer)) {
      auto parameters = check_callback_request(callback_url_, *head);
      if (parameters && constant_time_equal(parameters->state, state_)) accepted = std::move(parameters);
    }
    answer(connection, std::move(accepted));
  }

  // Writes the answer until all bytes are out or the connection's deadline passes (write errors
  // end the writing silently), then closes the connection.
  void answer(const Shared& connection, std::optional<CallbackParameters> accepted) {
    if (winner_params_) return close(connection);  // the wait is already won
    const bool winner = accepted.has_value();
    // winner_params_ is set before the others are closed, because close() calls accept_next(),
    // which would otherwise start a new accept on the closed acceptor.
    if (winner) {
      // No further connection is accepted, and the others are dropped without a word.
      winner_params_ = std::move(accepted);
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      // Iterates over a copy, since close() erases from live_ and would invalidate the loop's
      // iterator.
      for (const Shared& other : std::vector<Shared>(live_.begin(), live_.end())) {
        if (other != connection) close(other);
      }
    }
    const std::string_view bytes = winner ? kCallbackAccepted : kCallbackRefused;
    asio::async_write(connection->socket, asio::buffer(bytes.data(), bytes.size()),
                      [this, connection, winner](boost::system::error_code, std::size_t) {
                        close(connection);
                        // The write's error is ignored, so a browser that leaves before reading
                        // the answer does not lose the sign-in. If the wait's deadline passed
                        // during the write, the timer has already moved the parameters out, and
                        // done_ keeps them from being moved twice.
                        if (winner && !done_) finish(std::move(*winner_params_));
                      });
  }

  // May be called repeatedly: the closed flag lets later calls return at once and tells a late
  // read handler to do nothing. The timer is cancelled because a pending one would keep io_.run()
  // from returning until it expired.
  void close(const Shared& connection) {
    if (connection->closed) return;
    connection->closed = true;
    boost::system::error_code ignored;
    connection->socket.close(ignored);
    connection->timer.cancel();
    live_.erase(connection);
    accept_next();  // a slot is free again
  }

  // The first outcome stands. done_ is set before the connections are closed so that
  // accept_next(), called from close(), starts nothing new; with the timers cancelled and the
  // sockets closed, run() runs out of work and returns.
  void finish(std::expected<CallbackParameters, AccountCode> outcome) {
    if (done_) return;
    done_ = true;
    outcome_ = std::move(outcome);
    wait_timer_.cancel();
    boost::system::error_code ignored;
    // After success the acceptor is closed; after a failure just its pending accept is cancelled,
    // so wait_for_callback can be called again on the open listener.
    if (outcome_->has_value()) {
      acceptor_.close(ignored);
    } else {
      acceptor_.cancel(ignored);
    }
    for (const Shared& connection : std::vector<Shared>(live_.begin(), live_.end())) close(connection);
  }

  static bool is_loopback(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    if (address.is_v6()) return address.to_v6() == asio::ip::address_v6::loopback();
    return false;
  }

  asio::io_context& io_;
  tcp::acceptor& acceptor_;
  const Url& callback_url_;
  std::string_view state_;
  CallbackTimings timings_;
  Deadline deadline_;
  asio::steady_timer wait_timer_;
  std::set<Shared> live_;
  bool accept_pending_ = false;
  bool done_ = false;
  std::optional<CallbackParameters> winner_params_;
  std::optional<std::expected<CallbackParameters, AccountCode>> outcome_;
};

class AsioListener final : public CallbackListener {
 public:
  AsioListener() : acceptor_(io_) {}

  // Port 0 lets the system choose a free port, which is read back from the bound socket. Each step
  // runs only if the ones before it succeeded, and a failed entry closes the acceptor so that the
  // next entry can open it again.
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
    if (!acceptor_.is_open()) return std::unexpected(AccountCode::CallbackAcceptFailed);
    CallbackWait wait(io_, acceptor_, callback_url, state, timings);
    return wait.run();
  }

 private:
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
  // The request line must hold exactly two spaces. In "GET /b1/callback?code=a HTTP/1.1" they are
  // at 3 and 23, so the target is the 23 - 3 - 1 = 19 characters from position 4.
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
    // With exactly two pairs and each name taken once, a repeated or unknown name falls to the
    // last branch, so getting past the loop means one code and one state.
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
