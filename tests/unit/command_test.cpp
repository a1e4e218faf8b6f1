/*
 * Tests the command tree and its parser on a fixed tree: a root with global options, a run command
 * with many kinds of option, and a group holding one subcommand. Parse walks the words to choose a
 * command, stores option values on the Command objects, and returns an Invocation holding the
 * chosen command, leftover positionals, any error and whether help was asked for. Getters such as
 * GetBool and GetStringArray read those values back by name and check the option's kind. Each case
 * builds a fresh Tree because parsing leaves values behind in the commands.
 */
#include "cmd/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vyn::cmd {
namespace {

// A custom option value that accepts only the words a and b; the error from Set is reported by the
// parser together with the option's spellings.
class Upper final : public cli::FlagValue {
 public:
  std::string String() const override { return value_; }
  Result<void> Set(std::string_view word) override {
    if (word != "a" && word != "b") return Errf("bad word: {}", word);
    value_ = std::string(word);
    return {};
  }
  std::string Type() const override { return "Upper"; }

 private:
  std::string value_;
};

// vyn [--quiet] [--source S]  run [-s ...] [--threads N] [-v count] [--kind a|b] [--rt/--rts]
//                             group sub
struct Tree {
  // The root uses -v for version while run uses it for verbose, and both define fail-fast/-x, so a
  // command's own option can be checked against the global one.
  Tree() {
    root.PersistentFlags().Bool("quiet", "q", false, "");
    root.PersistentFlags().String("source", "", "", "");
    root.PersistentFlags().Bool("fail-fast", "x", false, "");
    root.Flags().Bool("version", "v", false, "");
    auto r = std::make_unique<Command>("run", "Run things");
    r->args = ArgsRule::None;
    r->Flags().StringArray("select", "s", "");
    r->Flags().Int("threads", "", 0, "");
    r->Flags().Count("verbose", "v", "");
    r->Flags().Bool("fail-fast", "x", false, "");
    r->Flags().Value("kind", "k", std::make_shared<Upper>(), "");
    Flag& rt = r->Flags().String("resource-type", "", "", "");
    // The alias shares the storage of resource-type, so whichever spelling comes last sets the
    // value.
    r->Flags().Alias("resource-types", rt, "");
    r->run = [](Command&, const std::vector<std::string>&) -> Result<void> { return {}; };
    // AddCommand takes ownership and returns a reference; its address is kept so tests can compare
    // it with the parsed command.
    run = &root.AddCommand(std::move(r));
    auto g = std::make_unique<Command>("group COMMAND", "A group");
    g->aliases = {"grp"};
    auto s = std::make_unique<Command>("sub MACRO", "Sub");
    s->args = ArgsRule::AtLeastOne;
    // The same name is a value option under run, so anything that meets kind before the command
    // word cannot know how to read it.
    s->Flags().Bool("kind", "k", false, "");  // a switch here, a value under run
    s->run = [](Command&, const std::vector<std::string>&) -> Result<void> { return {}; };
    group = &root.AddCommand(std::move(g));
    sub = &group->AddCommand(std::move(s));
  }
  Command root{"vyn", "root"};
  Command* run;
  Command* group;
  Command* sub;
};

// -s a and --select=b both append, -vvv counts three, and global options are accepted on either
// side of the command word and read through run.
TEST(CommandParse, SelectsCommandAndFillsOptions) {
  Tree t;
  auto inv = Parse(t.root,
                   {"--quiet", "run", "-s", "a", "--select=b", "--threads", "4", "-vvv", "--source",
                    "ci", "--kind", "b", "--resource-type", "model", "--resource-types", "seed"});
  // The streamed message is evaluated only when the assertion fails.
  ASSERT_FALSE(inv.error) << inv.error->message();
  EXPECT_EQ(inv.command, t.run);
  EXPECT_EQ(*t.run->GetBool("quiet"), true);
  EXPECT_EQ(*t.run->GetStringArray("select"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*t.run->GetInt("threads"), 4);
  EXPECT_EQ(*t.run->GetCount("verbose"), 3);
  EXPECT_EQ(*t.run->GetString("source"), "ci");
  EXPECT_EQ((*t.run->GetValue("kind"))->String(), "b");
  EXPECT_EQ(*t.run->GetString("resource-type"), "seed") << "aliases share one value";
  EXPECT_TRUE(inv.args.empty());
}

TEST(CommandParse, LookupsCheckNameAndKind) {
  Tree t;
  // The result is ignored; only the values the parse leaves on the commands are checked.
  Parse(t.root, {"run", "-x"});
  EXPECT_EQ(*t.run->GetBool("fail-fast"), true);
  EXPECT_EQ(*t.root.GetBool("fail-fast"), false) << "a command's own option shadows the global";
  EXPECT_EQ(t.run->GetString("kind").error().message(),
            "trying to get string value of flag of type value");
  EXPECT_EQ(t.run->GetBool("nope").error().message(), "flag accessed but not defined: nope");
  EXPECT_FALSE(t.sub->GetStringArray("select").has_value());
}

TEST(CommandParse, GroupsAliasesAndPositionals) {
  Tree t;
  // The alias grp selects group, --quiet between words is global, and "--" ends option parsing, so
  // -s and x become positionals.
  auto inv = Parse(t.root, {"grp", "--quiet", "sub", "m1", "--", "-s", "x"});
  ASSERT_FALSE(inv.error);
  EXPECT_EQ(inv.command, t.sub);
  EXPECT_EQ(inv.args, (std::vector<std::string>{"m1", "-s", "x"}));
  EXPECT_EQ(t.sub->CommandPath(), "vyn group sub");
  // CommandPath takes the first word of each use string; UseLine adds the rest of the leaf's use
  // string and [flags].
  EXPECT_EQ(t.sub->UseLine(), "vyn group sub MACRO [flags]");
}

TEST(CommandParse, BoolsTakeExplicitValues) {
  Tree t;
  // Booleans take "=value" in both long and short form; Changed reports only options that were
  // actually given.
  auto inv = Parse(t.root, {"run", "--quiet=false", "-x=true"});
  ASSERT_FALSE(inv.error);
  EXPECT_EQ(*t.run->GetBool("quiet"), false);
  EXPECT_EQ(*t.run->GetBool("fail-fast"), true);
  EXPECT_TRUE(t.run->Changed("quiet"));
  EXPECT_FALSE(t.run->Changed("threads"));
}

TEST(CommandParse, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages show the spelling that was typed; value errors list both spellings when a shorthand
  // exists. The case with escaped bytes after the dash expects those bytes back intact in both
  // places. Help answers on run without being defined there and parses its value like any boolean.
  const std::vector<Case> cases = {
      {{"run", "--nope"}, "unknown flag: --nope"},
      {{"run", "-z"}, "unknown shorthand flag: 'z' in -z"},
      {{"run", "--threads"}, "flag needs an argument: --threads"},
      {{"run", "-s"}, "flag needs an argument: 's' in -s"},
      {{"run", "--threads", "four"},
       "invalid argument \"four\" for \"--threads\" flag: parsing \"four\": invalid syntax"},
      {{"run", "--quiet=maybe"},
       "invalid argument \"maybe\" for \"-q, --quiet\" flag: parsing \"maybe\": invalid syntax"},
      {{"run", "-k", "c"}, "invalid argument \"c\" for \"-k, --kind\" flag: bad word: c"},
      {{"run", "-\xC3\xB1"}, "unknown shorthand flag: '\xC3\xB1' in -\xC3\xB1"},
      {{"run", "--help=maybe"},
       "invalid argument \"maybe\" for \"-h, --help\" flag: parsing \"maybe\": invalid syntax"},
      {{"run", "-h=maybe"},
       "invalid argument \"maybe\" for \"-h, --help\" flag: parsing \"maybe\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Tree t;
    auto inv = Parse(t.root, c.args);
    ASSERT_TRUE(inv.error) << c.message;
    EXPECT_EQ(inv.error->message(), c.message);
  }
}

// An option before the command word is judged by the commands below: its value is never taken
// for the command word, whichever spelling is used.
TEST(CommandParse, OptionsBeforeTheCommandWord) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> select;  // the run command's selection
    std::string error;
  };
  // Value options such as select take the next word even before the command word, and -qs splits
  // into the switch q and select. The run-only kind and unknown options are refused there, because
  // the command that would define them is not yet known.
  const std::vector<Case> cases = {
      {{"--select", "group", "run"}, {"group"}, ""},
      {{"-s", "group", "run"}, {"group"}, ""},
      {{"-sgroup", "run"}, {"group"}, ""},
      {{"-s=group", "run"}, {"group"}, ""},
      {{"--select=group", "run"}, {"group"}, ""},
      {{"-qs", "group", "run", "-s", "x"}, {"group", "x"}, ""},
      {{"--verbose", "run"}, {}, ""},
      {{"--threads", "2", "run"}, {}, ""},
      {{"--kind", "a", "run"}, {}, "flag --kind must come after the command word"},
      {{"-k", "a", "run"}, {}, "flag -k must come after the command word"},
      {{"--nope", "run"}, {}, "flag --nope must come after the command word"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree t;
    auto inv = Parse(t.root, c.args);
    if (!c.error.empty()) {
      ASSERT_TRUE(inv.error);
      EXPECT_EQ(inv.error->message(), c.error);
      continue;
    }
    ASSERT_FALSE(inv.error) << inv.error->message();
    EXPECT_EQ(inv.command, t.run);
    EXPECT_EQ(*t.run->GetStringArray("select"), c.select);
    EXPECT_TRUE(inv.args.empty());
  }
}

TEST(CommandParse, HelpIsListedAlphabeticallyWithoutHiddenOptions) {
  Tree t;
  // A hidden global option must stay out of the help text. Subcommands are listed by name, so
  // group comes before run, and run's usage lists inherited options under Global Flags.
  t.root.PersistentFlags().Bool("secret", "", false, "").hidden = true;
  std::string help = t.root.HelpText();
  EXPECT_LT(help.find("  group"), help.find("  run"));
  EXPECT_EQ(help.find("secret"), std::string::npos);
  EXPECT_NE(t.run->UsageText().find("Global Flags:"), std::string::npos);
  EXPECT_TRUE(Parse(t.root, {"run", "--help"}).helpRequested);
  // An explicit false for help, in either spelling and on either side of the command word, neither
  // asks for help nor fails.
  for (const char* off : {"--help=false", "-h=false"}) {
    EXPECT_FALSE(Parse(t.root, {"run", off}).helpRequested) << off;
    EXPECT_FALSE(Parse(t.root, {off, "run"}).error) << off;
  }
}

}  // namespace
}  // namespace vyn::cmd

