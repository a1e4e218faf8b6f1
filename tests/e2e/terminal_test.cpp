// Terminal behaviour of the logger: live output only when attached to a terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process.h"

namespace vyn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Terminal, LiveOutputOnlyInATerminal) {
  // Live output is recognised by the erase-line sequence ESC[2K.
  auto live = RunInTerminal(VYN_BINARY, {"version"}, {.env = {{"TERM", "xterm"}}});
  EXPECT_EQ(live.status, 0);
  EXPECT_THAT(live.out, HasSubstr("\x1b[2K"));
  EXPECT_THAT(live.out, HasSubstr("vyn Cloud CLI - 0.40.0"));

  // Each of the following must print no escape sequence at all: --no-input, JSON format, a dumb
  // terminal, or a pipe instead of a pseudo-terminal.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"version", "--no-input"}, {"version", "--log-format", "json"}}) {
    auto plain = RunInTerminal(VYN_BINARY, args, {.env = {{"TERM", "xterm"}}});
    EXPECT_EQ(plain.status, 0);
    // Every row has two arguments, so args[1] is always in range here.
    EXPECT_THAT(plain.out, Not(HasSubstr("\x1b["))) << args[1];
  }
  auto dumb = RunInTerminal(VYN_BINARY, {"version"}, {.env = {{"TERM", "dumb"}}});
  EXPECT_THAT(dumb.out, Not(HasSubstr("\x1b[")));
  auto redirected = RunVyn({"version"}, {.env = {{"TERM", "xterm"}}});
  EXPECT_THAT(redirected.out, Not(HasSubstr("\x1b[")));
}

}  // namespace
}  // namespace vyn::testing
