/*
 * Tests the code that turns parsed command options into forwarded argument lists. The Line fixture
 * builds the real root command plus two small subcommands, parses a given argv and keeps the
 * chosen command; each test then calls one forwarding function on it. The tests cover refusing
 * unsupported options that are set, the fixed order of forwarded global options, passing on a
 * failed option look-up as an error, the per-type appenders that add one option to a list, and the
 * mapping of log level names.
 */
#include "cli/forwarding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/flag_types.h"
#include "cmd/command.h"
#include "cmd/root.h"
#include "dep/builder.h"

namespace vyn::cli {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// The real root with its global options, plus two small commands: `compile` declares its own
// --fail-fast and a typed --output, `freshness` a text --output and the hidden refused options.
struct Line {
  // Builds the tree in the constructor, so each case gets a fresh root and fresh option values.
  // Every argv used here is expected to parse without error.
  explicit Line(std::vector<std::string> argv) {
    root = cmd::Root(*builder);
    auto compile = std::make_unique<cmd::Command>("compile", "");
    // compile's own --fail-fast takes the short name -x, shadowing the global option of the same
    // name.
    compile->Flags().Bool("fail-fast", "x", false, "");
    compile->Flags().Value("output", "", std::make_shared<ShowOutputType>(), "");
    compile->Flags().StringArray("select", "s", "");
    compile->Flags().String("vars", "", "", "");
    // Hidden but still parsed: setting it to true is refused, while an explicit false is accepted.
    compile->Flags().Bool("show", "", false, "").hidden = true;
    root->AddCommand(std::move(compile));
    auto freshness = std::make_unique<cmd::Command>("freshness", "");
    // Registers, hidden, the option names the refusal check looks for. All of them are plain
    // strings here, so an empty value counts as not set.
    for (const char* name : {"profile", "profiles-dir", "project-dir", "state", "defer-state",
                             "target", "target-path", "output"}) {
      freshness->Flags().String(name, "", "", "").hidden = true;
    }
    root->AddCommand(std::move(freshness));
    auto parsed = cmd::ParseCommandLine(*root, argv);
    EXPECT_FALSE(parsed.error) << parsed.error->message();
    command = parsed.command;
  }

