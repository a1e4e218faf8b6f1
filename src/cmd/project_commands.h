// The remote project commands: each is an option table in forwarding order plus one generic
// handler that loads the configuration, turns the options into the remote engine's argument list
// and runs it remotely.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.h"
#include "cmd/session.h"
#include "dep/builder.h"

namespace vyn::cmd {

enum class OptKind {
  Switch,
  Text,
  TextList,
  Int,
  ResourceType,
  ResourceTypeList,
  IndirectSelection,
  ShowOutput,
  Output,
  // Rows that place something other than an option in the forwarded list.
  Positionals,  // the positional words, as typed
  NoUseColors,  // "--no-use-colors" when colours are off
  LogLevel,     // the global --log-level in the engine's words
};

enum class Fwd {
  No,           // accepted but never sent (workflow switches, refused hidden options, aliases)
  Yes,          // "--name" (and the value) by the option's kind
  Yaml,         // like Yes, after checking that the text is a YAML document
  Positive,     // integer sent when greater than 0
  NonNegative,  // integer sent when 0 or greater
};

struct Opt {
  std::string name;
  std::string shorthand;
  OptKind kind = OptKind::Switch;
  std::string help;
  Fwd fwd = Fwd::Yes;
  bool hidden = false;
  std::int64_t def = 0;    // default of a switch (0/1) or an integer
  std::string sharesWith;  // another long name whose value this one writes
};

struct ProjectCommandSpec {
  std::string use;
  std::string shortText;
  std::string longText;
  std::vector<std::string> aliases;
  ArgsRule args = ArgsRule::None;
  std::vector<Opt> options;  // forwarded rows in forwarding order
};

// Hidden rows for options that a remote run refuses when set, shaped by the shared option table
// (cli/option_table.h). A name without a command-scoped row there is a programming error.
Opt RefusedOption(std::string_view name);
std::vector<Opt> RefusedOptions(std::initializer_list<std::string_view> names);

// Declares the table's options on the command.
void DeclareOptions(Command& command, const std::vector<Opt>& options);

// The command's own part of the engine's argument list (after the command words), built from the
// table. Errors come with their final text ("Encountered an error parsing yaml: ...", or a
// look-up error for an option the command does not define).
Result<std::vector<std::string>> ForwardOwnOptions(const Command& command,
                                                   const std::vector<Opt>& options,
                                                   const std::vector<std::string>& positionals,
                                                   bool colorsDisabled);

// The pure step of every remote project command: the parsed command line (and whether the
// configuration turned colours off) to the run it asks for, or the error to report with its final
// text. Reads each option once; sends nothing.
Result<ProjectRun> NewProjectRun(const Command& command, const ProjectCommandSpec& spec,
                                 const std::vector<std::string>& positionals,
                                 bool configColorsDisabled);

// The shared handler of every remote project command: session, NewProjectRun, RunProject.
Handler projectCommandHandler(dep::Builder& builder,
                              std::shared_ptr<const ProjectCommandSpec> spec);

// Builds the command from its table; the handler companion supplies the behaviour.
std::unique_ptr<Command> makeProjectCommand(std::shared_ptr<const ProjectCommandSpec> spec,
                                            Handler handler);

// Constructors and their handler companions.
std::unique_ptr<Command> Run(dep::Builder& builder);
std::unique_ptr<Command> Build(dep::Builder& builder);
std::unique_ptr<Command> Test(dep::Builder& builder);
std::unique_ptr<Command> Seed(dep::Builder& builder);
std::unique_ptr<Command> Snapshot(dep::Builder& builder);
std::unique_ptr<Command> SourceFreshness(dep::Builder& builder);
std::unique_ptr<Command> Compile(dep::Builder& builder);
std::unique_ptr<Command> Show(dep::Builder& builder);
std::unique_ptr<Command> List(dep::Builder& builder);
std::unique_ptr<Command> Parse(dep::Builder& builder);
std::unique_ptr<Command> Clone(dep::Builder& builder);
std::unique_ptr<Command> Deps(dep::Builder& builder);
std::unique_ptr<Command> DocsGenerate(dep::Builder& builder);
std::unique_ptr<Command> Retry(dep::Builder& builder);
std::unique_ptr<Command> RunOperation(dep::Builder& builder);
std::unique_ptr<Command> Validate(dep::Builder& builder);

Handler runCommandHandler(dep::Builder& builder);
Handler buildCommandHandler(dep::Builder& builder);
Handler testCommandHandler(dep::Builder& builder);
Handler seedCommandHandler(dep::Builder& builder);
Handler snapshotCommandHandler(dep::Builder& builder);
Handler sourceFreshnessCommandHandler(dep::Builder& builder);
Handler compileCommandHandler(dep::Builder& builder);
Handler showCommandHandler(dep::Builder& builder);
Handler listCommandHandler(dep::Builder& builder);
Handler parseCommandHandler(dep::Builder& builder);
Handler cloneCommandHandler(dep::Builder& builder);
Handler depsCommandHandler(dep::Builder& builder);
Handler docsGenerateCommandHandler(dep::Builder& builder);
Handler retryCommandHandler(dep::Builder& builder);
Handler runOperationCommandHandler(dep::Builder& builder);
Handler ValidateCommandHandler(dep::Builder& builder);

}  // namespace vyn::cmd
