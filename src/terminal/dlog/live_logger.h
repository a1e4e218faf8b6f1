// The live status line: one bold line under the log that tells what the client is doing,
// with up to three dots animated once per second.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vyn::dlog {

// Where a log line printed above the status line goes. Control sequences always go to stdout.
enum class Destination { Stdout, Stderr };

class LiveLogger {
 public:
  using Writer = std::function<void(std::string_view)>;
  using Sleeper = std::function<void(std::chrono::nanoseconds)>;

  // Empty members use the process's stdout, stderr and a real sleep.
  struct Sinks {
    Writer out;
    Writer err;
    Sleeper sleep;
  };

  static constexpr std::chrono::seconds kTick{1};

  // Creates the line; its animation task starts with the first status.
  static std::unique_ptr<LiveLogger> NewLiveLogger(Sinks sinks = {});

  LiveLogger(const LiveLogger&) = delete;
  LiveLogger& operator=(const LiveLogger&) = delete;
  // Stops and joins the animation task. The process-wide line is never destroyed, so this only
  // runs in tests; their sleeper must return promptly.
  ~LiveLogger();

  void Status(std::string_view text);
  void Print(Destination destination, std::string_view text);
  // Stops the animation, shows the cursor and forgets the status; the screen is left as it is.
  void Pause();
  // Closes the line for good: the last status stays without dots, followed by a line break.
  void Flush();
  // Shows the cursor again if the animation hid it. For a process that is ending: it takes no
  // lock, so it cannot wait for a thread that holds one.
  void RestoreTerminal();

 private:
  explicit LiveLogger(Sinks sinks);
  void start();
  void animate();
  void writeStatusLine(std::string& buffer) const;

  const Writer out_;
  const Writer err_;
  const Sleeper sleep_;

  // Every field below and every terminal write happen under mutex_.
  std::string status_;
  bool active_ = false;
  bool closed_ = false;
  int count_ = 0;
  std::mutex mutex_;
  int linesPrinted_ = 0;

  bool statusSeen_ = false;  // a status has been set at least once
  bool stopping_ = false;    // destruction in tests
  std::condition_variable statusSet_;
  std::thread animation_;
  std::atomic<bool> cursorHidden_{false};
};

}  // namespace vyn::dlog
