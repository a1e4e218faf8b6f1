/*
 * Builds the argument list for the remote engine and refuses options a remote run cannot honour,
 * walking OptionTable in row order for both jobs. isSet decides whether a row counts as given,
 * based on the row's declared type, and both the command check and the global check use it. Each
 * appender reads one option through OptionSource and pushes "--name" plus any value. AppendFlags
 * runs one appender over several names and stops at the first failed look-up.
 */
#include "cli/forwarding.h"

#include <fmt/format.h>

#include "cli/option_table.h"

namespace vyn::cli {
namespace {

// Whether a refused option has a value; a failed look-up is returned.
Result<bool> isSet(const OptionSource& source, const OptionRow& row) {
  // An Int row counts as set only when non-zero, so --printer-width 0 is treated as absent.
  // LogFormat and LogLevel rows fall to the default branch and are read as text.
  switch (row.type) {
    case OptionType::Bool:
      return source.GetBool(row.name);
    case OptionType::Int: {
      auto n = source.GetInt(row.name);
      if (!n) return Err(n.error());
      return *n != 0;
    }
    default: {
      auto text = source.GetString(row.name);
      if (!text) return Err(text.error());
      return !text->empty();
    }
  }
}

}  // namespace

// The first set refused row in table order is the one reported, so with both --profile and
// --target given the error names profile.
Result<void> CheckCmdFlagsForUnsupportedFlag(const OptionSource& command) {
  for (const OptionRow& row : OptionTable()) {
    if (!RefusedByCommandCheck(row)) continue;
    // An option the command does not declare, or declares with another type, is not refused.
    auto set = isSet(command, row);
    if (set && *set) return Err(UnsupportedFlagMessage(row.name));
  }
  return {};
}

// Unlike the command check, a failed look-up here is returned as an error. Example: with --quiet
// and --fail-fast set, the result is ["--fail-fast", "--quiet"], in table order rather than typing
// order. An error on a later row discards anything already appended.
Result<Args> getRootCmdFlags(const OptionSource& parent) {
  Args list;
  for (const OptionRow& row : OptionTable()) {
    if (row.scope != Scope::Global) continue;
    if (RefusedByGlobalCheck(row)) {
      auto set = isSet(parent, row);
      if (!set) return Err(set.error());
      if (*set) return Err(NotInCloudMessage(row.name));
    } else if (row.remote == Remote::Forwarded) {
      auto appended = row.type == OptionType::Bool ? BoolFlag(parent, list, row.name)
                                                   : StringFlag(parent, list, row.name);
      if (!appended) return Err(appended.error());
    }
  }
  return list;
}

// A false value appends nothing, so a "no-" form reaches the engine only through its own row.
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

// Several values become one argument joined by spaces: {"a", "b"} yields "--name", "a b".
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
  // An empty engineLevel means the word had no mapping, as with "info", so nothing is appended.
  if (!engineLevel.empty()) {
    list.emplace_back("--log-level");
    list.emplace_back(engineLevel);
  }
  return list;
}

}  // namespace vyn::cli
