// An unbuffered channel: Send blocks until a receiver has taken the value. The producer closes
// it when its work is done; receiving from a closed, empty channel reports "closed" (nullopt).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace vyn::util {

template <class T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Hands the value to one receiver. Returns false, dropping the value, when the channel is
  // (or becomes) closed before a receiver took it.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_.has_value() || closed_; });
    if (closed_) return false;
    slot_.emplace(std::move(value));
    const std::uint64_t ticket = ++sent_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return true;
    slot_.reset();  // closed while our value was still waiting
    cv_.notify_all();
    return false;
  }

  // Blocks until a value arrives (returned) or the channel is closed (nullopt).
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
    return takeLocked();
  }

  // Takes a value only if a sender is already waiting.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return takeLocked();
  }

  // Like Receive, but gives up after the timeout (nullopt). Closed() tells the two apart.
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return slot_.has_value() || closed_; });
    return takeLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // True while a sender's value waits for a receiver.
  bool Pending() const {
    std::lock_guard lock(mu_);
    return slot_.has_value() && !closed_;
  }

 private:
  std::optional<T> takeLocked() {
    if (!slot_.has_value()) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return value;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  bool closed_ = false;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
};

}  // namespace vyn::util
