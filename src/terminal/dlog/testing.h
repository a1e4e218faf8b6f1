// Test helpers for code that writes through dlog: captured output and a hand-driven clock for
// the live status line's animation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "terminal/dlog/dlog.h"

namespace vyn::dlog::testing {

// Collects everything written to one stream; safe to write from several threads.
class Capture {
 public:
  void Write(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    text_ += bytes;
    ++writes_;
  }
  // Returns what was written since the last Take and forgets it.
  std::string Take() {
    std::lock_guard lock(mutex_);
    std::string out;
    out.swap(text_);
    return out;
  }
  int Writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  auto Writer() {
    return [this](std::string_view bytes) { Write(bytes); };
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  int writes_ = 0;
};

// Stands in for the one-second sleep between animation ticks: the animation task blocks in
// Sleep until the test allows another tick, so the bytes it writes are deterministic.
// Close() before destroying the logger that uses it (the logger joins its task).
class ManualTicker {
 public:
  void Sleep(std::chrono::nanoseconds) {
    std::unique_lock lock(mutex_);
    ++sleeps_;
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return permits_ > 0 || closed_; });
    waiting_ = false;
    if (permits_ > 0) --permits_;
  }
  // Waits until the animation task has entered Sleep `count` times in total.
  void AwaitSleeps(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sleeps_ >= count || closed_; });
  }
  int Sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  // Waits for the task to be asleep, lets that sleep end and waits until the tick after it is
  // done (the task sleeps again).
  void Tick() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return waiting_; });
    ++permits_;
    const int target = sleeps_ + 1;
    changed_.notify_all();
    changed_.wait(lock, [&] { return sleeps_ >= target || closed_; });
  }
  void Close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  auto Sleeper() {
    return [this](std::chrono::nanoseconds d) { Sleep(d); };
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int sleeps_ = 0;
  int permits_ = 0;
  bool waiting_ = false;
  bool closed_ = false;
};

}  // namespace vyn::dlog::testing
