// The process-wide logger: every message the user sees goes through here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/result.h"

namespace vyn::dlog {

enum class LogLevel : std::int32_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Fatal = 5, All = 6 };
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
void Info(std::string_view text);
void Infoln(std::string_view text);
void Error(std::string_view text);
[[noreturn]] void Fatal(std::string_view text);
void PrintToStdout(std::string_view text);

void infofImpl(std::string text);
void warningfImpl(std::string text);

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

// Prints one event of the remote engine, given as the JSON text the service sent.
Result<void> EmitCoreEvent(std::string_view raw);

// Colour helpers: the text is taken as it is ("%" is not interpreted).
std::string RedString(std::string_view text);
std::string GreenString(std::string_view text);
std::string YellowString(std::string_view text);
std::string BlueString(std::string_view text);
std::string MagentaString(std::string_view text);

}  // namespace vyn::dlog
