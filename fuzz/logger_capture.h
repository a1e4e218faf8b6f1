// Points the process-wide logger at a string, as a test would, for targets that check what the
// user would see.
#pragma once

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "terminal/dlog/dlog.h"

namespace vyn::fuzz {

// Resets the logger in plain form at level debug; `terminal` tells whether standard output is a
// terminal, and the live status line is on only then, as the pre-run sets it up. Standard output
// and standard error both append to `out`.
inline void CaptureLogger(std::string& out, vyn::dlog::LogFormat format, bool terminal) {
  vyn::dlog::Hooks hooks;
  hooks.writeStdout = [&out](std::string_view s) { out += s; };
  hooks.writeStderr = [&out](std::string_view s) { out += s; };
  hooks.now = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1767323045));
  };
  hooks.stdoutIsTerminal = [terminal] { return terminal; };
  hooks.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  hooks.exit = [](int) { std::abort(); };
  vyn::dlog::ResetForTesting(hooks);
  if (!terminal) vyn::dlog::DisableInteractivity();
  vyn::dlog::SetFormat(format);
  vyn::dlog::SetLogLevel(vyn::dlog::LogLevel::Debug);
}

}  // namespace vyn::fuzz
