// The process-wide logger: every message the user sees goes through here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/result.h"

namespace vyn::dlog {

enum class LogLevel : std::int32_t {
  Trace = 0,
  Debug = 1,
  Info = 2,
  Warn = 3,
  Error = 4,
  Fatal = 5,
  All = 6
};
// "trace", "debug", "info", "warn", "error", "fatal", "all"; "" for any other value.
std::string_view LevelName(LogLevel level);

enum class LogFormat : std::int32_t { JSON = 0, Plain = 1 };

// Configuration, written by the pre-run before any background task starts.
void DisableInteractivity();
void DisableColors();
void SetFormat(LogFormat format);
void SetLogLevel(LogLevel level);
void AllowCorePrintEvents();
void SetInvocationID(std::string id);

// Live status line control.
void Flush();
void Pause();

// Client messages.
// Progress: the live status line when live, otherwise an ordinary info line.
void Info(std::string_view text);
void Infoln(std::string_view text);
void Error(std::string_view text);
void Error(const ::vyn::Error& error);
// Prints at level fatal, closes the live status line and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view text);
[[noreturn]] void Fatal(const ::vyn::Error& error);
// Always printed, whatever the configured level (e.g. with --quiet).
void PrintToStdout(std::string_view text);

void infofImpl(const std::string& text);
void warningfImpl(const std::string& text);

template <class... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  infofImpl(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void Warningf(fmt::format_string<Args...> format, Args&&... args) {
  warningfImpl(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Prints one event of the remote engine, given as the JSON text the service sent. Errors
// (malformed event, wrong member types, a time stamp that plain output cannot read) are
// returned, never printed.
Result<void> EmitCoreEvent(std::string_view raw);

// Colour helpers. Without values the text is taken as it is ("%" and braces are not
// interpreted); with values it is a fmt format filled with them.
std::string colorize(int code, std::string text);
std::string RedString(std::string_view text);
std::string GreenString(std::string_view text);
std::string YellowString(std::string_view text);
std::string BlueString(std::string_view text);
std::string MagentaString(std::string_view text);

template <class T, class... Args>
std::string RedString(fmt::format_string<T, Args...> format, T&& value, Args&&... args) {
  return colorize(31, fmt::format(format, std::forward<T>(value), std::forward<Args>(args)...));
}
template <class T, class... Args>
std::string GreenString(fmt::format_string<T, Args...> format, T&& value, Args&&... args) {
  return colorize(32, fmt::format(format, std::forward<T>(value), std::forward<Args>(args)...));
}
template <class T, class... Args>
std::string YellowString(fmt::format_string<T, Args...> format, T&& value, Args&&... args) {
  return colorize(33, fmt::format(format, std::forward<T>(value), std::forward<Args>(args)...));
}
template <class T, class... Args>
std::string BlueString(fmt::format_string<T, Args...> format, T&& value, Args&&... args) {
  return colorize(34, fmt::format(format, std::forward<T>(value), std::forward<Args>(args)...));
}
template <class T, class... Args>
std::string MagentaString(fmt::format_string<T, Args...> format, T&& value, Args&&... args) {
  return colorize(35, fmt::format(format, std::forward<T>(value), std::forward<Args>(args)...));
}

// Process services the logger uses. Tests replace them through ResetForTesting; an empty
// member means the real service.
struct Hooks {
  // Receives whole lines (one call per line) when not live, and terminal bytes when live.
  std::function<void(std::string_view)> writeStdout;
  std::function<void(std::string_view)> writeStderr;
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<bool()> stdoutIsTerminal;
  std::function<std::optional<std::string>(const char* name)> getenv;
  // The live status line's one-second pause between animation ticks.
  std::function<void(std::chrono::nanoseconds)> sleep;
  // Ends the process after a fatal message (stdout and stderr already flushed). A test hook
  // must not return normally (throw instead); if it does, the process ends anyway.
  std::function<void(int status)> exit;
};

// Replaces the process-wide logger with a new one in its default configuration (plain, level
// info, interactive, colours on, empty invocation id) and a fresh live status line. Only for
// tests, with no other thread using the logger.
void ResetForTesting(Hooks hooks = {});

}  // namespace vyn::dlog