namespace vyn::cmd {
namespace {

// `q --metrics a,b --metrics c --dim d`: comma lists gather across occurrences; --dim is
// required.
TEST(CommandLists, CommaListsAndRequiredOptions) {
  // The tree is rebuilt for each case. metrics gathers comma lists across occurrences with
  // CSV-style quoting. A quoted field keeps its commas, a doubled quote inside it stands for one
  // quote, and a trailing comma adds an empty item. An empty value adds nothing, and a stray quote
  // is a parse error.
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> metrics;
    std::string error;  // empty: parsed
  };
  const std::vector<Case> cases = {
      {{"q", "--dim", "d", "--metrics", "a,b", "--metrics", "c"}, {"a", "b", "c"}, ""},
      {{"q", "--dim", "d", "--metrics", R"("a,b",c)"}, {"a,b", "c"}, ""},
      {{"q", "--dim", "d", "--metrics", R"("say ""hi""",)"}, {"say \"hi\"", ""}, ""},
      {{"q", "--dim", "d", "--metrics="}, {}, ""},
      {{"q", "--dim", "d", "--metrics", R"(a"b)"},
       {},
       R"(invalid argument "a"b" for "--metrics" flag: bare " in non-quoted field)"},
      {{"q", "--dim", "d", "--metrics", R"("a"b)"},
       {},
       R"(invalid argument ""a"b" for "--metrics" flag: extraneous or missing " in quoted field)"},
      {{"q", "--metrics", "a"}, {"a"}, R"(required flag(s) "dim" not set)"},
      {{"q", "--help"}, {}, ""},  // help needs no required option
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    Command root("vyn", "");
    auto q = std::make_unique<Command>("q", "");
    q->Flags().StringSlice("metrics", "", "");
    q->Flags().String("dim", "", "", "").required = true;
    q->run = [](Command&, const std::vector<std::string>&) -> Result<void> { return {}; };
    Command& cmd = root.AddCommand(std::move(q));
    Invocation inv = Parse(root, c.argv);
    // A missing error compares as the empty string, so one expectation covers both outcomes.
    EXPECT_EQ(inv.error ? inv.error->message() : "", c.error);
    if (!c.error.empty()) continue;
    EXPECT_EQ(*cmd.GetStringSlice("metrics"), c.metrics);
  }
}

}  // namespace
}  // namespace vyn::cmd
