/*
 * Backs the default sinks: each writer copies the bytes to its C stream and flushes it at once,
 * and the sleeper blocks the calling thread for the given duration.
 */
#include "terminal/dlog/process_io.h"

#include <cstdio>
#include <thread>

namespace vyn::dlog::detail {
namespace {

void writeAndFlush(std::FILE* stream, std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

}  // namespace

void WriteStdout(std::string_view bytes) { writeAndFlush(stdout, bytes); }
void WriteStderr(std::string_view bytes) { writeAndFlush(stderr, bytes); }
void SleepFor(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace vyn::dlog::detail
