#pragma once
// The handle of one running local API server as the desktop state keeps it: the listener's
// loopback port, the stop signal it shares with the server's accept loop, and what else stopping
// must do (waking the accept loop, letting go of the server task). Releasing the handle stops
// the server; stopping twice does nothing more.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace ledgrove::desktop {

inline constexpr std::string_view kLoopbackAddress = "127.0.0.1";

class LocalApiServerHandle {
 public:
  // `on_stop` runs once, after the signal is set, from whichever thread stops the handle; it
  // must not wait for the server's connections.
  LocalApiServerHandle(std::uint16_t port, std::shared_ptr<std::atomic<bool>> stop_signal,
                       std::function<void()> on_stop = {});
  LocalApiServerHandle(LocalApiServerHandle&& other) noexcept;
  LocalApiServerHandle& operator=(LocalApiServerHandle&& other) noexcept;
  LocalApiServerHandle(const LocalApiServerHandle&) = delete;
  LocalApiServerHandle& operator=(const LocalApiServerHandle&) = delete;
  ~LocalApiServerHandle() { stop(); }

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  // Sets the stop signal and runs `on_stop` (an exception it throws is dropped: stopping is the
  // last thing done with the server and has nobody to report to).
  void stop() noexcept;

 private:
  std::uint16_t port_ = 0;
  std::shared_ptr<std::atomic<bool>> stop_signal_;
  std::function<void()> on_stop_;
};

}  // namespace ledgrove::desktop
