/*
 * Parses command lines against the command tree, looks options up and generates help. Parse first
 * walks down the tree. firstPositional skips option words to find the next command word, and for
 * an option the current command lacks, it asks the commands below whether that option takes a
 * value. Parse then reads the remaining words against the chosen command's visible option sets. It
 * writes values through each Flag's shared FlagStorage and marks the Flag changed. ExecuteCommand
 * reports parse errors, prints help, validates positional arguments, runs the root's pre-run hook
 * and then the handler. The Get accessors, used by OptionReader, read the storage back and check
 * the option's kind.
 */
#include "cmd/command.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "cmd/util/args.h"

namespace vyn::cmd {
namespace {

// The same form the help listing uses, such as "-o, --output" or "--id". Value errors use it to
// name the option.
std::string flagDisplayName(const Flag& f) {
  return f.shorthand.empty() ? "--" + f.name : "-" + f.shorthand + ", --" + f.name;
}

// Gives names for type-mismatch errors and for help. TypeName suppresses the names of Bool and
// Count in help, but lookupKind errors still use them.
std::string_view kindName(FlagKind kind) {
  switch (kind) {
    case FlagKind::Bool:
      return "bool";
    case FlagKind::String:
      return "string";
    case FlagKind::StringArray:
      return "stringArray";
    case FlagKind::StringSlice:
      return "strings";
    case FlagKind::Int:
      return "int";
    case FlagKind::Count:
      return "count";
    case FlagKind::Value:
      return "value";
  }
  return "unknown";
}

// Only these twelve spellings are accepted. Words such as "yes" or "on", and the empty text, fail.
Result<bool> parseBool(std::string_view v) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(yes), std::end(yes), v) != std::end(yes)) return true;
  if (std::find(std::begin(no), std::end(no), v) != std::end(no)) return false;
  return Errf("parsing \"{}\": invalid syntax", v);
}

// A leading '+' is dropped because from_chars rejects it. Example: "+42" gives 42. "4x" is a
// syntax error, since ptr stops at x. A number beyond the int64 range reaches the end of the
// digits and is reported as out of range instead.
Result<std::int64_t> parseInt(std::string_view v) {
  std::int64_t out = 0;
  std::string_view digits = v;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (digits.empty() || ec == std::errc::invalid_argument || ptr != digits.data() + digits.size()) {
    return Errf("parsing \"{}\": invalid syntax", v);
  }
  if (ec == std::errc::result_out_of_range) return Errf("parsing \"{}\": value out of range", v);
  return out;
}

// One line of comma-separated values: a value in double quotes may hold commas, and "" inside it
// stands for one quote. An empty text is no value at all.
Result<std::vector<std::string>> splitCommaList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t i = 0;
  for (;;) {
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      for (;;) {
        if (i >= text.size()) return Errf("extraneous or missing \" in quoted field");
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            value.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        value.push_back(text[i++]);
      }
      // After a closing quote only a comma or the end may follow, so "a"b fails.
      if (i < text.size() && text[i] != ',') {
        return Errf("extraneous or missing \" in quoted field");
      }
    } else {
      // An unquoted value runs to the next comma. A trailing comma yields a final empty value:
      // "a,b," gives a, b and an empty string.
      const std::size_t end = std::min(text.find(',', i), text.size());
      value = std::string(text.substr(i, end - i));
      if (value.find('"') != std::string::npos) return Errf("bare \" in non-quoted field");
      i = end;
    }
    out.push_back(std::move(value));
    if (i >= text.size()) return out;
    ++i;  // the comma
  }
}

