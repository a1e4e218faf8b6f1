/*
 * Turns a command's table of Opt rows into declared flags and, after parsing, into the argument
 * list a remote engine run receives. DeclareOptions registers the rows as flags in two passes.
 * ForwardOwnOptions walks the same rows in table order to emit arguments, so reordering rows
 * reorders the forwarded list. NewProjectRun checks the flags, then joins the parent's global
 * arguments, the command words and the command's own arguments into a ProjectRun.
 * projectCommandHandler wraps that step with a session and RunProject, and makeProjectCommand
 * assembles the Command from the spec.
 */
#include "cmd/project_commands.h"

#include <stdexcept>

#include <fmt/format.h>

#include "cli/flag_types.h"
#include "cli/forwarding.h"
#include "cli/log_flags.h"
#include "cli/option_table.h"
#include "config/yaml_read.h"
#include "terminal/dlog/dlog.h"

namespace vyn::cmd {
namespace {

// Gives each declaration its own value holder for the kinds with a custom parser. DeclareOptions
// reaches this only with these five kinds, so the null branch is not taken from there.
std::shared_ptr<cli::FlagValue> newValue(OptKind kind) {
  switch (kind) {
    case OptKind::ResourceType:
      return std::make_shared<cli::ResourceType>();
    case OptKind::ResourceTypeList:
      return std::make_shared<cli::ResourceTypeList>();
    case OptKind::IndirectSelection:
      return std::make_shared<cli::IndirectSelectionType>();
    case OptKind::ShowOutput:
      return std::make_shared<cli::ShowOutputType>();
    case OptKind::Output:
      return std::make_shared<cli::OutputType>();
    default:
      return nullptr;
  }
}

// These rows declare no flag, so DeclareOptions skips them. ForwardOwnOptions handles them before
// it looks at the row's fwd setting.
bool isPseudo(OptKind kind) {
  return kind == OptKind::Positionals || kind == OptKind::NoUseColors || kind == OptKind::LogLevel;
}

// Parses only to validate and discards the result. A ReadError becomes an error that already
// carries its final user-facing text.
Result<void> checkYaml(const std::string& text) {
  try {
    (void)config::yamlread::Parse(text);
  } catch (const config::yamlread::ReadError& e) {
    return Errf("Encountered an error parsing yaml: {}", e.what());
  }
  return {};
}

// The command words as the engine expects them: the path below the root ("docs generate"), and
// the command's own name even when the user typed an alias.
std::vector<std::string> commandWords(const Command& command) {
  std::vector<std::string> words;
  // Stops before the root, whose parent is null, and inserts at the front so the outermost word
  // comes first. A top-level command yields one word; "generate" under "docs" yields {"docs",
  // "generate"}.
  for (const Command* c = &command; c->Parent() != nullptr; c = c->Parent()) {
    words.insert(words.begin(), c->Name());
  }
  return words;
}

// Every shared-table type other than Bool and Int, including the log format and log level types,
// maps to Text.
OptKind kindOf(cli::OptionType type) {
  switch (type) {
    case cli::OptionType::Bool:
      return OptKind::Switch;
    case cli::OptionType::Int:
      return OptKind::Int;
    default:
      return OptKind::Text;
  }
}

}  // namespace

// Builds the row from the shared table: empty help, Fwd::No and hidden, with def and sharesWith
// left at their defaults. The flag therefore parses but is never forwarded.
Opt RefusedOption(std::string_view name) {
  const cli::OptionRow* row = cli::FindOptionRow(name);
  if (row == nullptr || row->scope != cli::Scope::Command) {
    throw std::logic_error(fmt::format("no command option row named {}", name));
  }
  return {
      std::string(row->name), std::string(row->shorthand), kindOf(row->type), "", Fwd::No, true};
}

// Keeps the order of the names. One unknown name throws out of the whole call.
std::vector<Opt> RefusedOptions(std::initializer_list<std::string_view> names) {
  std::vector<Opt> out;
  out.reserve(names.size());
  for (std::string_view name : names) out.push_back(RefusedOption(name));
  return out;
}

void DeclareOptions(Command& command, const std::vector<Opt>& options) {
  FlagSet& flags = command.Flags();
  // Shared names point at an option declared first, so aliases come in a second pass.
  for (const Opt& o : options) {
    // The first pass declares only real options, so every alias target exists before the second
    // pass runs.
    if (isPseudo(o.kind) || !o.sharesWith.empty()) continue;
    Flag* f = nullptr;
    switch (o.kind) {
      case OptKind::Switch:
        // A switch's default is def != 0. Text always defaults to empty, whatever def holds.
        f = &flags.Bool(o.name, o.shorthand, o.def != 0, o.help);
        break;
      case OptKind::Text:
        f = &flags.String(o.name, o.shorthand, "", o.help);
        break;
      case OptKind::TextList:
        f = &flags.StringArray(o.name, o.shorthand, o.help);
        break;
      case OptKind::Int:
        f = &flags.Int(o.name, o.shorthand, o.def, o.help);
        break;
      default:
        f = &flags.Value(o.name, o.shorthand, newValue(o.kind), o.help);
        break;
    }
    // The hidden setting is copied onto every declared flag, custom kinds included.
    f->hidden = o.hidden;
  }
  for (const Opt& o : options) {
    if (isPseudo(o.kind) || o.sharesWith.empty()) continue;
    // The sharesWith name must already be declared, either in the first pass or earlier in this
    // pass. The alias keeps its own help text and hidden setting.
    flags.Alias(o.name, *flags.Find(o.sharesWith), o.help).hidden = o.hidden;
  }
}

// Pseudo rows are expanded wherever they sit in the table. Every other row is forwarded by its
// kind unless its fwd is No. The first look-up or validation error ends the walk.
Result<std::vector<std::string>> ForwardOwnOptions(const Command& command,
                                                   const std::vector<Opt>& options,
                                                   const std::vector<std::string>& positionals,
                                                   bool colorsDisabled) {
  std::vector<std::string> list;
  for (const Opt& o : options) {
    if (o.kind == OptKind::Positionals) {
      list.insert(list.end(), positionals.begin(), positionals.end());
      continue;
    }
    if (o.kind == OptKind::NoUseColors) {
      if (colorsDisabled) list.emplace_back("--no-use-colors");
      continue;
    }
    if (o.kind == OptKind::LogLevel) {
      // AppendCoreLogLevel takes the list by value and returns it, so the result is assigned back.
      // The level comes from the global log-level holder, not from this command's flags.
      list = cli::AppendCoreLogLevel(cli::GlobalLogLevel()->String(), std::move(list));
      continue;
    }
    // Refused rows and aliases stop here, so only the alias target sends the shared value.
    if (o.fwd == Fwd::No) continue;

    Result<void> appended;
    switch (o.kind) {
      case OptKind::Switch:
        appended = cli::BoolFlag(command, list, o.name);
        break;
      case OptKind::TextList:
        appended = cli::StringArrayFlag(command, list, o.name);
        break;
      case OptKind::Text: {
        // A non-empty value is validated before StringFlag sees it. An empty value skips the
        // check.
        if (o.fwd == Fwd::Yaml) {
          auto text = command.GetString(o.name);
          if (!text) return Err(text.error());
          if (!text->empty()) {
            if (auto ok = checkYaml(*text); !ok) return Err(ok.error());
          }
        }
        appended = cli::StringFlag(command, list, o.name);
        break;
      }
      case OptKind::Int: {
        auto n = command.GetInt(o.name);
        if (!n) return Err(n.error());
        // Only NonNegative sends zero; Yes, Positive and any other fwd need n > 0. For n = 0,
        // NonNegative appends "--name" and "0", and Positive appends nothing. Negative values are
        // never sent.
        bool send = o.fwd == Fwd::NonNegative ? *n >= 0 : *n > 0;
        if (send) {
          list.push_back(fmt::format("--{}", o.name));
          list.push_back(std::to_string(*n));
        }
        break;
      }
      default: {
        auto value = command.GetValue(o.name);
        if (!value) return Err(value.error());
        // A custom-kind value is sent as "--name" plus its String() text, and it is left out when
        // that text is empty.
        std::string text = (*value)->String();
        if (!text.empty()) {
          list.push_back(fmt::format("--{}", o.name));
          list.push_back(std::move(text));
        }
        break;
      }
    }
    // A default-constructed Result counts as success, so the Int and custom-kind branches, which
    // never assign appended, pass through.
    if (!appended) return Err(appended.error());
  }
  return list;
}

// Requires the command to have a parent, whose flags supply the global arguments. Unsupported-flag
// checks run before anything is read.
Result<ProjectRun> NewProjectRun(const Command& command, const ProjectCommandSpec& spec,
                                 const std::vector<std::string>& positionals,
                                 bool configColorsDisabled) {
  if (auto ok = cli::CheckCmdFlagsForUnsupportedFlag(command); !ok) {
    return Errf("Encountered an error validating flags: {}", ok.error());
  }
  auto global = cli::getRootCmdFlags(*command.Parent());
  if (!global) return Err(global.error());

  OptionReader r(command);
  // Read here only to decide "--no-use-colors", together with the configuration's colour setting.
  const bool noColor = r.Bool("no-color");
  ProjectRun run;
  run.detach = r.Bool("detach");
  run.downloadArtifacts = r.Bool("download-artifacts");
  // Errors from the three reads above surface only here, so their values count only after this
  // check.
  if (auto read = r.Finish(true); !read) return Err(read.error());

  auto own = ForwardOwnOptions(command, spec.options, positionals, noColor || configColorsDisabled);
  if (!own) return Err(own.error());

  // Final layout: the global arguments, then the command words, then the own arguments. For "docs
  // generate" that is the global arguments, "docs", "generate", then the table's output.
  run.args = std::move(*global);
  for (auto& word : commandWords(command)) run.args.push_back(std::move(word));
  run.args.insert(run.args.end(), own->begin(), own->end());
  return run;
}

Handler projectCommandHandler(dep::Builder& builder,
                              std::shared_ptr<const ProjectCommandSpec> spec) {
  // The handler holds the builder by reference, so the builder must outlive it. The shared_ptr
  // keeps the spec alive for as long as the handler exists.
  return [&builder, spec](Command& command,
                          const std::vector<std::string>& positionals) -> Result<void> {
    Session session = OpenSession(builder);
    auto run = NewProjectRun(command, *spec, positionals, session.config.ColorsDisabled);
    // Any error in building the run is fatal with its message. The handler returns success only
    // after RunProject.
    if (!run) dlog::Fatal(run.error().message());
    RunProject(session, *run);
    return {};
  };
}

// Builds the command from its table; the handler companion supplies the behaviour.
std::unique_ptr<Command> makeProjectCommand(std::shared_ptr<const ProjectCommandSpec> spec,
                                            Handler handler) {
  // The flags are declared before the handler is installed, and the spec's text, aliases and args
  // rule are copied onto the command.
  auto c = std::make_unique<Command>(spec->use, spec->shortText);
  c->longText = spec->longText;
  c->aliases = spec->aliases;
  c->args = spec->args;
  DeclareOptions(*c, spec->options);
  c->run = std::move(handler);
  return c;
}

}  // namespace vyn::cmd
