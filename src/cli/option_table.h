// The options whose remote handling is the same for the whole program, one row each: the global
// options (declared once on the root command, visible to every command) and the hidden local-run
// options that commands declare only so that a remote run can refuse them. Row order is the order
// in which the checks walk the rows and in which set global options are forwarded.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vyn::cli {

enum class OptionType : std::uint8_t { Bool, Text, Int, LogFormat, LogLevel };

enum class Scope : std::uint8_t {
  Global,   // declared on the root command; every command sees its value
  Command,  // declared (hidden, without help) by each command that lists it
};

// What a set value does to a remote run. The two refusals are checked at different points: the
// running command's check (CheckCmdFlagsForUnsupportedFlag) before the global one
// (getRootCmdFlags).
enum class Remote : std::uint8_t {
  Local,                  // read by the client itself; never sent
  Forwarded,              // sent as "--name" (and a text value) ahead of the command words
  Unsupported,            // refused by the command's check
  NotInCloud,             // refused by the global check
  UnsupportedNotInCloud,  // refused by both (a global option the command's check also names)
};

struct OptionRow {
  std::string_view name;
  std::string_view shorthand;
  OptionType type;
  Scope scope;
  Remote remote;
  bool hidden = true;
  std::string_view help;
};

std::span<const OptionRow> OptionTable();

// The row of the given name, or null.
const OptionRow* FindOptionRow(std::string_view name);

// The refusal texts, filled with the option name.
std::string UnsupportedFlagMessage(std::string_view name);  // "unsupported flag: %q"
std::string NotInCloudMessage(std::string_view name);       // "--%s is unsupported in cloud"

inline bool RefusedByCommandCheck(const OptionRow& row) {
  return row.remote == Remote::Unsupported || row.remote == Remote::UnsupportedNotInCloud;
}
inline bool RefusedByGlobalCheck(const OptionRow& row) {
  return row.remote == Remote::NotInCloud || row.remote == Remote::UnsupportedNotInCloud;
}

}  // namespace vyn::cli
