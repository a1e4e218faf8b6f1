// Turning the options a user typed into the remote engine's argument list, and refusing those
// that make no sense for a remote run.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/option_source.h"
#include "util/result.h"

namespace vyn::cli {

using Args = std::vector<std::string>;

// Options that a remote run cannot honour (a profile, a local target path, ...). Options a command
// does not declare, or declares with another type (the typed --output), are skipped.
Result<void> CheckCmdFlagsForUnsupportedFlag(const OptionSource& command);

// The global options as engine arguments, read from the running command's parent (which sees the
// global values the user typed anywhere on the line). Refused global options are errors.
Result<Args> getRootCmdFlags(const OptionSource& parent);

// Appenders: extend `list` with one option's engine arguments. A failed look-up leaves the list
// unchanged and returns the look-up error.
using Appender =
    std::function<Result<void>(const OptionSource& command, Args& list, std::string_view name)>;
Result<void> BoolFlag(const OptionSource& command, Args& list, std::string_view name);
Result<void> StringFlag(const OptionSource& command, Args& list, std::string_view name);
Result<void> StringArrayFlag(const OptionSource& command, Args& list, std::string_view name);

// Applies the appender to each name in order; the first error ends it (and no list is returned).
Result<Args> AppendFlags(const Appender& appender, const OptionSource& command, Args list,
                         const std::vector<std::string_view>& names);

// Forwards the global --log-level value in the engine's own words ("warning" -> "warn"; "fatal"
// has no engine equivalent and becomes "info"; "info" sends nothing).
Args AppendCoreLogLevel(std::string_view level, Args list);

}  // namespace vyn::cli
