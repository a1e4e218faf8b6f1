// The remote project and linter commands run in-process on a recording client: what each command
// line sends, and what is refused before anything is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "in_process.h"

namespace vyn::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct Sent {
  std::vector<std::string> line;
  std::vector<std::string> args;  // the engine arguments of the one RunVynCoreCommand call
  // Linter commands go out as Sqlfluff requests, all others as CLI.
  cli::RequestType type = cli::RequestType::CLI;
  bool configColorsOff = false;  // the configuration's own test (NO_COLOR, TERM=dumb)
};

TEST(ProjectCommands, EachCommandLineSendsItsArguments) {
  const auto sqlfluff = cli::RequestType::Sqlfluff;
  // Worked rewrites: "-s a -s b" becomes "--select" "a b"; --no-color becomes --no-use-colors, or
  // --nocolor for sqlfluff; "--threads -3", "--target ''" and "--limit -5" are dropped;
  // "--log-level warning" becomes "warn", and build turns "fatal" into "info". "-m" is "--models"
  // for build but "--model" for seed; ls becomes list; "-x" becomes "--fail-fast"; linter format
  // and templater values are lowercased, and lint adds "--format human".
  const std::vector<Sent> table = {
      {{"--quiet", "run", "-s", "a", "-s", "b", "--threads", "4", "--no-color", "--log-level",
        "debug"},
       {"--quiet", "run", "--select", "a b", "--threads", "4", "--no-use-colors", "--log-level",
        "debug"}},
      {{"run"}, {"run"}},
      {{"run", "--fail-fast", "--no-fail-fast", "--vars", "5", "--threads", "-3", "--target", "",
        "--empty", "--sample", "3 days", "--select", "a b"},
       {"run", "--vars", "5", "--fail-fast", "--no-fail-fast", "--empty", "--select", "a b",
        "--sample", "3 days"}},
      {{"run"}, {"run", "--no-use-colors"}, cli::RequestType::CLI, true},
      // clean sends only its own options: globals are neither forwarded nor refused.
      {{"clean", "--no-defer", "--no-color"}, {"clean", "--no-defer", "--no-use-colors"}},
      {{"--quiet", "clean", "--fail-fast", "--use-colors", "extra"}, {"clean"}},
      {{"clean"}, {"clean", "--no-use-colors"}, cli::RequestType::CLI, true},
      {{"clean", "--log-level", "warning"}, {"clean", "--log-level", "warn"}},
      // Global options go first, in their own order; a name the command also declares is the
      // command's wherever it stands on the line.
      {{"--no-fail-fast", "--partial-parse", "--no-write-json", "--warn-error-options",
        "{include: all}", "run", "-x"},
       {"--partial-parse", "--no-write-json", "--warn-error-options", "{include: all}", "run",
        "--fail-fast", "--no-fail-fast"}},
      {{"build", "--resource-types", "model", "--resource-type", "seed", "--exclude-resource-type",
        "test,seed", "-m", "s1", "--indirect-selection", "eager", "--event-time-end", "2024"},
       {"build", "--indirect-selection", "eager", "--resource-type", "seed",
        "--exclude-resource-type", "test,seed", "--models", "s1", "--event-time-end", "2024"}},
      {{"--log-level", "fatal", "build", "--exclude-resource-types", "model, test",
        "--exclude-resource-type", "seed", "--store-failures"},
       {"build", "--store-failures", "--exclude-resource-type", "seed", "--log-level", "info"}},
      {{"test", "--indirect-selection", "cautious", "-s", "m1"},
       {"test", "--select", "m1", "--indirect-selection", "cautious"}},
      {{"seed", "-m", "s1", "--vars", "{unclosed", "--full-refresh"},
       {"seed", "--vars", "{unclosed", "--full-refresh", "--model", "s1"}},
      {{"snapshot", "--no-defer", "--threads", "2"}, {"snapshot", "--threads", "2", "--no-defer"}},
      {{"source", "freshness"}, {"source", "freshness"}},
      {{"source", "freshness", "-s", "source:raw", "--threads", "3", "--log-level", "error"},
       {"source", "freshness", "--select", "source:raw", "--threads", "3", "--log-level", "error"}},
      {{"compile", "--write-json", "--quiet", "--output", "json", "--inline", "select 1"},
       {"--quiet", "--write-json", "compile", "--inline", "select 1", "--output", "json"}},
      {{"show", "--inline", "select * from {{ ref('stations') }}", "--limit", "10"},
       {"show", "--inline", "select * from {{ ref('stations') }}", "--limit", "10"}},
      {{"show", "--limit", "0", "--output", "text"}, {"show", "--limit", "0", "--output", "text"}},
      {{"show", "--limit", "-5"}, {"show"}},
      {{"ls", "--output", "name", "--resource-type", "model"},
       {"list", "--resource-type", "model", "--output", "name"}},
      {{"list", "--output-keys", "name", "--output-keys", "resource_type",
        "--exclude-resource-types", "test"},
       {"list", "--output-keys", "name resource_type", "--exclude-resource-type", "test"}},
      {{"parse", "extra", "--threads", "4"}, {"parse"}},
      {{"clone", "--full-refresh", "--resource-type", "model", "-s", "a", "--threads", "2"},
       {"clone", "--full-refresh", "--resource-type", "model", "--select", "a", "--threads", "2"}},
      {{"deps", "--upgrade", "--no-color", "extra"}, {"deps", "--upgrade"}},
      {{"docs", "generate", "--compile", "--no-compile", "--no-color"},
       {"docs", "generate", "--compile", "--no-compile", "--no-use-colors"}},
      {{"retry", "extra", "-x", "--threads", "8"}, {"retry", "--fail-fast", "--threads", "8"}},
      {{"run-operation", "grant_select", "--args", "{role: reporter}", "--log-level", "warning"},
       {"run-operation", "grant_select", "--args", "{role: reporter}", "--log-level", "warn"}},
      {{"run-operation", "m", "second", "--no-defer", "--vars", "{a: 1}"},
       {"run-operation", "m", "second", "--vars", "{a: 1}", "--no-defer"}},
      {{"sl", "validate", "--show-sql", "--no-color"},
       {"sl", "validate", "--no-use-colors", "--show-sql"}},
      {{"sqlfluff", "lint"}, {"lint", "--format", "human"}, sqlfluff},
      {{"sqlfluff", "lint", "-vvv", "--dialect", "snowflake", "--ignore-local-config", "-e", "LT01",
        "--rules", "LT02", "--encoding", "utf-8", "-i", "parsing", "no/such/dir"},
       {"lint", "-vvv", "--ignore-local-config", "--ignore", "parsing", "--encoding", "utf-8",
        "--exclude-rules", "LT01", "--rules", "LT02", "--dialect", "snowflake", "--format", "human",
        "no/such/dir"},
       sqlfluff},
      {{"sqlfluff", "lint", "--format", "JSON", "-t", "VYN", "--ignore", "", "a.sql", "b.sql"},
       {"lint", "--format", "json", "--templater", "vyn", "a.sql", "b.sql"},
       sqlfluff},
      {{"sqlfluff", "fix", "--FIX-EVEN-UNPARSABLE", "--show-lint-violations", "--fixed-suffix",
        "_fixed", "--templater", "jinja"},
       {"fix", "--FIX-EVEN-UNPARSABLE", "--show-lint-violations", "--fixed-suffix", "_fixed",
        "--templater", "jinja"},
       sqlfluff},
      {{"sqlfluff", "format", "--no-color"}, {"format", "--nocolor"}, sqlfluff},
      {{"sqlfluff", "format"}, {"format", "--nocolor"}, sqlfluff, true},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    TestBuilder builder;
    // Colors off in the configuration adds the no-color option even when the line does not ask for
    // it.
    builder.configuration->ColorsDisabled = c.configColorsOff;
    auto r = RunCommand(builder, c.line);
    auto sent = builder.service->Calls("RunVynCoreCommand");
    // Exactly one submission per line; printing out and err on failure shows why it was refused.
    ASSERT_EQ(sent.size(), 1u) << r.out << r.err;
    EXPECT_THAT(sent[0].args, ElementsAreArray(c.args));
    EXPECT_EQ(sent[0].requestType, c.type);
    EXPECT_EQ(r.status, 0) << r.err;
    // Each successful submission caches the invocation id the recording client returned.
    EXPECT_THAT(builder.state->cached, ElementsAre("inv-1"));
  }
}