// Parses value according to the option's kind and stores it in the shared storage. Every parse
// failure is rewrapped with the value and the option's display name. changed is set only on
// success.
Result<void> setFlag(Flag& f, std::string_view value) {
  FlagStorage& s = *f.storage;
  Result<void> result;
  switch (f.kind) {
    case FlagKind::Bool: {
      auto b = parseBool(value);
      if (!b) {
        result = Err(b.error());
      } else {
        s.boolValue = *b;
      }
      break;
    }
    case FlagKind::String:
      s.stringValue = std::string(value);
      break;
    // Array kinds append, so repeated occurrences accumulate. Every other kind overwrites, so the
    // last occurrence wins.
    case FlagKind::StringArray:
      s.arrayValue.emplace_back(value);
      break;
    case FlagKind::StringSlice: {
      auto values = splitCommaList(value);
      if (!values) {
        result = Err(values.error());
      } else {
        s.arrayValue.insert(s.arrayValue.end(), values->begin(), values->end());
      }
      break;
    }
    // A Count given an explicit value, as in --verbose=3, takes that number instead of counting
    // up.
    case FlagKind::Int:
    case FlagKind::Count: {
      auto n = parseInt(value);
      if (!n) {
        result = Err(n.error());
      } else {
        s.intValue = *n;
      }
      break;
    }
    // A typed value parses itself and supplies its own error text.
    case FlagKind::Value:
      result = s.value->Set(value);
      break;
  }
  if (!result) {
    return Errf("invalid argument \"{}\" for \"{}\" flag: {}", value, flagDisplayName(f),
                result.error().message());
  }
  f.changed = true;
  return {};
}

// --help and -h are the same switch, also with a value ("--help=false", "-h=false").
std::string helpValueError(std::string_view value, const Error& error) {
  return fmt::format("invalid argument \"{}\" for \"-h, --help\" flag: {}", value, error.message());
}

// Called only for kinds that take no value. Count adds one per occurrence, so -vvv yields 3. Bool
// becomes true.
void setNoValue(Flag& f) {
  if (f.kind == FlagKind::Count) {
    ++f.storage->intValue;
  } else {
    f.storage->boolValue = true;
  }
  f.changed = true;
}

// All options visible to a command, nearest first: its own, then its ancestors' persistent ones.
std::vector<const FlagSet*> visibleSets(const Command& c) {
  // Local options come before persistent ones, and a child's come before its parent's. A nearer
  // option therefore hides a farther one of the same name in findLong and findShort.
  std::vector<const FlagSet*> sets{&c.Flags(), &c.PersistentFlags()};
  for (const Command* p = c.Parent(); p != nullptr; p = p->Parent()) {
    sets.push_back(&p->PersistentFlags());
  }
  return sets;
}

Flag* findLong(const Command& c, std::string_view name) {
  for (const FlagSet* set : visibleSets(c)) {
    if (const Flag* f = set->Find(name)) return const_cast<Flag*>(f);
  }
  return nullptr;
}

Flag* findShort(const Command& c, char ch) {
  for (const FlagSet* set : visibleSets(c)) {
    for (const auto& f : set->All()) {
      if (f->shorthand.size() == 1 && f->shorthand[0] == ch) return f.get();
    }
  }
  return nullptr;
}

// A lone "-" is not an option, so it counts as a positional word.
bool isFlagToken(std::string_view tok) { return tok.size() > 1 && tok[0] == '-'; }

// The character that starts at tok[j], whole: shorthands are one byte, but an error must name a
// multi-byte UTF-8 character in full. A byte that starts no valid sequence is shown escaped.
std::string charAt(std::string_view tok, size_t j) {
  const auto lead = static_cast<unsigned char>(tok[j]);
  // Sequence length from the lead byte: below 0x80 one byte, 0xC2 to 0xDF two, 0xE0 to 0xEF three,
  // 0xF0 to 0xF4 four. Other bytes below 0xE0 that are not ASCII give 0.
  size_t len = lead < 0x80                   ? 1
               : lead >= 0xF0 && lead < 0xF5 ? 4
               : lead >= 0xE0                ? 3
               : lead >= 0xC2                ? 2
                                             : 0;
  // A sequence cut off by the end of tok, or followed by a byte outside 10xxxxxx, is treated as
  // invalid.
  if (j + len > tok.size()) len = 0;
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(tok[j + k]) & 0xC0) != 0x80) len = 0;
  }
  // For example, a stray continuation byte 0x80 is shown as \x80.
  if (len == 0) return fmt::format("\\x{:02X}", lead);
  return std::string(tok.substr(j, len));
}

// Options of every command below c (not c itself), for options given before the command word.
void collectBelow(const Command& c, std::vector<const FlagSet*>& into) {
  // Walks depth first through all descendants, not only direct children.
  for (const auto& child : c.Commands()) {
    into.push_back(&child->Flags());
    into.push_back(&child->PersistentFlags());
    collectBelow(*child, into);
  }
}

