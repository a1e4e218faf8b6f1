// Provisional logger body: plain lines only. Replaced by the full logger.
#include "terminal/dlog/dlog.h"

#include <cstdio>
#include <cstdlib>

namespace vyn::dlog {
namespace {
LogLevel g_level = LogLevel::Info;
void line(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
}
}  // namespace

std::string_view LevelName(LogLevel level) {
  static constexpr std::string_view names[] = {"trace", "debug", "info", "warn", "error", "fatal", "all"};
  return names[static_cast<int>(level)];
}
void DisableInteractivity() {}
void DisableColors() {}
void SetFormat(LogFormat) {}
void SetLogLevel(LogLevel level) { g_level = level; }
void AllowCorePrintEvents() {}
void SetInvocationID(std::string) {}
void Flush() {}
void Pause() {}
void Info(std::string_view text) {
  if (g_level <= LogLevel::Info) line(stdout, text);
}
void Infoln(std::string_view text) { Info(text); }
void infofImpl(std::string text) { Info(text); }
void warningfImpl(std::string text) {
  if (g_level <= LogLevel::Warn) line(stderr, text);
}
void Error(std::string_view text) { line(stderr, text); }
void Fatal(std::string_view text) {
  line(stderr, text);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}
void PrintToStdout(std::string_view text) { line(stdout, text); }
Result<void> EmitCoreEvent(std::string_view raw) {
  line(stdout, raw);
  return {};
}
std::string RedString(std::string_view text) { return std::string(text); }
std::string GreenString(std::string_view text) { return std::string(text); }
std::string YellowString(std::string_view text) { return std::string(text); }
std::string BlueString(std::string_view text) { return std::string(text); }
std::string MagentaString(std::string_view text) { return std::string(text); }
}  // namespace vyn::dlog
