#include "ledgrove/local_api/server.hpp"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ledgrove/desktop/core/live_threads.hpp"
#include "socket_io.hpp"

namespace ledgrove::desktop::local_api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using io::kWaitStep;
constexpr std::size_t kDrainReadSize = 8192;

}  // namespace

struct Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::shared_ptr<ApiTokenRegistry> registry;
  LocalApiContext context;
  ServerOptions options;
  std::shared_ptr<std::atomic<bool>> stop;
  std::atomic<int> permits{kConnectionPermits};
  // Starting a thread for every connection cost more than serving its request. Connection
  // threads are started as connections need them, never more than there are permits, and each
  // serves one connection after another until the listener ends.
  std::mutex queue_mutex;
  std::condition_variable queue_changed;
  std::deque<tcp::socket> waiting;  // accepted with a permit, not yet taken by a thread
  int idle = 0;                     // threads waiting for a connection
  bool closing = false;
  std::vector<std::thread> servers;  // touched by the accept loop only
  std::mutex ended_mutex;
  std::condition_variable ended_changed;
  bool ended = false;

  [[nodiscard]] bool stopping() const noexcept { return stop->load(); }
  [[nodiscard]] bool take_permit() noexcept {
    int available = permits.load();
    while (available > 0) {
      if (permits.compare_exchange_weak(available, available - 1)) return true;
    }
    return false;
  }
};

namespace {

using io::wait_ready;
using io::Wait;

class Connection {
 public:
  Connection(Listener& listener, tcp::socket socket) : listener_(listener), socket_(std::move(socket)) {}

  void serve() {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    const auto head_deadline = Clock::now() + listener_.options.head_deadline;

    // 1. The head.
    io::HeadRead read = io::read_request_head(socket_.native_handle(), head_deadline, *listener_.stop);
    switch (read.outcome) {
      case io::HeadOutcome::Complete: break;
      case io::HeadOutcome::Stopped: return;
      case io::HeadOutcome::Unreadable: return reject(error_response("MALFORMED_REQUEST", 400), kDrainWithoutLength);
      case io::HeadOutcome::TooLarge: return reject(error_response("REQUEST_TOO_LARGE", 413), kDrainWithoutLength);
      case io::HeadOutcome::TimedOut: {
        (void)send(error_response("MALFORMED_REQUEST", 400));
        return;
      }
    }
    auto parsed = parse_request_head(read.head);
    if (const HeadRefusal* refusal = std::get_if<HeadRefusal>(&parsed)) {
      if (*refusal == HeadRefusal::TooLarge) {
        return reject(error_response("REQUEST_TOO_LARGE", 413), kDrainWithoutLength);
      }
      return reject(error_response("MALFORMED_REQUEST", 400), kDrainWithoutLength);
    }
    const RequestHead& head = std::get<RequestHead>(parsed);

    // 2. The guard.
    auto checked = check_local_api_request(head, listener_.port, *listener_.registry);
    if (const Refusal* refusal = std::get_if<Refusal>(&checked)) {
      return reject(error_response(refusal->code, refusal->status), drain_length_after_reject(head));
    }
    GuardPass& pass = std::get<GuardPass>(checked);
    if (listener_.context.caller_allowed && !listener_.context.caller_allowed(pass.caller)) {
      return reject(error_response("UNAUTHENTICATED", 401), drain_length_after_reject(head));
    }

    // 3. The body, exactly as long as declared.
    std::string body(static_cast<std::size_t>(pass.body_length), '\0');
    const auto body_deadline = Clock::now() + listener_.options.body_deadline;
    std::size_t filled = 0;
    while (filled < body.size()) {
      if (listener_.stopping()) return;
      const bool failed = [&] {
        if (Clock::now() >= body_deadline) return true;
        const Wait waited = wait_ready(socket_.native_handle(), POLLIN, body_deadline);
        if (waited == Wait::TimedOut) return false;
        if (waited == Wait::Failed) return true;
        boost::system::error_code error;
        const std::size_t got = socket_.read_some(asio::buffer(body.data() + filled, body.size() - filled), error);
        if (error == asio::error::would_block || error == asio::error::try_again) return false;
        if (error || got == 0) return true;
        filled += got;
        return false;
      }();
      if (failed) return reject(error_response("MALFORMED_REQUEST", 400), drain_length_after_reject(head));
    }

    // 4. Routing, then 5. the answer, with no drain.
    RouteResult routed = route_local_api_request(listener_.context, head, pass.caller, body);
    if (listener_.stopping()) return;
    (void)send(routed ? *routed : error_response(routed.error().code, routed.error().status));
  }

 private:
  // The head, then the body, each under its own deadline, gathered into one write when the socket
  // takes it all; false when either could not be sent.
  bool send(const ApiResponse& response) {
    const std::string head = response_head(response.status, response.body.size());
    return io::write_response(socket_.native_handle(), head, response.body, listener_.options.write_deadline,
                              *listener_.stop);
  }

  // The answer to a refused request, then reading away what the client may still be sending, so
  // that it gets to read the answer before the connection closes.
  void reject(const ApiResponse& response, std::uint64_t drain_length) {
    (void)send(response);
    boost::system::error_code error;
    socket_.shutdown(tcp::socket::shutdown_send, error);
    if (error && error != asio::error::not_connected) return;
    const auto deadline = Clock::now() + listener_.options.drain_deadline;
    std::array<char, kDrainReadSize> scratch{};
    std::uint64_t drained = 0;
    while (drained < drain_length) {
      if (listener_.stopping() || Clock::now() >= deadline) return;
      const Wait waited = wait_ready(socket_.native_handle(), POLLIN, deadline);
      if (waited == Wait::TimedOut) continue;
      if (waited == Wait::Failed) return;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), drain_length - drained));
      const std::size_t got = socket_.read_some(asio::buffer(scratch.data(), want), error);
      if (error == asio::error::would_block || error == asio::error::try_again) continue;
      if (error || got == 0) return;
      drained += got;
    }
  }

  Listener& listener_;
  tcp::socket socket_;
};