// Whether an option the current level does not know takes a value, judged by the commands below
// it: every one that knows it must agree, otherwise the word after it cannot be told apart from
// the command word.
Result<bool> takesValueBelow(const Command& c, std::string_view name, char shorthand,
                             std::string_view spelling) {
  std::vector<const FlagSet*> sets;
  collectBelow(c, sets);
  bool value = false;
  bool noValue = false;
  for (const FlagSet* set : sets) {
    for (const auto& f : set->All()) {
      // A shorthand is matched when one is given; otherwise the long name is.
      const bool match = shorthand != '\0'
                             ? f->shorthand.size() == 1 && f->shorthand[0] == shorthand
                             : f->name == name;
      if (!match) continue;
      (f->TakesValue() ? value : noValue) = true;
    }
  }
  // value != noValue holds exactly when the option was found below and every definition agrees. No
  // match at all, or a mix, is the error. Example: if one subcommand defines -o as a string and
  // another as a bool, "vyn -o x sub" cannot be split.
  if (value != noValue) return value;
  return Errf("flag {} must come after the command word", spelling);
}

// Index of the first positional word, skipping options and the values they take.
Result<std::optional<size_t>> firstPositional(const Command& c,
                                              const std::vector<std::string>& args) {
  const bool hasChildren = !c.Commands().empty();
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view tok = args[i];
    // "--" ends the options before any command word, so there is no command word.
    if (tok == "--") return std::nullopt;
    if (!isFlagToken(tok)) return i;
    if (tok.starts_with("--")) {
      std::string_view body = tok.substr(2);
      // --name=value carries its value, so the next word is not consumed.
      if (body.find('=') != std::string_view::npos) continue;
      const Flag* f = findLong(c, body);
      bool takesValue = f != nullptr && f->TakesValue();
      // Parse handles help itself, and help never takes a value.
      if (f == nullptr && hasChildren && body != "help") {
        auto below = takesValueBelow(c, body, '\0', tok);
        if (!below) return Err(below.error());
        takesValue = *below;
      }
      // The next word is the option's value, so it is skipped and never taken as the command word.
      if (takesValue) ++i;
      continue;
    }
    // In a cluster such as -abc each letter is checked in turn. The first one that takes a value
    // ends the cluster.
    for (size_t j = 1; j < tok.size(); ++j) {
      const Flag* f = findShort(c, tok[j]);
      bool takesValue = f != nullptr && f->TakesValue();
      if (f == nullptr && hasChildren && tok[j] != 'h') {
        auto below = takesValueBelow(c, {}, tok[j], "-" + charAt(tok, j));
        if (!below) return Err(below.error());
        takesValue = *below;
      }
      if (j + 1 < tok.size() && tok[j + 1] == '=') break;  // "-s=VALUE", "-x=true"
      if (!takesValue) continue;
      // "-sVALUE" carries its value; "-s" takes the next word.
      if (j + 1 == tok.size()) ++i;
      break;
    }
  }
  return std::nullopt;
}

std::string pad(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// Builds two-column help rows. Options without a shorthand are indented six spaces, so their "--"
// lines up with "  -x, --" (both eight characters). The right column starts three spaces after the
// widest left column.
std::string flagUsages(const std::vector<const Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const Flag* f : flags) {
    std::string left =
        f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    std::string type = f->TypeName();
    if (!type.empty()) left += " " + type;
    std::string right = f->usage;
    if (!f->defaultText.empty()) right += " (default " + f->defaultText + ")";
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (auto& [left, right] : rows) {
    out += pad(left, width) + "   " + right + "\n";
  }
  return out;
}

// Reports whether fwrite took every byte. The stream is flushed either way.
bool writeOut(std::FILE* f, std::string_view text) {
  const bool whole = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  std::fflush(f);
  return whole;
}

}  // namespace

// Only the root's output_ counts; a child's own SetOutput is never read. With no callback the text
// goes to stdout; with a callback the result is always true.
bool Command::PrintOut(std::string_view text) const {
  const Command* root = this;
  while (root->parent_ != nullptr) root = root->parent_;
  if (!root->output_.out) return writeOut(stdout, text);
  root->output_.out(text);
  return true;
}

