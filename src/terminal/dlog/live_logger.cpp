/*
 * Keeps one bold status line at the bottom of the terminal and animates dots after it. Status()
 * starts a background thread on first use; the thread waits for that first status and then adds or
 * erases a dot once per tick. Print() erases the status line, writes the message above it and
 * redraws the status. Pause() and Flush() stop the animation and show the cursor. All shared state
 * is guarded by mutex_, except cursorHidden_, which the exit cleanup reads without the lock. The
 * destructor sets stopping_, wakes the thread and joins it.
 */
#include "terminal/dlog/live_logger.h"

#include <utility>

#include "terminal/dlog/process_io.h"

namespace vyn::dlog {
namespace {

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kEraseLine = "\x1b[2K\r";
constexpr std::string_view kCursorUp = "\x1b[1A";
constexpr std::string_view kEraseToEnd = "\x1b[0J";
constexpr std::string_view kBackOverDots = "\b\b\b";
constexpr std::string_view kBoldOn = "\x1b[0;39;49;1;24;27m";
constexpr std::string_view kBoldOff = "\x1b[0;39;49;22;24;27m";
constexpr int kMaxDots = 3;

}  // namespace

// The logger is marked active before it is returned, so the first tick after a status animates.
std::unique_ptr<LiveLogger> LiveLogger::NewLiveLogger(Sinks sinks) {
  std::unique_ptr<LiveLogger> logger(new LiveLogger(std::move(sinks)));
  logger->start();
  return logger;
}

LiveLogger::LiveLogger(Sinks sinks)
    : out_(sinks.out ? std::move(sinks.out) : Writer(detail::WriteStdout)),
      err_(sinks.err ? std::move(sinks.err) : Writer(detail::WriteStderr)),
      sleep_(sinks.sleep ? std::move(sinks.sleep) : Sleeper(detail::SleepFor)) {}

LiveLogger::~LiveLogger() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  statusSet_.notify_all();
  if (animation_.joinable()) animation_.join();
}

void LiveLogger::start() {
  std::lock_guard lock(mutex_);
  active_ = true;
}

// A closed line is drawn without dots; otherwise it gets count_ dots.
void LiveLogger::writeStatusLine(std::string& buffer) const {
  if (status_.empty()) return;
  buffer += kEraseLine;
  buffer += kBoldOn;
  buffer += status_;
  if (!closed_) buffer.append(static_cast<std::size_t>(count_), '.');
  buffer += kBoldOff;
}

void LiveLogger::Status(std::string_view text) {
  std::string buffer;
  {
    std::lock_guard lock(mutex_);
    // The first status starts on a line of its own.
    if (status_.empty()) buffer += '\n';
    // Commands that never show a status never pay for the animation thread.
    if (!animation_.joinable()) animation_ = std::thread([this] { animate(); });
    // Three dots are drawn now, so the next tick erases them. The dots then cycle 3, 0, 1, 2, 3.
    count_ = kMaxDots;
    status_ = text;
    writeStatusLine(buffer);
    out_(buffer);
    statusSeen_ = true;
  }
  statusSet_.notify_all();
}

void LiveLogger::Print(Destination destination, std::string_view text) {
  std::lock_guard lock(mutex_);
  // Erases the status line and moves up onto the blank separator line left by the previous print.
  // It then writes the message, a new separator, and the redrawn status.
  std::string buffer(kEraseLine);
  // Back onto the empty separator line that the previous print left.
  if (linesPrinted_ > 0) buffer += kCursorUp;
  std::string line(text);
  line += '\n';
  if (destination == Destination::Stdout) {
    buffer += line;
  } else {
    // The stdout line is erased before the stderr text is written, so the message does not share a
    // row with the status.
    out_(buffer);
    err_(line);
    buffer.clear();
  }
  ++linesPrinted_;
  buffer += '\n';
  writeStatusLine(buffer);
  out_(buffer);
}

// Only the first call while active has an effect. Clearing the status makes the next Status()
// start on a fresh line.
void LiveLogger::Pause() {
  std::lock_guard lock(mutex_);
  if (!active_) return;
  out_(kShowCursor);
  cursorHidden_ = false;
  active_ = false;
  status_.clear();
}

// Runs once. closed_ makes the final status draw without dots and stops the animation for good.
void LiveLogger::Flush() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  active_ = false;
  closed_ = true;
  std::string buffer(kShowCursor);
  cursorHidden_ = false;
  writeStatusLine(buffer);
  buffer += '\n';
  out_(buffer);
}

// exchange ensures the cursor is shown at most once per hide, without taking the mutex.
void LiveLogger::RestoreTerminal() {
  if (cursorHidden_.exchange(false)) out_(kShowCursor);
}

void LiveLogger::animate() {
  {
    std::unique_lock lock(mutex_);
    // Waits for the first status or for destruction. The cursor is hidden only if the logger has
    // not been paused or flushed by then.
    statusSet_.wait(lock, [this] { return statusSeen_ || stopping_; });
    if (stopping_) return;
    if (active_) {
      out_(kHideCursor);
      cursorHidden_ = true;
    }
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (active_) {
        if (count_ == kMaxDots) {
          std::string buffer(kBackOverDots);
          buffer += kEraseToEnd;
          out_(buffer);
          count_ = 0;
        } else {
          out_(".");
          ++count_;
        }
      }
    }
    // Sleeps outside the lock, so Status and Print are not blocked between ticks.
    sleep_(kTick);
  }
}

}  // namespace vyn::dlog
