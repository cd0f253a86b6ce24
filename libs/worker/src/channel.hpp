#pragma once
// A bounded first-in first-out channel between one sending thread and one receiving thread.
//
// Each end knows when the other has gone: a send fails once the receiver is dropped (so a
// producer blocked on a full channel wakes and stops), and a receive reports Closed once the
// sender is dropped and nothing is left to take. The lock lives inside the channel; the threads
// on either side share nothing else.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ledgrove::worker {

enum class RecvStatus : std::uint8_t { Value, Empty, Closed };

template <class T>
struct Received {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> value;
};

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> queue;
  std::size_t capacity;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // Waits while the channel is full; false when the receiver has gone (the value is dropped).
  bool send(T value) {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    state_->writable.wait(lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
    state_->readable.notify_one();
    return true;
  }

 private:
  void close() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->readable.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits without limit: a value, or Closed.
  Received<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return !state_->queue.empty() || !state_->sender_alive; });
    return take(lock);
  }

  // Waits at most `timeout`: a value, Empty on time-out, or Closed.
  Received<T> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait_for(lock, timeout, [&] { return !state_->queue.empty() || !state_->sender_alive; });
    return take(lock);
  }

  // Never waits: a value, Empty, or Closed.
  Received<T> try_recv() {
    std::unique_lock lock(state_->mutex);
    return take(lock);
  }

 private:
  Received<T> take(std::unique_lock<std::mutex>&) {
    if (!state_->queue.empty()) {
      Received<T> out{RecvStatus::Value, std::move(state_->queue.front())};
      state_->queue.pop_front();
      state_->writable.notify_one();
      return out;
    }
    return Received<T>{state_->sender_alive ? RecvStatus::Empty : RecvStatus::Closed, std::nullopt};
  }

  void close() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();  // a dropped receiver frees what was waiting for it
    }
    state_->writable.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace ledgrove::worker
