// Small helpers shared by the commands: the exit-code error and texts for tables of settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace vyn::cmd::util {

// An error that carries a process exit status ("Exit code is N."); the entry point exits with N.
Error ExitCodeErr(int code);

// "[N/A]" for no items, otherwise ["a","b"].
std::string CleanStrSlice(const std::vector<std::string>& items);
// "[OK]" for no error, otherwise "[ERROR]", an empty line and the error's text.
std::string CleanErr(const std::optional<Error>& error);
// "[N/A]" when absent or 0, otherwise the instant in local time as YYYY-MM-DD HH:MM:SS.
std::string FormatMicrosTimestamp(std::optional<std::int64_t> micros);

}  // namespace vyn::cmd::util
