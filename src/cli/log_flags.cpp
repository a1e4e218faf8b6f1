/*
 * Validates the two logging options and keeps one process-wide value of each, behind a shared
 * pointer held in a function-local static. GlobalLogFormat and GlobalLogLevel hand out copies of
 * that pointer. ResetGlobalLogOptions swaps in fresh defaults, so a pointer fetched before a reset
 * keeps the old object and misses any later parsing.
 */
#include "cli/log_flags.h"

#include <algorithm>
#include <array>

namespace vyn::cli {
namespace {

std::shared_ptr<LogFormat>& formatSlot() {
  static auto value = std::make_shared<LogFormat>();
  return value;
}

std::shared_ptr<LogLevel>& levelSlot() {
  static auto value = std::make_shared<LogLevel>();
  return value;
}

}  // namespace

Result<void> LogFormat::Set(std::string_view word) {
  if (word != "json" && word != "plain") {
    return Errf("unknown output format: {}. Valid values are one of \"{}\", \"{}\"", word, "json",
                "plain");
  }
  value_ = std::string(word);
  return {};
}

Result<void> LogLevel::Set(std::string_view word) {
  static constexpr std::array<std::string_view, 5> levels = {"debug", "info", "warning", "error",
                                                             "fatal"};
  // The same array supplies the words listed in the error text.
  if (std::find(levels.begin(), levels.end(), word) == levels.end()) {
    return Errf(
        "unknown log level: {}. Valid values are one of \"{}\", \"{}\", \"{}\", \"{}\", \"{}\"",
        word, levels[0], levels[1], levels[2], levels[3], levels[4]);
  }
  value_ = std::string(word);
  return {};
}

std::shared_ptr<LogFormat> GlobalLogFormat() { return formatSlot(); }
std::shared_ptr<LogLevel> GlobalLogLevel() { return levelSlot(); }

void ResetGlobalLogOptions() {
  formatSlot() = std::make_shared<LogFormat>();
  levelSlot() = std::make_shared<LogLevel>();
}

}  // namespace vyn::cli