bool Command::PrintErr(std::string_view text) const {
  const Command* root = this;
  while (root->parent_ != nullptr) root = root->parent_;
  if (!root->output_.err) return writeOut(stderr, text);
  root->output_.err(text);
  return true;
}

// Uses the same error keeping as keep(): the first lookup failure is stored and an empty text is
// returned.
std::string OptionReader::Value(std::string_view name) {
  auto value = command_.GetValue(name);
  if (value) return (*value)->String();
  if (!error_) error_ = value.error();
  return {};
}

// Bool and Count show no type in help because they take no value. Value options name their own
// type.
std::string Flag::TypeName() const {
  switch (kind) {
    case FlagKind::Bool:
    case FlagKind::Count:
      return "";
    case FlagKind::Value:
      return storage->value->Type();
    default:
      return std::string(kindName(kind));
  }
}

// Each option starts with its own storage, and Alias later swaps in a shared one. Duplicate names
// are not rejected; Find returns the first one added.
Flag& FlagSet::add(std::string name, std::string shorthand, FlagKind kind, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->kind = kind;
  f->usage = std::move(usage);
  f->storage = std::make_shared<FlagStorage>();
  flags_.push_back(std::move(f));
  return *flags_.back();
}

Flag& FlagSet::Bool(std::string name, std::string shorthand, bool def, std::string usage) {
  Flag& f = add(std::move(name), std::move(shorthand), FlagKind::Bool, std::move(usage));
  f.storage->boolValue = def;
  // Only a true default is shown in help; a false default shows nothing.
  if (def) f.defaultText = "true";
  return f;
}

Flag& FlagSet::String(std::string name, std::string shorthand, std::string def, std::string usage) {
  Flag& f = add(std::move(name), std::move(shorthand), FlagKind::String, std::move(usage));
  // The default is shown quoted, and only when it is non-empty.
  if (!def.empty()) f.defaultText = fmt::format("\"{}\"", def);
  f.storage->stringValue = std::move(def);
  return f;
}

Flag& FlagSet::StringArray(std::string name, std::string shorthand, std::string usage) {
  return add(std::move(name), std::move(shorthand), FlagKind::StringArray, std::move(usage));
}

Flag& FlagSet::StringSlice(std::string name, std::string shorthand, std::string usage) {
  return add(std::move(name), std::move(shorthand), FlagKind::StringSlice, std::move(usage));
}

Flag& FlagSet::Int(std::string name, std::string shorthand, std::int64_t def, std::string usage) {
  Flag& f = add(std::move(name), std::move(shorthand), FlagKind::Int, std::move(usage));
  f.storage->intValue = def;
  // A zero default is not shown.
  if (def != 0) f.defaultText = std::to_string(def);
  return f;
}

Flag& FlagSet::Count(std::string name, std::string shorthand, std::string usage) {
  return add(std::move(name), std::move(shorthand), FlagKind::Count, std::move(usage));
}

Flag& FlagSet::Value(std::string name, std::string shorthand, std::shared_ptr<cli::FlagValue> value,
                     std::string usage) {
  Flag& f = add(std::move(name), std::move(shorthand), FlagKind::Value, std::move(usage));
  // The typed value's text at registration becomes the default shown in help.
  std::string current = value->String();
  if (!current.empty()) f.defaultText = fmt::format("\"{}\"", current);
  f.storage->value = std::move(value);
  return f;
}

// Shares the storage pointer, so writing either name changes both; the kind and default text are
// copied. The alias has no shorthand. changed lives in each Flag, so Changed on the other name
// stays false when only the alias was given.
Flag& FlagSet::Alias(std::string name, const Flag& of, std::string usage) {
  Flag& f = add(std::move(name), "", of.kind, std::move(usage));
  f.storage = of.storage;
  f.defaultText = of.defaultText;
  return f;
}

