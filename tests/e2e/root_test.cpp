// The root command, global options and version output, on the built binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "process.h"

namespace vyn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

const char* kVersionLine = "vyn Cloud CLI - 0\\.40\\.0 \\([0-9a-f]{40} [0-9T:-]+Z\\)\n\n";

TEST(Root, NoArgumentsPrintsHelp) {
  // With no arguments at all, the binary prints the root help on stdout and exits 0, so a bare
  // invocation counts as a request for help and not as a usage error.
  auto r = RunVyn({});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, StartsWith("The vyn Cloud CLI - an ELT tool"));
  EXPECT_THAT(r.out, HasSubstr("Available Commands:"));
  EXPECT_THAT(r.out, HasSubstr("--log-format"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("--warn-error-options")));  // hidden
  EXPECT_EQ(r.err, "");
}

TEST(Root, VersionLine) {
  // All four spellings must give the identical line and exit 0: the long flag, its shorthand, the
  // subcommand, and the subcommand followed by a global flag. kVersionLine is matched against the
  // whole of stdout, so nothing may come before it or after its blank line.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-v"}, {"version"}, {"version", "--no-color"}}) {
    auto r = RunVyn(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_THAT(r.out, MatchesRegex(kVersionLine)) << args[0];
    EXPECT_EQ(r.err, "");
  }
}

TEST(Root, QuietOrErrorLevelPrintsNothing) {
  // Global flags are accepted before or after the subcommand. Quiet mode, or any level above info,
  // suppresses the info-level version line, so both stdout and stderr stay empty.
  for (const auto& args : std::vector<std::vector<std::string>>{{"version", "--quiet"},
                                                                {"--quiet", "version"},
                                                                {"version", "-q"},
                                                                {"version", "--log-level", "error"},
                                                                {"--log-level=fatal", "version"}}) {
    auto r = RunVyn(args);
    // Every row has at least two arguments, so args[1] is always in range here.
    EXPECT_EQ(r.status, 0) << args[0] << " " << args[1];
    EXPECT_EQ(r.out, "") << args[0] << " " << args[1];
    EXPECT_EQ(r.err, "");
  }
}

TEST(Root, JsonVersionIsOneEventLine) {
  auto r = RunVyn({"version", "--log-format", "json"});
  ASSERT_EQ(r.status, 0);
  // The version message ends in line breaks of its own, yet the whole output holds a single
  // newline. Those breaks are therefore escaped inside the JSON string, and json::parse below
  // reads the output as one object.
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\\n\"")) << "the message ends in an escaped line break";
  auto event = nlohmann::json::parse(r.out);
  EXPECT_EQ(event["info"]["level"], "info");
  EXPECT_EQ(event["info"]["code"], "Z050");
  EXPECT_EQ(event["info"]["invocation_id"], "");
  EXPECT_TRUE(event["info"]["extra"].is_object());
}

TEST(Root, ParseFailuresExitOneWithErrorAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each row pairs arguments that fail to parse with a substring of the expected error. Every
  // failure must exit 1, print usage on stderr and leave stdout empty. "warn" is rejected even
  // though "warning" is one of the accepted values.
  const std::vector<Case> cases = {
      {{"version", "--log-level", "warn"},
       "Error: invalid argument \"warn\" for \"--log-level\" flag: unknown log level: warn. Valid "
       "values are one of \"debug\", \"info\", \"warning\", \"error\", \"fatal\"\n"},
      {{"--log-level", "verbose", "version"}, "unknown log level: verbose."},
      {{"--log-format", "JSON", "version"},
       "unknown output format: JSON. Valid values are one of \"json\", \"plain\"\n"},
      {{"version", "--bogus"}, "Error: unknown flag: --bogus\n"},
      {{"bogus"}, "Error: unknown command \"bogus\" for \"vyn\"\n"},
      {{"version", "--log-level"}, "Error: flag needs an argument: --log-level\n"},
  };
  for (const auto& c : cases) {
    auto r = RunVyn(c.args);
    // Failures are matched by substring, so the short rows check only the reason and not the
    // flag-error prefix.
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_THAT(r.err, HasSubstr("Usage:\n"));
    EXPECT_EQ(r.out, "");
  }
}

TEST(Root, EnvironmentVariablesMustParse) {
  // NO_COLOR is read as a boolean: "yes" fails before the command runs. "0", "1" and an empty
  // value are all accepted, both for NO_COLOR and for VYN_NO_COLOR.
  auto bad = RunVyn({"version"}, {.env = {{"NO_COLOR", "yes"}}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, StartsWith("error reading environment variables: "));
  EXPECT_EQ(bad.out, "");
  for (const char* value : {"0", "1", ""}) {
    auto ok = RunVyn({"version"}, {.env = {{"NO_COLOR", value}, {"VYN_NO_COLOR", value}}});
    EXPECT_EQ(ok.status, 0) << value;
  }
}

TEST(Root, HelpCommandAndFlag) {
  auto viaCommand = RunVyn({"help", "version"});
  auto viaFlag = RunVyn({"version", "--help"});
  EXPECT_EQ(viaCommand.status, 0);
  EXPECT_EQ(viaFlag.status, 0);
  EXPECT_THAT(viaFlag.out,
              StartsWith("Print version information\n\nUsage:\n  vyn version [flags]"));
  // The help subcommand and the --help flag must produce byte-identical text.
  EXPECT_EQ(viaCommand.out, viaFlag.out);

  // A help flag set explicitly to false, in either long or shorthand "=value" form, runs the
  // command as usual.
  for (const char* off : {"--help=false", "-h=false"}) {
    auto r = RunVyn({"version", off});
    EXPECT_EQ(r.status, 0) << off;
    EXPECT_THAT(r.out, MatchesRegex(kVersionLine)) << off;
  }
  // An unknown help topic is not an error: it exits 0 and prints the message followed by the root
  // usage on stdout.
  auto unknown = RunVyn({"help", "biuld"});
  EXPECT_EQ(unknown.status, 0);
  EXPECT_THAT(unknown.out, StartsWith("Unknown help topic \"biuld\"\nUsage:\n  vyn [flags]\n"));
}

// An error names the whole character typed and stays valid UTF-8.
TEST(Root, UnknownShorthandNamesTheWholeCharacter) {
  auto r = RunVyn({"version", "-\xC3\xB1"});
  EXPECT_EQ(r.status, 1);
  // The two bytes form one UTF-8 character. Quoting only the first byte would split it and leave
  // invalid UTF-8 in the message.
  EXPECT_THAT(r.err, StartsWith("Error: unknown shorthand flag: '\xC3\xB1' in -\xC3\xB1\n"));
}

}  // namespace
}  // namespace vyn::testing
