/*
 * Holds a port number, a shared stop flag and a stop callback; stop() raises the flag before it
 * runs the callback and gives both up, so a repeated call does nothing.
 */
#include "ledgrove/desktop/state/local_api_server.hpp"

#include <utility>

namespace ledgrove::desktop {

LocalApiServerHandle::LocalApiServerHandle(std::uint16_t port, std::shared_ptr<std::atomic<bool>> stop_signal,
                                           std::function<void()> on_stop)
    : port_(port), stop_signal_(std::move(stop_signal)), on_stop_(std::move(on_stop)) {}

// A moved-from std::function has an unspecified state, so exchange empties it; otherwise stopping
// the old handle could run the callback as well.
LocalApiServerHandle::LocalApiServerHandle(LocalApiServerHandle&& other) noexcept
    : port_(other.port_), stop_signal_(std::move(other.stop_signal_)), on_stop_(std::exchange(other.on_stop_, {})) {}

LocalApiServerHandle& LocalApiServerHandle::operator=(LocalApiServerHandle&& other) noexcept {
  if (this != &other) {
    stop();
    port_ = other.port_;
    stop_signal_ = std::move(other.stop_signal_);
    on_stop_ = std::exchange(other.on_stop_, {});
  }
  return *this;
}

void LocalApiServerHandle::stop() noexcept {
  if (stop_signal_) {
    stop_signal_->store(true);
    stop_signal_.reset();
  }
  if (auto on_stop = std::exchange(on_stop_, {})) {
    try {
      on_stop();
    } catch (...) {
    }
  }
}

}  // namespace ledgrove::desktop