bool is_loopback(const tcp::endpoint& peer) {
  const asio::ip::address address = peer.address();
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.is_v6() && address.to_v6() == asio::ip::address_v6::loopback();
}

// The sockets are opened without close-on-exec. A program started meanwhile (the worker of a
// run, or any helper the desktop starts) would inherit the listening socket and keep the port
// accepting connections that nobody answers after the API was stopped, and would hold accepted
// connections open past their answer.
bool close_on_exec(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// One connection thread: serves the connections handed over, one at a time, and gives each one's
// permit back once it is closed and the thread is ready for the next.
void serve_connections(Listener& listener) {
  std::unique_lock lock(listener.queue_mutex);
  while (true) {
    ++listener.idle;
    listener.queue_changed.wait(lock, [&] { return listener.closing || !listener.waiting.empty(); });
    --listener.idle;
    if (listener.closing) return;
    tcp::socket socket = std::move(listener.waiting.front());
    listener.waiting.pop_front();
    lock.unlock();
    {
      Connection connection(listener, std::move(socket));
      try {
        connection.serve();
      } catch (...) {
        // One failed connection closes without an answer; nothing else is affected.
      }
    }
    lock.lock();
    listener.permits.fetch_add(1);
  }
}

// Hands a connection that holds a permit to a connection thread, starting one when none is free.
void hand_over(Listener& listener, tcp::socket socket) {
  std::lock_guard lock(listener.queue_mutex);
  try {
    listener.waiting.push_back(std::move(socket));
  } catch (...) {
    listener.permits.fetch_add(1);  // closed unanswered
    return;
  }
  if (listener.idle < static_cast<int>(listener.waiting.size()) &&
      listener.servers.size() < static_cast<std::size_t>(kConnectionPermits)) {
    try {
      listener.servers.emplace_back([&listener] { serve_connections(listener); });
    } catch (...) {
      if (listener.servers.empty()) {  // nobody will ever take it: closed unanswered
        listener.waiting.pop_back();
        listener.permits.fetch_add(1);
        return;
      }
    }
  }
  listener.queue_changed.notify_one();
}

void run_local_api_listener(const std::shared_ptr<Listener>& shared) {
  Listener& listener = *shared;
  while (!listener.stopping()) {
    const Wait waited = wait_ready(listener.acceptor.native_handle(), POLLIN, Clock::now() + kWaitStep);
    if (waited != Wait::Ready) continue;
    tcp::socket socket(listener.io);
    tcp::endpoint peer;
    boost::system::error_code error;
    listener.acceptor.accept(socket, peer, error);
    if (error) continue;
    if (!close_on_exec(socket.native_handle())) continue;  // closed unanswered
    // An answer whose last segment waits for the client's acknowledgement of the one before
    // stalls for the client's delayed acknowledgement; a failure here only costs speed.
    socket.set_option(tcp::no_delay(true), error);
    if (!is_loopback(peer) || !listener.take_permit()) continue;  // closed unanswered
    hand_over(listener, std::move(socket));
  }
  std::deque<tcp::socket> unserved;  // closed unanswered
  {
    std::lock_guard lock(listener.queue_mutex);
    listener.closing = true;
    unserved.swap(listener.waiting);
  }
  listener.queue_changed.notify_all();
  // Each connection sees the signal within about 100 ms and closes without an answer.
  for (std::thread& thread : listener.servers) thread.join();
  unserved.clear();
  boost::system::error_code ignored;
  listener.acceptor.close(ignored);
  std::lock_guard lock(listener.ended_mutex);
  listener.ended = true;
  listener.ended_changed.notify_all();
}

}  // namespace

bool LocalApiRuntime::wait_until_ended(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(listener_->ended_mutex);
  return listener_->ended_changed.wait_for(lock, timeout, [&] { return listener_->ended; });
}

std::expected<LocalApiRuntime, std::string_view> start_local_api_server(std::shared_ptr<ApiTokenRegistry> registry,
                                                                        LocalApiContext context,
                                                                        ServerOptions options) {
  constexpr std::string_view kBindFailed = "LOCAL_API_BIND_FAILED";
  auto listener = std::make_shared<Listener>();
  boost::system::error_code error;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  listener->acceptor.open(endpoint.protocol(), error);
  if (!error) listener->acceptor.bind(endpoint, error);
  if (!error) listener->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) listener->acceptor.non_blocking(true, error);
  if (!error && !close_on_exec(listener->acceptor.native_handle())) error = asio::error::bad_descriptor;
  tcp::endpoint bound;
  if (!error) bound = listener->acceptor.local_endpoint(error);
  if (error) return std::unexpected(kBindFailed);
  listener->port = bound.port();
  listener->registry = std::move(registry);
  listener->context = std::move(context);
  listener->options = options;
  listener->stop = std::make_shared<std::atomic<bool>>(false);
  try {
    // Counted until the listener has joined its connection threads and let go of its state.
    std::thread([live = count_live_thread(), listener]() mutable {
      run_local_api_listener(listener);
      listener.reset();
      live.leave();
    }).detach();
  } catch (...) {
    return std::unexpected(kBindFailed);
  }
  return LocalApiRuntime(listener->port, listener->stop, listener);
}

}  // namespace ledgrove::desktop::local_api
