// The process's real output streams and sleep, used wherever no test replaces them.
#pragma once

#include <chrono>
#include <string_view>

namespace vyn::dlog::detail {

// Each call is one locked stdio write followed by a flush, so a line is never split by
// another thread's output and stays ordered with the other stream.
void WriteStdout(std::string_view bytes);
void WriteStderr(std::string_view bytes);
void SleepFor(std::chrono::nanoseconds duration);

}  // namespace vyn::dlog::detail
