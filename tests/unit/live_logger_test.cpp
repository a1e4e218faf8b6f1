/*
 * Drives a LiveLogger through scripted sequences of Status, Print, Pause, Flush and ticks, and
 * compares every byte written to its stdout and stderr captures. The fixture builds the logger
 * from two Capture writers and a ManualTicker sleeper, so the animation advances only when a step
 * asks for a tick. Expected output is assembled from the named terminal sequences and line(),
 * which wraps a status in bold after an erase. A second test runs Status and Print from three
 * threads with a yielding sleeper, and checks that stderr lines stay whole and that nothing is
 * drawn after Flush.
 */
#include "terminal/dlog/live_logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "terminal/dlog/testing.h"

namespace vyn::dlog {
namespace {

using testing::Capture;
using testing::ManualTicker;

const std::string kErase = "\x1b[2K\r";
const std::string kUp = "\x1b[1A";
const std::string kBold = "\x1b[0;39;49;1;24;27m";
const std::string kUnbold = "\x1b[0;39;49;22;24;27m";
const std::string kHide = "\x1b[?25l";
const std::string kShow = "\x1b[?25h";
const std::string kClearDots = "\b\b\b\x1b[0J";

// Every redrawn status has this shape, with the text carrying its current dots; line("s.") is the
// status s after one tick.
std::string line(const std::string& status) { return kErase + kBold + status + kUnbold; }

// One scripted action; text is read only by Status and the two Print kinds.
struct Step {
  enum Kind { Status, PrintOut, PrintErr, Pause, Flush, Tick } kind;
  std::string text;
};

// A named sequence with the exact bytes expected on each stream; name also becomes the test's
// suffix through the instantiation's name generator.
struct Case {
  std::string name;
  std::vector<Step> steps;
  std::string out;
  std::string err;
};

class LiveLoggerTest : public ::testing::TestWithParam<Case> {
 protected:
  // The ticker is closed before the logger is destroyed, and this order is kept explicitly rather
  // than left to member destruction.
  ~LiveLoggerTest() override {
    ticker_.Close();
    logger_.reset();
  }

  void Run(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      switch (step.kind) {
        case Step::Status:
          logger_->Status(step.text);
          // The first status wakes the animation task; let its first tick land.
          ticker_.AwaitSleeps(1);
          break;
        // With a status showing, stdout text is written between an erase and a redraw of the
        // status with its current dots. With none showing, a second print first moves up over the
        // blank line the first one left (PrintBeforeStatus).
        case Step::PrintOut:
          logger_->Print(Destination::Stdout, step.text);
          break;
        // Stderr gets only the text and a newline, while stdout still erases and redraws the
        // status around it, without dots once the first tick has cleared them.
        case Step::PrintErr:
          logger_->Print(Destination::Stderr, step.text);
          break;
        // Pause shows the cursor and forgets the status, so a later Print redraws nothing after
        // its text, and a second Pause writes nothing.
        case Step::Pause:
          logger_->Pause();
          break;
        // Flush shows the cursor, draws the status without dots and ends the line. A second Flush,
        // a later Pause or a later tick writes nothing (FlushTwice, PauseAfterFlush).
        case Step::Flush:
          logger_->Flush();
          break;
        // Each tick changes the dots by one: after the first tick has cleared the three dots, the
        // next three ticks each write "." and the fourth clears them again, as DotsCycle expects.
        case Step::Tick:
          ticker_.Tick();
          break;
      }
    }
  }

