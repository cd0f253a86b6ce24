#pragma once
// The local API server: HTTP/1.1 on 127.0.0.1 at a port the system chooses, one request per
// connection, at most 8 connections served at once. The head is taken from the socket up to its
// blank line and not one byte further (so no body byte is taken before the guard has passed the
// head), every read, write and drain waits at most 100 ms at a time, so a raised stop signal is
// seen within about 100 ms everywhere, and each phase has its own deadline.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "ledgrove/desktop/state/api_tokens.hpp"
#include "ledgrove/desktop/state/local_api_server.hpp"
#include "ledgrove/local_api/routes.hpp"

namespace ledgrove::desktop::local_api {

inline constexpr int kConnectionPermits = 8;
inline constexpr std::size_t kMaxHeadBytes = 8192;  // the blank line included

struct ServerOptions {
  std::chrono::milliseconds head_deadline{10000};   // from the start of the connection
  std::chrono::milliseconds body_deadline{10000};   // from the moment the guard passed
  std::chrono::milliseconds write_deadline{10000};  // the head, then the body afresh
  std::chrono::milliseconds drain_deadline{2000};
};

struct Listener;

// A started server. Stopping raises the stop signal and returns at once; the accept loop then
// stops accepting, waits for its connections (each closes within about 100 ms) and closes the
// listening socket. A stopped server is never started again.
class LocalApiRuntime {
 public:
  LocalApiRuntime(std::uint16_t port, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Listener> listener)
      : port_(port), stop_(std::move(stop)), listener_(std::move(listener)) {}

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  void stop() noexcept { stop_->store(true); }
  // Whether the accept loop has ended within `timeout` (for the program's exit and for tests).
  [[nodiscard]] bool wait_until_ended(std::chrono::milliseconds timeout) const;
  // The desktop state's handle of this server: releasing it stops the server.
  [[nodiscard]] LocalApiServerHandle handle() const { return LocalApiServerHandle(port_, stop_); }

 private:
  std::uint16_t port_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<Listener> listener_;
};

// LOCAL_API_BIND_FAILED when the listener cannot be bound or its address read; nothing runs then.
[[nodiscard]] std::expected<LocalApiRuntime, std::string_view> start_local_api_server(
    std::shared_ptr<ApiTokenRegistry> registry, LocalApiContext context, ServerOptions options = {});

}  // namespace ledgrove::desktop::local_api
