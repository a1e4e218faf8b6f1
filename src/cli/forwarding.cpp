#include "cli/forwarding.h"

#include <fmt/format.h>

#include "util/strings.h"

namespace vyn::cli {
namespace {

Result<void> checkForUnsupportedBoolFlag(const OptionSource& command) {
  for (std::string_view name : {"show"}) {
    auto value = command.GetBool(name);
    if (value && *value) return Errf("unsupported flag: {}", util::Quote(name));
  }
  return {};
}

Result<void> checkForUnsupportedStringFlag(const OptionSource& command) {
  for (std::string_view name : {"profile", "profiles-dir", "project-dir", "state", "defer-state",
                                "target", "target-path", "output", "log-path"}) {
    auto value = command.GetString(name);
    if (value && !value->empty()) return Errf("unsupported flag: {}", util::Quote(name));
  }
  return {};
}

}  // namespace

Result<void> CheckCmdFlagsForUnsupportedFlag(const OptionSource& command) {
  if (auto ok = checkForUnsupportedBoolFlag(command); !ok) return ok;
  return checkForUnsupportedStringFlag(command);
}

Result<Args> getRootCmdFlags(const OptionSource& parent) {
  for (std::string_view name : {"send-anonymous-usage-stats", "no-send-anonymous-usage-stats",
                                "static-parser", "no-static-parser", "use-colors", "no-use-colors",
                                "use-experimental-parser", "no-use-experimental-parser"}) {
    auto value = parent.GetBool(name);
    if (!value) return Err(value.error());
    if (*value) return Errf("--{} is unsupported in cloud", name);
  }
  for (std::string_view name : {"log-path", "record-timing-info"}) {
    auto value = parent.GetString(name);
    if (!value) return Err(value.error());
    if (!value->empty()) return Errf("--{} is unsupported in cloud", name);
  }

  auto list =
      AppendFlags(BoolFlag, parent, {},
                  {"cache-selected-only", "no-cache-selected-only", "fail-fast", "partial-parse",
                   "no-partial-parse", "populate-cache", "no-populate-cache", "quiet", "warn-error",
                   "write-json", "no-write-json"});
  if (!list) return Err(list.error());

  auto width = parent.GetInt("printer-width");
  if (!width) return Err(width.error());
  if (*width != 0) return Err("--printer-width is unsupported in cloud");

  auto warnErrorOptions = parent.GetString("warn-error-options");
  if (!warnErrorOptions) return Err(warnErrorOptions.error());
  if (!warnErrorOptions->empty()) {
    list->push_back("--warn-error-options");
    list->push_back(*warnErrorOptions);
  }
  return list;
}

Result<void> BoolFlag(const OptionSource& command, Args& list, std::string_view name) {
  auto value = command.GetBool(name);
  if (!value) return Err(value.error());
  if (*value) list.push_back(fmt::format("--{}", name));
  return {};
}

Result<void> StringFlag(const OptionSource& command, Args& list, std::string_view name) {
  auto value = command.GetString(name);
  if (!value) return Err(value.error());
  if (!value->empty()) {
    list.push_back(fmt::format("--{}", name));
    list.push_back(std::move(*value));
  }
  return {};
}

Result<void> StringArrayFlag(const OptionSource& command, Args& list, std::string_view name) {
  auto values = command.GetStringArray(name);
  if (!values) return Err(values.error());
  if (!values->empty()) {
    list.push_back(fmt::format("--{}", name));
    list.push_back(fmt::format("{}", fmt::join(*values, " ")));
  }
  return {};
}

Result<Args> AppendFlags(const Appender& appender, const OptionSource& command, Args list,
                         const std::vector<std::string_view>& names) {
  for (std::string_view name : names) {
    if (auto ok = appender(command, list, name); !ok) return Err(ok.error());
  }
  return list;
}

Args AppendCoreLogLevel(std::string_view level, Args list) {
  std::string_view engineLevel;
  if (level == "debug") {
    engineLevel = "debug";
  } else if (level == "warning") {
    engineLevel = "warn";
  } else if (level == "error") {
    engineLevel = "error";
  } else if (level == "fatal") {
    engineLevel = "info";
  }
  if (!engineLevel.empty()) {
    list.emplace_back("--log-level");
    list.emplace_back(engineLevel);
  }
  return list;
}

}  // namespace vyn::cli