  // Declared before logger_, so these are constructed first and logger_'s initializer can hand out
  // their writers and sleeper.
  Capture out_;
  Capture err_;
  ManualTicker ticker_;
  std::unique_ptr<LiveLogger> logger_ =
      LiveLogger::NewLiveLogger({out_.Writer(), err_.Writer(), ticker_.Sleeper()});
};

TEST_P(LiveLoggerTest, WritesExactBytes) {
  Run(GetParam().steps);
  // Take hands back what the capture collected, so each stream is compared once, after all steps
  // have run.
  EXPECT_EQ(out_.Take(), GetParam().out);
  EXPECT_EQ(err_.Take(), GetParam().err);
}

// After the first status the animation task hides the cursor and its first tick removes the
// three dots at once: "\n" + line("s...") + kHide + kClearDots.
INSTANTIATE_TEST_SUITE_P(
    Sequences, LiveLoggerTest,
    ::testing::Values(
        Case{"NothingWithoutStatus", {}, "", ""},
        Case{"TwoStatuses",
             {{Step::Status, "a"}, {Step::Status, "b"}},
             "\n" + line("a...") + kHide + kClearDots + line("b..."),
             ""},
        Case{"PrintBeforeStatus",
             {{Step::PrintOut, "x"}, {Step::PrintOut, "y"}},
             kErase + "x\n\n" + kErase + kUp + "y\n\n",
             ""},
        Case{"PrintRedrawsStatusWithCurrentDots",
             {{Step::Status, "s"}, {Step::Tick}, {Step::PrintOut, "x"}},
             "\n" + line("s...") + kHide + kClearDots + "." + kErase + "x\n\n" + line("s."),
             ""},
        Case{"PrintToStderrWritesOnlyTheText",
             {{Step::Status, "s"}, {Step::PrintErr, "w1"}, {Step::PrintErr, "w2"}},
             "\n" + line("s...") + kHide + kClearDots + kErase + "\n" + line("s") + kErase + kUp +
                 "\n" + line("s"),
             "w1\nw2\n"},
        Case{"DotsCycle",
             {{Step::Status, "s"}, {Step::Tick}, {Step::Tick}, {Step::Tick}, {Step::Tick}},
             "\n" + line("s...") + kHide + kClearDots + "..." + kClearDots,
             ""},
        Case{"FlushTwice",
             {{Step::Status, "s"}, {Step::Flush}, {Step::Flush}, {Step::Tick}},
             "\n" + line("s...") + kHide + kClearDots + kShow + line("s") + "\n",
             ""},
        Case{"FlushWithoutStatus", {{Step::Flush}, {Step::Flush}}, kShow + "\n", ""},
        Case{"PauseAfterFlush",
             {{Step::Status, "s"}, {Step::Flush}, {Step::Pause}},
             "\n" + line("s...") + kHide + kClearDots + kShow + line("s") + "\n",
             ""},
        Case{"DrawsWithoutDotsAfterFlush",
             {{Step::Flush}, {Step::Status, "s"}, {Step::PrintOut, "x"}},
             kShow + "\n" + "\n" + line("s") + kErase + "x\n\n" + line("s"),
             ""},
        Case{"PauseForgetsStatusAndStopsAnimation",
             {{Step::Status, "s"},
              {Step::Pause},
              {Step::Pause},
              {Step::Tick},
              {Step::PrintOut, "x"},
              {Step::Status, "t"},
              {Step::Tick}},
             "\n" + line("s...") + kHide + kClearDots + kShow + kErase + "x\n\n" + "\n" +
                 line("t..."),
             ""},
        Case{"PauseBeforeFirstStatusSkipsHidingCursor",
             {{Step::Pause}, {Step::Status, "s"}, {Step::Tick}},
             kShow + "\n" + line("s..."),
             ""}),
    [](const auto& info) { return info.param.name; });

// Status, Print and the animation run together; every write happens under the one lock, so
// ThreadSanitizer stays quiet and stderr lines arrive whole.
TEST(LiveLoggerConcurrency, StatusPrintAndTicksInterleaveSafely) {
  Capture out;
  Capture err;
  std::atomic<int> ticks{0};
  // The sleeper counts each animation sleep and yields instead of waiting, so the animation loops
  // freely while the three writers race.
  auto logger = LiveLogger::NewLiveLogger({out.Writer(), err.Writer(), [&](auto) {
                                             ++ticks;
                                             std::this_thread::yield();
                                           }});
  constexpr int kLines = 200;
  std::thread statuses([&] {
    for (int i = 0; i < kLines; ++i) logger->Status("step " + std::to_string(i));
  });
  std::thread printer([&] {
    for (int i = 0; i < kLines; ++i) logger->Print(Destination::Stderr, "line");
  });
  for (int i = 0; i < kLines; ++i) logger->Print(Destination::Stdout, "out");
  statuses.join();
  printer.join();
  while (ticks.load() < 3) std::this_thread::yield();
  logger->Pause();
  logger->Flush();
  // Snapshot of stdout up to Flush; anything captured after this could only come from the
  // animation.
  const std::string closed = out.Take();
  while (ticks.load() < 6) std::this_thread::yield();
  logger.reset();

  std::string expectedErr;
  // Two hundred whole lines prove that no stderr write was split or mixed with stdout drawing.
  for (int i = 0; i < kLines; ++i) expectedErr += "line\n";
  EXPECT_EQ(err.Take(), expectedErr);
  EXPECT_NE(closed.find(kHide), std::string::npos);
  // Pause forgot the status, so Flush only shows the cursor and ends the line.
  EXPECT_TRUE(closed.ends_with(kShow + kShow + "\n")) << closed;
  EXPECT_EQ(out.Take(), "") << "no animation after Flush";
}

}  // namespace
}  // namespace vyn::dlog
