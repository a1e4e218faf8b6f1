/*
 * Holds the program's option rows in one constexpr array. Exposes them as a span, as a linear
 * look-up by long name, and through the two refusal texts that the checks in forwarding use.
 */
#include "cli/option_table.h"

#include <array>

#include <fmt/format.h>

#include "util/strings.h"

namespace vyn::cli {
namespace {

using enum OptionType;
using enum Scope;
using enum Remote;

// Help texts shared by an option and its "no-" twin, so both rows show the same words.
constexpr std::string_view kCacheSelected =
    "At start of run, populate relational cache only for schemas containing selected nodes, or "
    "for all schemas of interest.";
constexpr std::string_view kFailFast = "Stop execution on first failure.";
constexpr std::string_view kPartialParse =
    "Allow for partial parsing by looking for and writing to a pickle file in the target "
    "directory. This overrides the user configuration file.";
constexpr std::string_view kPopulateCache =
    "At start of run, use `show` or `information_schema` queries to populate a relational "
    "cache, which can speed up subsequent materializations.";
constexpr std::string_view kWarnError =
    "If vyn would normally warn, instead raise an exception. Examples include --select that "
    "selects nothing, deprecations, configurations with no associated models, invalid test "
    "configurations, and missing sources/refs in tests.";
constexpr std::string_view kWarnErrorOptions =
    "If vyn would normally warn, instead raise an exception based on include/exclude "
    "configuration. Examples include --select that selects nothing, deprecations, "
    "configurations with no associated models, invalid test configurations, and missing "
    "sources/refs in tests. This argument should be a YAML string, with keys 'include' or "
    "'exclude'. eg. '{\"include\": \"all\", \"exclude\": [\"NoNodesForSelectionCriteria\"]}'";
constexpr std::string_view kWriteJSON =
    "Whether or not to write the manifest.json and run_results.json files to the target "
    "directory";

// Rows that give only five fields keep hidden set to true and an empty help. Each half of a pair
// such as partial-parse/no-partial-parse is its own row: a forwarded Bool row is sent whenever it
// is true, independently of its twin, while no-fail-fast is Local and never sent. log-path is Text
// and refused by both checks. printer-width is Int and counts as set only when non-zero. output is
// Text, so a command whose --output is typed fails the text look-up and the command check skips
// it.
constexpr std::array kRows = std::to_array<OptionRow>({
    // name, shorthand, type, scope, remote handling, hidden (unless false), help.
    // The command's check walks the refused rows top-down, the global check and the forwarding
    // the global rows: keep the order.
    {"show", "", Bool, Command, Unsupported},
    {"profile", "", Text, Command, Unsupported},
    {"profiles-dir", "", Text, Command, Unsupported},
    {"project-dir", "", Text, Command, Unsupported},
    {"state", "", Text, Command, Unsupported},
    {"defer-state", "", Text, Command, Unsupported},
    {"target", "t", Text, Command, Unsupported},
    {"target-path", "", Text, Command, Unsupported},
    {"output", "o", Text, Command, Unsupported},
    {"send-anonymous-usage-stats", "", Bool, Global, NotInCloud},
    {"no-send-anonymous-usage-stats", "", Bool, Global, NotInCloud},
    {"static-parser", "", Bool, Global, NotInCloud},
    {"no-static-parser", "", Bool, Global, NotInCloud},
    {"use-colors", "", Bool, Global, NotInCloud},
    {"no-use-colors", "", Bool, Global, NotInCloud},
    {"use-experimental-parser", "", Bool, Global, NotInCloud},
    {"no-use-experimental-parser", "", Bool, Global, NotInCloud},
    {"log-path", "", Text, Global, UnsupportedNotInCloud},
    {"record-timing-info", "r", Text, Global, NotInCloud},
    {"cache-selected-only", "", Bool, Global, Forwarded, true, kCacheSelected},
    {"no-cache-selected-only", "", Bool, Global, Forwarded, true, kCacheSelected},
    {"fail-fast", "x", Bool, Global, Forwarded, true, kFailFast},
    {"partial-parse", "", Bool, Global, Forwarded, true, kPartialParse},
    {"no-partial-parse", "", Bool, Global, Forwarded, true, kPartialParse},
    {"populate-cache", "", Bool, Global, Forwarded, true, kPopulateCache},
    {"no-populate-cache", "", Bool, Global, Forwarded, true, kPopulateCache},
    {"quiet", "q", Bool, Global, Forwarded, false, "Suppress all non-error logging to stdout."},
    {"warn-error", "", Bool, Global, Forwarded, true, kWarnError},
    {"write-json", "", Bool, Global, Forwarded, true, kWriteJSON},
    {"no-write-json", "", Bool, Global, Forwarded, true, kWriteJSON},
    {"printer-width", "", Int, Global, NotInCloud},
    {"warn-error-options", "", Text, Global, Forwarded, true, kWarnErrorOptions},
    {"no-fail-fast", "", Bool, Global, Local, true, kFailFast},
    {"no-input", "", Bool, Global, Local, true, "Disables prompts and terminal UI elements."},
    {"no-color", "", Bool, Global, Local, false, "Disables colorization of the output."},
    {"log-format", "", LogFormat, Global, Local, false, "The log format, either json or plain."},
    {"log-level", "", LogLevel, Global, Local, false,
     "The log level, one of debug, info, warning, error or fatal."},
    {"source", "", Text, Global, Local},
});

}  // namespace

// The span views a static array, so it stays valid for the whole run.
std::span<const OptionRow> OptionTable() { return kRows; }

// Returns the first row whose long name matches. Shorthands are not searched, so "x" returns null
// rather than the fail-fast row.
const OptionRow* FindOptionRow(std::string_view name) {
  for (const OptionRow& row : kRows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// The name goes through util::Quote, unlike NotInCloudMessage, which puts a bare --name in front.
std::string UnsupportedFlagMessage(std::string_view name) {
  return fmt::format("unsupported flag: {}", util::Quote(name));
}

// Example: "log-path" gives "--log-path is unsupported in cloud".
std::string NotInCloudMessage(std::string_view name) {
  return fmt::format("--{} is unsupported in cloud", name);
}

}  // namespace vyn::cli