Flag* FlagSet::Find(std::string_view name) {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

const Flag* FlagSet::Find(std::string_view name) const {
  return const_cast<FlagSet*>(this)->Find(name);
}

Flag* FlagSet::FindShorthand(char c) {
  for (auto& f : flags_) {
    if (f->shorthand.size() == 1 && f->shorthand[0] == c) return f.get();
  }
  return nullptr;
}

Command::Command(std::string useLine, std::string shortDescription)
    : use(std::move(useLine)), shortText(std::move(shortDescription)) {}

// Example: a use text of "cancel [id]" gives "cancel".
std::string Command::Name() const {
  auto space = use.find(' ');
  return space == std::string::npos ? use : use.substr(0, space);
}

std::string Command::CommandPath() const {
  return parent_ == nullptr ? Name() : parent_->CommandPath() + " " + Name();
}

std::string Command::UseLine() const {
  // Appends " [flags]" unless the use text already contains it.
  std::string line = parent_ == nullptr ? use : parent_->CommandPath() + " " + use;
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  // The parent owns the child. parent_ lets CommandPath, UseLine, PrintOut and option lookup climb
  // toward the root.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return c;
}

Command* Command::FindChild(std::string_view word) const {
  // Children are tried in insertion order, checking the name and then the aliases. The first match
  // wins.
  for (const auto& c : children_) {
    if (c->Name() == word) return c.get();
    if (std::find(c->aliases.begin(), c->aliases.end(), word) != c->aliases.end()) return c.get();
  }
  return nullptr;
}

Result<Flag*> Command::Lookup(std::string_view name) const {
  if (Flag* f = findLong(*this, name)) return f;
  return Errf("flag accessed but not defined: {}", name);
}

// The kind must match exactly. StringArray and StringSlice share arrayValue, yet GetStringArray
// fails on a slice option.
Result<Flag*> Command::lookupKind(std::string_view name, FlagKind kind) const {
  auto f = Lookup(name);
  if (!f) return f;
  if ((*f)->kind != kind) {
    return Errf("trying to get {} value of flag of type {}", kindName(kind), kindName((*f)->kind));
  }
  return f;
}

Result<bool> Command::GetBool(std::string_view name) const {
  return lookupKind(name, FlagKind::Bool).map([](Flag* f) { return f->storage->boolValue; });
}

Result<std::string> Command::GetString(std::string_view name) const {
  return lookupKind(name, FlagKind::String).map([](Flag* f) { return f->storage->stringValue; });
}

Result<std::vector<std::string>> Command::GetStringArray(std::string_view name) const {
  return lookupKind(name, FlagKind::StringArray).map([](Flag* f) {
    return f->storage->arrayValue;
  });
}

Result<std::vector<std::string>> Command::GetStringSlice(std::string_view name) const {
  return lookupKind(name, FlagKind::StringSlice).map([](Flag* f) {
    return f->storage->arrayValue;
  });
}

Result<std::int64_t> Command::GetInt(std::string_view name) const {
  return lookupKind(name, FlagKind::Int).map([](Flag* f) { return f->storage->intValue; });
}

Result<std::int64_t> Command::GetCount(std::string_view name) const {
  return lookupKind(name, FlagKind::Count).map([](Flag* f) { return f->storage->intValue; });
}

Result<cli::FlagValue*> Command::GetValue(std::string_view name) const {
  return lookupKind(name, FlagKind::Value).map([](Flag* f) { return f->storage->value.get(); });
}

bool Command::Changed(std::string_view name) const {
  // Only the nearest visible option with that name is checked.
  const Flag* f = findLong(*this, name);
  return f != nullptr && f->changed;
}

std::string Command::UsageText() const {
  std::string out = "Usage:\n";
  bool hasSubcommands = !children_.empty();
  // The use line appears when the command has a handler or no subcommands. A command with
  // subcommands also gets a "[command]" line.
  if (run || !hasSubcommands) out += "  " + UseLine() + "\n";
  if (hasSubcommands) out += "  " + CommandPath() + " [command]\n";
  if (!aliases.empty()) {
    out += "\nAliases:\n  " + Name();
    for (const auto& a : aliases) out += ", " + a;
    out += "\n";
  }
  if (hasSubcommands) {
    std::vector<const Command*> sorted;
    size_t width = 0;
    for (const auto& c : children_) {
      sorted.push_back(c.get());
      width = std::max(width, c->Name().size());
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    out += "\nAvailable Commands:\n";
    for (const Command* c : sorted) out += "  " + pad(c->Name(), width) + " " + c->shortText + "\n";
  }

  auto visible = [](const FlagSet& set, std::vector<const Flag*>& into) {
    for (const auto& f : set.All()) {
      if (!f->hidden) into.push_back(f.get());
    }
  };
  std::vector<const Flag*> local;
  visible(flags_, local);
  visible(persistent_, local);
  // help is not a registered option, so a local Flag is built for listing only. It lives until
  // flagUsages returns. It gets -h only when no visible option already uses h.
  Flag help;
  help.name = "help";
  help.shorthand = (findShort(*this, 'h') == nullptr) ? "h" : "";
  help.usage = "help for " + Name();
  local.push_back(&help);
  auto byName = [](const Flag* a, const Flag* b) { return a->name < b->name; };
  std::sort(local.begin(), local.end(), byName);
  out += "\nFlags:\n" + flagUsages(local);

  std::vector<const Flag*> inherited;
  // Lists the ancestors' visible persistent options whose names this command does not define
  // itself.
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    for (const auto& f : p->persistent_.All()) {
      if (f->hidden) continue;
      bool shadowed = flags_.Find(f->name) != nullptr || persistent_.Find(f->name) != nullptr;
      if (!shadowed) inherited.push_back(f.get());
    }
  }
  if (!inherited.empty()) {
    std::sort(inherited.begin(), inherited.end(), byName);
    out += "\nGlobal Flags:\n" + flagUsages(inherited);
  }
  if (hasSubcommands) {
    out +=
        "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

std::string Command::HelpText() const {
  // longText is preferred; shortText is used when longText is empty.
  std::string desc = longText.empty() ? shortText : longText;
  std::string out;
  if (!desc.empty()) out = desc + "\n\n";
  return out + UsageText();
}

// Works in two passes. The first descends while the first positional word names a child, and
// removes that word. The second parses every remaining word against the deepest command, so
// options written before a command word are applied to that command. fail records the deepest
// command reached, so errors print its usage.
Invocation Parse(Command& root, const std::vector<std::string>& argv) {
  Invocation inv;
  Command* cur = &root;
  std::vector<std::string> rest = argv;
  auto fail = [&](std::string message) {
    inv.command = cur;
    inv.error = Error(std::move(message));
    return inv;
  };
  for (;;) {
    auto idx = firstPositional(*cur, rest);
    if (!idx) return fail(idx.error().message());
    if (!*idx) break;
    Command* child = cur->FindChild(rest[**idx]);
    // A positional word that names no child stops the descent and stays an argument.
    if (child == nullptr) break;
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(**idx));
    cur = child;
  }
  inv.command = cur;

  bool onlyPositional = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& tok = rest[i];
    // After "--" every word is an argument, even one that starts with '-'.
    if (onlyPositional || !isFlagToken(tok)) {
      inv.args.push_back(tok);
      continue;
    }
    if (tok == "--") {
      onlyPositional = true;
      continue;
    }
    if (tok.starts_with("--")) {
      std::string body = tok.substr(2);
      auto eq = body.find('=');
      std::string name = body.substr(0, eq);
      Flag* f = findLong(*cur, name);
      if (f == nullptr) {
        // help is recognized only when no visible option is named help. --help=false leaves an
        // earlier request in place, because the results are ORed.
        if (name == "help") {
          auto wanted =
              eq == std::string::npos ? Result<bool>(true) : parseBool(body.substr(eq + 1));
          if (!wanted) return fail(helpValueError(body.substr(eq + 1), wanted.error()));
          inv.helpRequested = inv.helpRequested || *wanted;
          continue;
        }
        return fail("unknown flag: --" + name);
      }
      Result<void> set;
      if (eq != std::string::npos) {
        set = setFlag(*f, body.substr(eq + 1));
      } else if (!f->TakesValue()) {
        setNoValue(*f);
      } else if (i + 1 < rest.size()) {
        set = setFlag(*f, rest[++i]);
      } else {
        return fail("flag needs an argument: --" + name);
      }
      if (!set) return fail(set.error().message());
      continue;
    }
    for (size_t j = 1; j < tok.size(); ++j) {
      char c = tok[j];
      Flag* f = findShort(*cur, c);
      if (f == nullptr) {
        // -vh sets v and requests help. With -h=false, the rest after '=' is read as a bool and
        // the cluster ends.
        if (c == 'h') {
          if (j + 1 < tok.size() && tok[j + 1] == '=') {
            auto wanted = parseBool(std::string_view(tok).substr(j + 2));
            if (!wanted) return fail(helpValueError(tok.substr(j + 2), wanted.error()));
            inv.helpRequested = inv.helpRequested || *wanted;
            break;
          }
          inv.helpRequested = true;
          continue;
        }
        return fail(fmt::format("unknown shorthand flag: '{}' in {}", charAt(tok, j), tok));
      }
      Result<void> set;
      // In -s=VALUE the rest after '=' is the value and ends the cluster.
      if (j + 1 < tok.size() && tok[j + 1] == '=') {
        set = setFlag(*f, std::string_view(tok).substr(j + 2));
        if (!set) return fail(set.error().message());
        break;
      }
      if (!f->TakesValue()) {
        setNoValue(*f);
        continue;
      }
      // In -sVALUE the remaining characters are the value; a trailing -s takes the next word.
      if (j + 1 < tok.size()) {
        set = setFlag(*f, std::string_view(tok).substr(j + 1));
      } else if (i + 1 < rest.size()) {
        set = setFlag(*f, rest[++i]);
      } else {
        return fail(fmt::format("flag needs an argument: '{}' in {}", c, tok));
      }
      if (!set) return fail(set.error().message());
      break;
    }
  }
  // Required options are checked only in the chosen command's local set. The check is skipped when
  // help is requested, so help still works without them.
  if (!inv.helpRequested) {
    std::vector<std::string> missing;
    for (const auto& f : cur->Flags().All()) {
      if (f->required && !f->changed) missing.push_back(fmt::format("\"{}\"", f->name));
    }
    if (!missing.empty()) {
      return fail(fmt::format("required flag(s) {} not set", fmt::join(missing, ", ")));
    }
  }
  return inv;
}

namespace {

Result<void> validateArgs(const Command& c, const std::vector<std::string>& args) {
  // A leftover word on a command with subcommands is an unknown command when that command has no
  // handler or is the root. A non-root parent with a handler passes the word on to its ArgsRule.
  if (!c.Commands().empty() && (!c.run || c.Parent() == nullptr) && !args.empty()) {
    return Errf("unknown command \"{}\" for \"{}\"", args[0], c.CommandPath());
  }
  switch (c.args) {
    case ArgsRule::Free:
      return {};
    case ArgsRule::None:
      return util::NoArgs(c, args);
    case ArgsRule::AtLeastOne:
      if (!args.empty()) return {};
      return Errf("requires at least {} arg(s), only received {}", 1, args.size());
  }
  return {};
}

int reportError(const Command& c, const Error& error) {
  // An error that carries an exit code returns it without printing anything. Otherwise the message
  // and usage go to the error stream unless silenced, and the status is 1.
  if (error.exitCode()) return *error.exitCode();
  if (!c.silenceErrors) c.PrintErr("Error: " + error.message() + "\n");
  if (!c.silenceUsage) c.PrintErr(c.UsageText() + "\n");
  return 1;
}

}  // namespace

int ExecuteCommand(Command& root, const std::vector<std::string>& argv) {
  Invocation inv = Parse(root, argv);
  Command& c = *inv.command;
  if (inv.error) return reportError(c, *inv.error);
  // Help requested with -h or --help returns before argument validation and before the hook. This
  // lets help work even with bad arguments.
  if (inv.helpRequested) {
    c.PrintOut(c.HelpText());
    return 0;
  }
  if (auto valid = validateArgs(c, inv.args); !valid) return reportError(c, valid.error());
  // Only the root's hook runs, and it receives the chosen command. A command without a handler
  // prints its help after the hook and exits 0.
  if (root.persistentPreRun) root.persistentPreRun(c);
  if (!c.run) {
    c.PrintOut(c.HelpText());
    return 0;
  }
  if (auto result = c.run(c, inv.args); !result) return reportError(c, result.error());
  return 0;
}

}  // namespace vyn::cmd
