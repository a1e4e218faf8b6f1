// A small command tree with typed options: nested commands with aliases, long options with
// one-letter shorthands, hidden options, persistent options inherited by every subcommand, typed
// option values, positional-argument rules, a pre-run hook and generated help.
//
// Options are looked up by name and by type after parsing, so forwarding code can ask "is there a
// text option called output on this command" and skip it when the command declares it otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flag_value.h"
#include "util/result.h"

namespace vyn::cmd {

// StringArray takes each occurrence whole; StringSlice splits each occurrence at commas (with
// double quotes around values that hold commas); both gather values across occurrences.
enum class FlagKind { Bool, String, StringArray, StringSlice, Int, Count, Value };

// Where an option's value lives. Two long names can share one (e.g. --resource-type and
// --resource-types), so whichever comes last on the line wins.
struct FlagStorage {
  bool boolValue = false;
  std::string stringValue;
  std::vector<std::string> arrayValue;
  std::int64_t intValue = 0;
  std::shared_ptr<cli::FlagValue> value;
};

struct Flag {
  std::string name;
  std::string shorthand;  // empty or one character
  FlagKind kind = FlagKind::Bool;
  std::string usage;
  bool hidden = false;
  bool required = false;  // parsing fails when a command's required option is not given
  bool changed = false;
  std::string defaultText;  // shown in help when not empty
  std::shared_ptr<FlagStorage> storage;

  bool TakesValue() const { return kind != FlagKind::Bool && kind != FlagKind::Count; }
  std::string TypeName() const;
};

// An ordered set of options of one command (its local or its persistent options).
class FlagSet {
 public:
  Flag& Bool(std::string name, std::string shorthand, bool def, std::string usage);
  Flag& String(std::string name, std::string shorthand, std::string def, std::string usage);
  Flag& StringArray(std::string name, std::string shorthand, std::string usage);
  Flag& StringSlice(std::string name, std::string shorthand, std::string usage);
  Flag& Int(std::string name, std::string shorthand, std::int64_t def, std::string usage);
  Flag& Count(std::string name, std::string shorthand, std::string usage);
  Flag& Value(std::string name, std::string shorthand, std::shared_ptr<cli::FlagValue> value,
              std::string usage);
  // Another long name for an existing option; both write the same value.
  Flag& Alias(std::string name, const Flag& of, std::string usage);

  Flag* Find(std::string_view name);
  const Flag* Find(std::string_view name) const;
  Flag* FindShorthand(char c);
  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }

 private:
  Flag& add(std::string name, std::string shorthand, FlagKind kind, std::string usage);
  std::vector<std::unique_ptr<Flag>> flags_;
};

enum class ArgsRule { Free, None, AtLeastOne };

class Command;
using Handler = std::function<Result<void>(Command& cmd, const std::vector<std::string>& args)>;

// Where help, usage and parse errors are written; set on the root, used by the whole tree.
// Empty members mean the process's standard output and standard error.
struct Output {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

class Command {
 public:
  Command(std::string use, std::string shortText);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // First word of the use line.
  std::string Name() const;
  // Names of all ancestors and this command, e.g. "vyn sl list metrics".
  std::string CommandPath() const;
  std::string UseLine() const;

  std::string use;
  std::string shortText;
  std::string longText;
  std::vector<std::string> aliases;
  ArgsRule args = ArgsRule::Free;
  Handler run;
  // Only the root has one; it runs before every command's handler, including help.
  std::function<void(Command& cmd)> persistentPreRun;
  // The linting commands hand back an exit status; they print neither error nor usage.
  bool silenceErrors = false;
  bool silenceUsage = false;

  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistent_; }
  const FlagSet& Flags() const { return flags_; }
  const FlagSet& PersistentFlags() const { return persistent_; }

  Command& AddCommand(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  Command* Parent() const { return parent_; }
  Command* Root();
  Command* FindChild(std::string_view word) const;

  // Looks an option up among this command's local options, its own persistent options and those
  // of its ancestors (nearest first). Fails when no option of the name exists or it has another
  // type.
  Result<Flag*> Lookup(std::string_view name) const;
  Result<bool> GetBool(std::string_view name) const;
  Result<std::string> GetString(std::string_view name) const;
  Result<std::vector<std::string>> GetStringArray(std::string_view name) const;
  Result<std::vector<std::string>> GetStringSlice(std::string_view name) const;
  Result<std::int64_t> GetInt(std::string_view name) const;
  Result<std::int64_t> GetCount(std::string_view name) const;
  Result<cli::FlagValue*> GetValue(std::string_view name) const;

  // Whether the user gave the option on the command line.
  bool Changed(std::string_view name) const;

  std::string HelpText() const;
  std::string UsageText() const;

  // Writes to the tree's output (see Output); the root's setting applies. False when the
  // standard stream took fewer bytes than given.
  void SetOutput(Output output) { output_ = std::move(output); }
  bool PrintOut(std::string_view text) const;
  bool PrintErr(std::string_view text) const;

 private:
  Result<Flag*> lookupKind(std::string_view name, FlagKind kind) const;

  FlagSet flags_;
  FlagSet persistent_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  Output output_;
};

// Reads a command's options into its options record, one call per field, after parsing. A
// failed look-up (no such option, or another type) yields the type's zero value; the first such
// error is kept and Finish reports it, so a record is never half read in silence.
class OptionReader {
 public:
  explicit OptionReader(const Command& command) : command_(command) {}

  bool Bool(std::string_view name) { return keep(command_.GetBool(name)); }
  std::string String(std::string_view name) { return keep(command_.GetString(name)); }
  std::vector<std::string> StringArray(std::string_view name) {
    return keep(command_.GetStringArray(name));
  }
  std::vector<std::string> StringSlice(std::string_view name) {
    return keep(command_.GetStringSlice(name));
  }
  std::int64_t Int(std::string_view name) { return keep(command_.GetInt(name)); }
  std::int64_t Count(std::string_view name) { return keep(command_.GetCount(name)); }
  // The text of a typed option value.
  std::string Value(std::string_view name);

  // The record, or the first look-up error.
  template <class Record>
  Result<Record> Finish(Record record) const {
    if (error_) return tl::unexpected(*error_);
    return record;
  }

 private:
  template <class T>
  T keep(Result<T> value) {
    if (value) return std::move(*value);
    if (!error_) error_ = value.error();
    return T{};
  }

  const Command& command_;
  std::optional<Error> error_;
};

// What parsing a command line selected.
struct Invocation {
  Command* command = nullptr;  // the deepest command found, also when parsing failed
  std::vector<std::string> args;
  bool helpRequested = false;
  std::optional<Error> error;  // the parser's own wording
};

// Selects the command and fills its options. `argv` excludes the program name.
Invocation Parse(Command& root, const std::vector<std::string>& argv);

// Parses and runs the command line; prints parse errors and usage; returns the exit status.
int ExecuteCommand(Command& root, const std::vector<std::string>& argv);

}  // namespace vyn::cmd