struct Refused {
  std::vector<std::string> line;
  std::string message;  // on standard error
};

// Flag validation, YAML parsing of --vars and --args, argument counts and enum values all fail
// with status 1 and no client call. Only a substring is compared, so some rows omit the
// "validating flags" prefix. Short flags are reported by their long name: "-o" as "output" and
// "-r" as --record-timing-info. In "model,,test" the empty element is the unknown type.
TEST(ProjectCommands, BadInputStopsBeforeAnythingIsSent) {
  const std::vector<Refused> table = {
      {{"run", "--target", "prod"},
       "Encountered an error validating flags: unsupported flag: \"target\"\n"},
      {{"build", "--show"}, "Encountered an error validating flags: unsupported flag: \"show\"\n"},
      {{"seed", "--show"}, "unsupported flag: \"show\""},
      {{"source", "freshness", "-o", "json"}, "unsupported flag: \"output\""},
      {{"clone", "--state", "path"}, "unsupported flag: \"state\""},
      {{"compile", "--use-colors"}, "--use-colors is unsupported in cloud\n"},
      {{"run", "--no-static-parser"}, "--no-static-parser is unsupported in cloud\n"},
      {{"run", "--log-path", "logs"}, "unsupported flag: \"log-path\"\n"},
      {{"run", "-r", "timing.txt"}, "--record-timing-info is unsupported in cloud\n"},
      {{"compile", "--printer-width", "80"}, "--printer-width is unsupported in cloud\n"},
      {{"build", "--vars", "{a: 1"}, "Encountered an error parsing yaml: "},
      {{"run-operation", "m", "--args", "{a: [1"}, "Encountered an error parsing yaml: "},
      {{"build", "--vars", "- a\nb: c"},
       "Encountered an error parsing yaml: line 2, column 1: did not find expected '-' indicator "
       "(while parsing a block collection at line 1, column 1)\n"},
      {{"run", "--vars", "{a: 1, a: 2}"},
       "Encountered an error parsing yaml: line 1: mapping key \"a\" repeated (first at line 1)\n"},
      {{"run-operation", "m", "--args", "a: 1\n---\nb: 2"},
       "Encountered an error parsing yaml: line 2: expected a single document in the stream, but "
       "found another\n"},
      {{"run-operation"}, "Error: requires at least 1 arg(s), only received 0"},
      {{"run", "extra"},
       "Error: unknown argument \"extra\" for \"vyn run\"\nHint: ensure all arguments to flags "
       "like select and exclude are enclosed in quotes"},
      {{"run", "--nope"}, "Error: unknown flag: --nope"},
      {{"run", "--threads"}, "Error: flag needs an argument: --threads"},
      {{"run", "--threads", "four"}, "invalid argument \"four\" for \"--threads\" flag"},
      {{"compile", "--output", "yaml"},
       "unknown output type: yaml. Valid values are one of \"json\", \"text\""},
      {{"build", "--exclude-resource-type", "model,,test"}, "unknown resource type: . Valid"},
      {{"sqlfluff", "lint", "--templater", "nope"},
       "unknown templater: nope. Valid values are one of \"raw\", \"jinja\", \"python\", "
       "\"placeholder\", \"vyn\""},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    TestBuilder builder;
    auto r = RunCommand(builder, c.line);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(builder.service->Calls(), IsEmpty());
  }
}

