/*
 * Builds the command tree and runs it. Root declares the global flags from the shared option table
 * and installs persistentPreRun. That hook configures the logger and the builder from the
 * environment and the global options before every command's handler. CreateRootCommand attaches
 * all subcommands and groups, with help last so it can search the finished tree. Execute applies
 * the TERM-based interactivity setting, runs the tree on the arguments after the program name and
 * flushes both streams before returning the status.
 */
#include "cmd/root.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/log_flags.h"
#include "cli/option_table.h"
#include "cmd/cancel.h"
#include "cmd/clean.h"
#include "cmd/docs_serve.h"
#include "cmd/environment/environment.h"
#include "cmd/invocation/invocation.h"
#include "cmd/project/project.h"
#include "cmd/project_commands.h"
#include "cmd/reattach.h"
#include "cmd/sl/sl.h"
#include "cmd/sqlfluff/sqlfluff.h"
#include "config/environment.h"
#include "platform/platform.h"
#include "terminal/dlog/dlog.h"

namespace vyn::cmd {
namespace {

void logVersion(const dep::Builder& b) {
  dlog::Infof("vyn Cloud CLI - {} ({} {})\n", b.CLIVersion(), b.CLICommit(), b.CLIDate());
}

// Any other text, including "info" or an empty string, gives Info.
dlog::LogLevel levelFromOption(const std::string& level) {
  if (level == "debug") return dlog::LogLevel::Debug;
  if (level == "warning") return dlog::LogLevel::Warn;
  if (level == "error") return dlog::LogLevel::Error;
  if (level == "fatal") return dlog::LogLevel::Fatal;
  return dlog::LogLevel::Info;
}

// The global options that configure the client itself, read once before every command.
struct GlobalOptions {
  bool noInput = false;
  bool noColor = false;
  bool quiet = false;
  std::string source;
  std::string logFormat;
  std::string logLevel;
};

// All six reads go through one reader, and Finish returns the options or the first read error.
Result<GlobalOptions> readGlobalOptions(const Command& c) {
  OptionReader r(c);
  GlobalOptions o;
  o.noInput = r.Bool("no-input");
  o.noColor = r.Bool("no-color");
  o.quiet = r.Bool("quiet");
  o.source = r.String("source");
  o.logFormat = r.Value("log-format");
  o.logLevel = r.Value("log-level");
  return r.Finish(std::move(o));
}

// Runs once before every command's handler: configures the logger from the environment and the
// global options.
void persistentPreRun(dep::Builder& builder, Command& c) {
  // A failure to load the environment is fatal before any option is read.
  auto env = config::LoadEnvironment();
  if (!env) dlog::Fatal(env.error().message());
  auto o = readGlobalOptions(c);
  if (!o) dlog::Fatal(o.error().message());
  // Either the option or the environment is enough to turn interactivity or colours off.
  if (o->noInput || env->InteractivityDisabled()) dlog::DisableInteractivity();
  if (o->noColor || env->TerminalColorsDisabled()) dlog::DisableColors();
  // Only "json" selects JSON; any other format value gives plain output.
  dlog::SetFormat(o->logFormat == "json" ? dlog::LogFormat::JSON : dlog::LogFormat::Plain);
  dlog::SetLogLevel(levelFromOption(o->logLevel));
  // Runs after the level is set from the option, so --quiet overrides --log-level with Error while
  // still letting core print events through.
  if (o->quiet) {
    dlog::SetLogLevel(dlog::LogLevel::Error);
    dlog::AllowCorePrintEvents();
  }
  // The request source is set only when one is given. An empty value leaves the builder's own
  // default.
  if (!o->source.empty()) builder.SetRequestSource(std::move(o->source));
  // The new-version check is skipped when input is disabled by the option or the environment, or
  // when logs are JSON.
  if (!env->InteractivityDisabled() && !o->noInput && o->logFormat != "json") {
    builder.CheckForNewCLIVersion();
  }
}

// The global options, declared from the shared option table.
void addGlobalFlags(FlagSet& g) {
  // Only globally scoped rows are declared here.
  for (const cli::OptionRow& row : cli::OptionTable()) {
    if (row.scope != cli::Scope::Global) continue;
    const std::string name(row.name), shorthand(row.shorthand), help(row.help);
    Flag* f = nullptr;
    switch (row.type) {
      case cli::OptionType::Bool:
        f = &g.Bool(name, shorthand, false, help);
        break;
      case cli::OptionType::Text:
        f = &g.String(name, shorthand, "", help);
        break;
      case cli::OptionType::Int:
        f = &g.Int(name, shorthand, 0, help);
        break;
      case cli::OptionType::LogFormat:
        // The log format and log level bind to shared global holders. ForwardOwnOptions reads the
        // level from its holder for the LogLevel row.
        f = &g.Value(name, shorthand, cli::GlobalLogFormat(), help);
        break;
      case cli::OptionType::LogLevel:
        f = &g.Value(name, shorthand, cli::GlobalLogLevel(), help);
        break;
    }
    f->hidden = row.hidden;
  }
}

std::unique_ptr<Command> helpCommand(Command& root) {
  auto c = std::make_unique<Command>("help [command]", "Help about any command");
  c->longText = "Help provides help for any command in the application.\nSimply type " +
                root.Name() + " help [path to command] for full details.";
  // Walks the words down the tree. The first unknown word stops the walk and prints an
  // unknown-topic message with the usage of the deepest command found. "help docs nope" reports
  // topic "docs nope" with the usage of docs. No words gives the root's help.
  c->run = [&root](Command&, const std::vector<std::string>& args) -> Result<void> {
    Command* target = &root;
    std::string text;
    for (const auto& word : args) {
      Command* child = target->FindChild(word);
      if (child == nullptr) {
        std::string topic;
        // Joins all the words with single spaces, not only the unknown one.
        for (const auto& w : args) topic += (topic.empty() ? "" : " ") + w;
        text = fmt::format("Unknown help topic \"{}\"\n{}", topic, target->UsageText());
        break;
      }
      target = child;
    }
    if (text.empty()) text = target->HelpText();
    target->PrintOut(text);
    return {};
  };
  return c;
}

}  // namespace

std::unique_ptr<Command> Root(dep::Builder& builder) {
  // Resets the shared log option holders before addGlobalFlags binds them to this root.
  cli::ResetGlobalLogOptions();
  auto root = std::make_unique<Command>(
      "vyn",
      "The vyn Cloud CLI - an ELT tool for running SQL transformations and data models in vyn "
      "Cloud. For more documentation on these commands, visit: " VYN_DOCS_HOST);
  root->Flags().Bool("version", "v", false, "Print version information");
  addGlobalFlags(root->PersistentFlags());
  // Holds the builder by reference, so the builder must outlive the tree.
  root->persistentPreRun = [&builder](Command& c) { persistentPreRun(builder, c); };
  root->run = [&builder](Command& c, const std::vector<std::string>&) -> Result<void> {
    // With --version the root prints the version. Otherwise it prints its help, and a failure to
    // write that help is fatal.
    auto version = c.GetBool("version");
    if (!version) dlog::Fatal(version.error().message());
    if (*version) {
      logVersion(builder);
      return {};
    }
    if (!c.PrintOut(c.HelpText())) dlog::Fatal("error writing help");
    return {};
  };
  return root;
}

std::unique_ptr<Command> Version(dep::Builder& builder) {
  auto c = std::make_unique<Command>("version", "Print version information");
  c->run = [&builder](Command&, const std::vector<std::string>&) -> Result<void> {
    logVersion(builder);
    return {};
  };
  return c;
}

namespace {

// A group has no handler of its own: it prints its help.
std::unique_ptr<Command> group(std::string use, std::string shortText) {
  // No run handler is set on a group.
  return std::make_unique<Command>(std::move(use), std::move(shortText));
}

std::unique_ptr<Command> createDocsCommand(dep::Builder& builder) {
  auto c = group("docs COMMAND [ARGS]...",
                 "Generate or serve the documentation website for your project");
  c->AddCommand(DocsGenerate(builder));
  c->AddCommand(DocsServe(builder));
  return c;
}

std::unique_ptr<Command> createSourceCommand(dep::Builder& builder) {
  auto c = group("source COMMAND [ARGS]...", "Manage your project's sources");
  c->AddCommand(SourceFreshness(builder));
  return c;
}

std::unique_ptr<Command> createSlCommand(dep::Builder& builder) {
  auto c = group("sl COMMAND [ARGS]...", "Query metrics or metadata against your semantic layer.");
  c->AddCommand(sl::List(builder));
  c->AddCommand(sl::Query(builder));
  c->AddCommand(sl::Export(builder));
  c->AddCommand(sl::ExportAll(builder));
  c->AddCommand(Validate(builder));
  return c;
}

std::unique_ptr<Command> createEnvironmentCommand(dep::Builder& builder) {
  auto c = group("environment COMMAND [ARGS]...", "Interact with vyn environments");
  // "env" also selects this group.
  c->aliases = {"env"};
  c->AddCommand(environment::Show(builder));
  c->AddCommand(environment::Test(builder));
  return c;
}

std::unique_ptr<Command> createProjectCommand(dep::Builder& builder) {
  auto c = group("project COMMAND [ARGS]...", "Interact with vyn projects");
  c->AddCommand(project::Use(builder));
  return c;
}

std::unique_ptr<Command> createInvocationCommand(dep::Builder& builder) {
  return invocation::Invocation(builder);
}

std::unique_ptr<Command> createSqlfluffCommand(dep::Builder& builder) {
  auto c = group("sqlfluff COMMAND [ARGS]...", "Invoke SQLFluff commands");
  c->longText = "SQLFluff is a modular SQL linter for humans.";
  c->AddCommand(sqlfluff::Lint(builder));
  c->AddCommand(sqlfluff::Format(builder));
  c->AddCommand(sqlfluff::Fix(builder));
  return c;
}

}  // namespace

std::unique_ptr<Command> CreateRootCommand(dep::Builder& builder) {
  auto root = Root(builder);
  root->AddCommand(Run(builder));
  root->AddCommand(Build(builder));
  root->AddCommand(Cancel(builder));
  root->AddCommand(Clean(builder));
  root->AddCommand(Clone(builder));
  root->AddCommand(Compile(builder));
  root->AddCommand(environment::Debug(builder));
  root->AddCommand(Deps(builder));
  root->AddCommand(createDocsCommand(builder));
  root->AddCommand(createEnvironmentCommand(builder));
  root->AddCommand(createInvocationCommand(builder));
  root->AddCommand(List(builder));
  root->AddCommand(Parse(builder));
  root->AddCommand(createProjectCommand(builder));
  root->AddCommand(Reattach(builder));
  root->AddCommand(Retry(builder));
  root->AddCommand(RunOperation(builder));
  root->AddCommand(Seed(builder));
  root->AddCommand(Show(builder));
  root->AddCommand(Snapshot(builder));
  root->AddCommand(createSourceCommand(builder));
  root->AddCommand(Test(builder));
  root->AddCommand(Version(builder));
  root->AddCommand(createSlCommand(builder));
  root->AddCommand(createSqlfluffCommand(builder));
  // Holds a reference to the root Command itself. Moving the unique_ptr out of this function does
  // not move that object, so the reference stays valid while the tree lives.
  root->AddCommand(helpCommand(*root));
  return root;
}

int Execute(dep::Builder& builder, int argc, char** argv) {
  // Failures before the pre-run has configured the logger (such as an unreadable environment)
  // must not write terminal control sequences into a pipe or a file.
  if (const char* term = std::getenv("TERM");
      config::InteractivityDisabled(term != nullptr ? term : "")) {
    dlog::DisableInteractivity();
  }
  auto root = CreateRootCommand(builder);
  // Skips the program name in argv[0].
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = ExecuteCommand(*root, args);
  // Both streams are flushed before the status is returned to the caller.
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

}  // namespace vyn::cmd
