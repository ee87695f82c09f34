#pragma once
// A channel between threads: many senders, one receiver, bounded or unbounded; the app's events
// and a CLI child's lines, exit and end signals travel on it. It closes for the receiver once
// every sender is gone and the queue is empty; a send fails once the receiver is gone. Senders
// and the receiver share the state, so either side may outlive the other.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora::kit {

// A message that carries nothing.
struct Unit {};

enum class RecvError { Timeout, Closed };

namespace detail {
template <class T>
struct ChanState {
  explicit ChanState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChanState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Blocks while a bounded channel is full. False when the receiver is gone.
  bool send(T value) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock, [&] {
      return !state_->receiver || state_->capacity == 0 || state_->queue.size() < state_->capacity;
    });
    if (!state_->receiver) return false;
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->not_empty.notify_one();
    return true;
  }

  // Closes the channel for every side at once, however many senders remain: what waits is
  // dropped, the receiver gets nothing more, and sends fail from now on, as if the receiver were
  // gone.
  void close() const {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver = false;
      state_->queue.clear();
    }
    state_->not_full.notify_all();
    state_->not_empty.notify_all();
  }

  // Blocks while `limit` or more messages wait to be received: how a sender of an unbounded
  // channel keeps pace with its receiver. False when the receiver is gone.
  bool wait_below(std::size_t limit) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock, [&] { return !state_->receiver || state_->queue.size() < limit; });
    return state_->receiver;
  }

  void reset() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->not_empty.notify_all();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChanState<T>> state_;
};

template <class T>
class Receiver {
 public:
  using Clock = std::chrono::steady_clock;

  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChanState<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // Waits without limit; nothing once the channel is closed and empty.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(
        lock, [&] { return !state_->queue.empty() || state_->senders == 0 || !state_->receiver; });
    return take(lock);
  }

  // Queued messages are taken even when the deadline has already passed.
  std::expected<T, RecvError> recv_until(Clock::time_point deadline) {
    if (!state_) return std::unexpected(RecvError::Closed);
    if (deadline == Clock::time_point::max()) {
      if (auto value = recv()) return std::move(*value);
      return std::unexpected(RecvError::Closed);
    }
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait_until(lock, deadline, [&] {
      return !state_->queue.empty() || state_->senders == 0 || !state_->receiver;
    });
    if (auto value = take(lock)) return std::move(*value);
    if (state_->senders == 0 || !state_->receiver) return std::unexpected(RecvError::Closed);
    return std::unexpected(RecvError::Timeout);
  }

  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> limit) {
    return recv_until(Clock::now() + limit);
  }

  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver = false;
      state_->queue.clear();
    }
    state_->not_full.notify_all();
    state_.reset();
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    // A bounded sender and senders keeping pace may wait at the same time.
    state_->not_full.notify_all();
    return value;
  }

  std::shared_ptr<detail::ChanState<T>> state_;
};

// capacity 0 makes an unbounded channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChanState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace velmora::kit