TEST(ProjectCommands, ConfigurationAndStateErrorsComeFirst) {
  {
    TestBuilder builder;
    builder.configuration = Err("no vyn_project.yml found");
    // --target prod would itself be refused, but only the configuration error is reported, so
    // configuration is loaded before flags are checked and no client is made.
    auto r = RunCommand(builder, {"run", "--target", "prod"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Encountered an error loading configuration: no vyn_project.yml found\n");
    EXPECT_EQ(builder.clientsCreated, 0);
  }
  {
    TestBuilder builder;
    // A state error likewise stops even a linter command before any client is created.
    builder.stateError = Error("home directory unknown");
    auto r = RunCommand(builder, {"sqlfluff", "lint"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Encountered an error loading state: home directory unknown\n");
    EXPECT_EQ(builder.clientsCreated, 0);
  }
}

TEST(ProjectCommands, RunIsFollowedToItsEnd) {
  struct Case {
    std::vector<std::string> line;
    std::vector<std::string> ops;  // client calls after RunVynCoreCommand
  };
  // A plain run is followed through events, artifacts and the final invocation, while -d detaches
  // after submitting.
  const std::vector<Case> cases = {
      {{"run"}, {"GetCommandEvents", "GetCommandArtifacts", "GetVynInvocation"}},
      {{"run", "-d"}, {}},
      {{"build", "--download-artifacts=false"},
       {"GetCommandEvents", "GetCommandArtifacts", "GetVynInvocation"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    TestBuilder builder;
    // Artifact errors are set, yet the expected status is still 0.
    builder.service->artifactErrors = {Error("artifact target: 500")};
    auto r = RunCommand(builder, c.line);
    EXPECT_EQ(r.status, 0) << r.err;
    auto calls = builder.service->Calls();
    // calls[0] is the RunVynCoreCommand submission; the rest must follow in the listed order.
    ASSERT_EQ(calls.size(), c.ops.size() + 1);
    for (size_t i = 0; i < c.ops.size(); ++i) EXPECT_EQ(calls[i + 1].op, c.ops[i]);
  }
  TestBuilder builder;
  auto r = RunCommand(builder, {"run", "--download-artifacts=false"});
  // With downloads off, GetCommandArtifacts is still called, with "false" after the invocation id.
  EXPECT_THAT(builder.service->Calls("GetCommandArtifacts")[0].args, ElementsAre("inv-1", "false"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Error:")));
}

TEST(ProjectCommands, InvocationExitCodeIsTheStatusOfLinterCommandsOnly) {
  struct Case {
    std::vector<std::string> line;
    std::int64_t exitCode;
    int status;
  };
  const std::vector<Case> cases = {
      {{"run"}, 1, 0},
      {{"build"}, 2, 0},
      {{"sqlfluff", "lint"}, 0, 0},
      {{"sqlfluff", "lint"}, 1, 1},
      {{"sqlfluff", "fix"}, 2, 2},
      {{"sqlfluff", "format"}, 256, 1},  // 256 would wrap to 0
      {{"sqlfluff", "format"}, -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line) + " exit " + std::to_string(c.exitCode));
    TestBuilder builder;
    cli::GetInvocationResponse invocation;
    invocation.ExitCode = c.exitCode;
    builder.service->invocation = invocation;
    auto r = RunCommand(builder, c.line);
    // run and build exit 0 whatever the invocation's code; linter codes from 0 to 255 pass
    // through, and 256 or -1 become 1. The "Exit code is" text is never printed.
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Exit code is")));
  }
}

}  // namespace
}  // namespace vyn::testing