  std::unique_ptr<dep::Builder> builder = dep::NewBuilder({"0.0.0", "c", "d"});
  std::unique_ptr<cmd::Command> root;
  // Non-owning pointer to the parsed subcommand inside the tree owned by root.
  cmd::Command* command = nullptr;
};

// Only options given a non-default value are refused, so an empty --target and --show=false pass.
// When --profile and --state are both set, the message names profile. The global --log-path is
// refused as well, and compile's typed --output is not.
TEST(Forwarding, UnsupportedOptionsAreRefusedByNameWhenSet) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{"freshness", "--target", "prod"}, "unsupported flag: \"target\""},
      {{"freshness", "--target", ""}, ""},
      {{"freshness", "--profile", "p", "--state", "s"}, "unsupported flag: \"profile\""},
      {{"freshness", "--output", "json"}, "unsupported flag: \"output\""},
      {{"compile", "--output", "json"}, ""},  // the typed --output is not the refused one
      {{"compile", "--show"}, "unsupported flag: \"show\""},
      {{"compile", "--show=false"}, ""},
      {{"compile", "--log-path", "logs"}, "unsupported flag: \"log-path\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    Line line(c.argv);
    auto result = CheckCmdFlagsForUnsupportedFlag(*line.command);
    if (c.error.empty()) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

// Global options are read from the root, and the set booleans come back in a fixed order whatever
// the argv order, e.g. --write-json --quiet becomes --quiet --write-json. An option unsupported in
// cloud fails under its long name even when given by its short name (-r), and a zero
// --printer-width counts as unset.
TEST(Forwarding, GlobalOptionsInFixedOrderOrRefused) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> args;
    std::string error;
  };
  // In the third case the negated spelling --no-write-json is forwarded as given, and
  // --warn-error-options keeps its value as the following argument.
  const std::vector<Case> cases = {
      {{"compile"}, {}, ""},
      {{"compile", "--write-json", "--quiet"}, {"--quiet", "--write-json"}, ""},
      {{"--no-write-json", "compile", "--warn-error-options", "{include: all}", "--warn-error",
        "--cache-selected-only", "--populate-cache", "--no-partial-parse"},
       {"--cache-selected-only", "--no-partial-parse", "--populate-cache", "--warn-error",
        "--no-write-json", "--warn-error-options", "{include: all}"},
       ""},
      // compile declares its own --fail-fast, so the global one stays false...
      {{"compile", "-x"}, {}, ""},
      // ...while freshness leaves -x to the global option.
      {{"freshness", "-x"}, {"--fail-fast"}, ""},
      {{"compile", "--use-colors"}, {}, "--use-colors is unsupported in cloud"},
      {{"compile", "--no-static-parser"}, {}, "--no-static-parser is unsupported in cloud"},
      {{"compile", "-r", "t.txt"}, {}, "--record-timing-info is unsupported in cloud"},
      {{"compile", "--printer-width", "80"}, {}, "--printer-width is unsupported in cloud"},
      {{"compile", "--printer-width", "0"}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    Line line(c.argv);
    // The parent of compile and freshness is the root, where the global options live.
    auto result = getRootCmdFlags(*line.command->Parent());
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, c.args);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

// Every global option but --quiet: the gap is reported to the caller, never the end of the process.
struct WithoutQuiet final : OptionSource {
  // Fails only for quiet, returning the error as a value; every other name reads as false, empty
  // or zero, so the quiet look-up alone decides the result.
  Result<bool> GetBool(std::string_view name) const override {
    if (name == "quiet") return Errf("flag accessed but not defined: {}", name);
    return false;
  }
  Result<std::string> GetString(std::string_view) const override { return std::string(); }
  Result<std::vector<std::string>> GetStringArray(std::string_view) const override {
    return std::vector<std::string>();
  }
  Result<std::int64_t> GetInt(std::string_view) const override { return 0; }
};

// getRootCmdFlags accepts any OptionSource, and the failed look-up's message is passed on
// unchanged.
TEST(Forwarding, AMissingGlobalOptionIsAnError) {
  auto result = getRootCmdFlags(WithoutQuiet{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "flag accessed but not defined: quiet");
}

// Each appender looks up one option and, when it is set, appends its long name and value. A string
// array is joined into one space-separated value ("a" and "b c" give "a b c"), and a bool adds
// only the bare name, and only when true.
TEST(Forwarding, Appenders) {
  Line line({"compile", "-s", "a", "--select", "b c", "--vars", "{x: 1}", "--quiet"});
  Args list = {"first"};
  ASSERT_TRUE(StringArrayFlag(*line.command, list, "select"));
  ASSERT_TRUE(StringFlag(*line.command, list, "vars"));
  ASSERT_TRUE(BoolFlag(*line.command, list, "quiet"));
  ASSERT_TRUE(BoolFlag(*line.command, list, "fail-fast"));  // false: nothing
  EXPECT_THAT(list, ElementsAre("first", "--select", "a b c", "--vars", "{x: 1}", "--quiet"));

  // A look-up of a missing name or of another type leaves the list as it was.
  Args before = list;
  EXPECT_FALSE(BoolFlag(*line.command, list, "nope"));
  // select is a string array, so the string appender fails on its type.
  EXPECT_FALSE(StringFlag(*line.command, list, "select"));
  EXPECT_FALSE(StringArrayFlag(*line.command, list, "output"));
  EXPECT_EQ(list, before);

  // AppendFlags runs one appender over each name after the given arguments; write-json is unset,
  // so only --quiet is added.
  auto appended = AppendFlags(BoolFlag, *line.command, {"x"}, {"quiet", "write-json"});
  ASSERT_TRUE(appended);
  EXPECT_THAT(*appended, ElementsAre("x", "--quiet"));
  // vars is a string, so the bool appender fails on it and the call returns an error instead of a
  // partial list.
  auto failed = AppendFlags(BoolFlag, *line.command, {"x"}, {"quiet", "vars", "fail-fast"});
  ASSERT_FALSE(failed);
}

// The CLI's level names map to the engine's: info and verbose add nothing, warning becomes warn,
// and fatal is forwarded as info.
TEST(Forwarding, LogLevelInTheEnginesWords) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"info", {}},
      {"debug", {"--log-level", "debug"}},
      {"warning", {"--log-level", "warn"}},
      {"error", {"--log-level", "error"}},
      {"fatal", {"--log-level", "info"}},
      {"verbose", {}},
  };
  for (const auto& [level, expected] : table) {
    Args want = {"run"};
    want.insert(want.end(), expected.begin(), expected.end());
    EXPECT_EQ(AppendCoreLogLevel(level, {"run"}), want) << level;
  }
}

}  // namespace
}  // namespace vyn::cli
