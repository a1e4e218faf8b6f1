/*
 * Generates a roff manual page for every command, plus bash, zsh and fish completion scripts, all
 * by walking one command tree. walk visits each command before its children, and the flag helpers
 * decide which options and fixed values a command shows. roff and paragraph make help text fit for
 * roff or for a single line, and page assembles one manual page. The bash and zsh scripts share
 * the case functions built by caseData, while the fish script builds its own switch functions.
 */
#include "docgen/docgen.h"

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace vyn::docgen {
namespace {

using cmd::Command;
using cmd::Flag;

// Depth-first and pre-order: a command is visited before any of its children, so ManPages and the
// completion data list parents first.
void walk(const Command& c, const std::function<void(const Command&)>& visit) {
  visit(c);
  for (const auto& child : c.Commands()) walk(*child, visit);
}

// The options a user can give to c: its own, then those inherited from its ancestors. Hidden
// options stay undocumented and are not offered.
std::vector<const Flag*> ownFlags(const Command& c) {
  // Only c's regular and persistent options are collected here, each left out when hidden; options
  // of ancestors are added by inheritedFlags.
  std::vector<const Flag*> out;
  for (const auto& f : c.Flags().All()) {
    if (!f->hidden) out.push_back(f.get());
  }
  for (const auto& f : c.PersistentFlags().All()) {
    if (!f->hidden) out.push_back(f.get());
  }
  return out;
}

std::vector<const Flag*> inheritedFlags(const Command& c) {
  std::vector<const Flag*> out;
  // seen starts with every name c defines itself, hidden ones included, so an ancestor's option of
  // the same name is shadowed and not listed again.
  std::set<std::string> seen;
  for (const auto& f : c.Flags().All()) seen.insert(f->name);
  for (const auto& f : c.PersistentFlags().All()) seen.insert(f->name);
  // Walks from the parent up to the root, so when two ancestors define the same persistent option,
  // the nearer one is listed.
  for (const Command* p = c.Parent(); p != nullptr; p = p->Parent()) {
    for (const auto& f : p->PersistentFlags().All()) {
      if (!f->hidden && seen.insert(f->name).second) out.push_back(f.get());
    }
  }
  return out;
}

std::vector<const Flag*> allFlags(const Command& c) {
  auto out = ownFlags(c);
  auto inherited = inheritedFlags(c);
  out.insert(out.end(), inherited.begin(), inherited.end());
  return out;
}

std::vector<std::string> choices(const Flag& f) {
  // Only options that take a value and have a value object offer fixed choices; any other option
  // gets an empty list.
  if (f.kind == cmd::FlagKind::Value && f.storage && f.storage->value) {
    return f.storage->value->Choices();
  }
  return {};
}

std::string join(const std::vector<std::string>& words, const char* sep = " ") {
  return fmt::format("{}", fmt::join(words, sep));
}

// --- roff -----------------------------------------------------------------------------------

std::string roff(std::string_view text) {
  // Escapes text for roff: tabs become spaces, backslashes become \e and hyphens become \-. A line
  // starting with a dot or apostrophe gets \& before it so roff does not read it as a request; for
  // example, .x-y becomes \&.x\-y.
  std::string out;
  bool lineStart = true;
  for (char ch : text) {
    if (ch == '\t') ch = ' ';
    if (lineStart && (ch == '.' || ch == '\'')) out += "\\&";
    if (ch == '\\') {
      out += "\\e";
    } else if (ch == '-') {
      out += "\\-";
    } else {
      out += ch;
    }
    lineStart = ch == '\n';
  }
  return out;
}

// Descriptions written for one-line help may carry line breaks and tabs: one paragraph here.
std::string paragraph(std::string_view text) {
  // Collapses each run of spaces, tabs and newlines into one space and drops such runs at the
  // start and end, so "a\n\tb " becomes "a b".
  std::string out;
  bool space = false;
  for (char ch : text) {
    if (ch == '\n' || ch == '\t' || ch == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += ch;
  }
  return out;
}

std::string flagLine(const Flag& f) {
  // For an option o/output that takes a value, this gives bold -o, bold --output, then its type
  // name in italics.
  std::string line;
  if (!f.shorthand.empty()) line += "\\fB\\-" + roff(f.shorthand) + "\\fR, ";
  line += "\\fB\\-\\-" + roff(f.name) + "\\fR";
  if (f.TakesValue()) line += " \\fI" + roff(f.TypeName()) + "\\fR";
  return line;
}

void flagSection(std::ostringstream& out, const char* title,
                 const std::vector<const Flag*>& flags) {
  if (flags.empty()) return;
  out << ".SH " << title << "\n";
  for (const Flag* f : flags) {
    out << ".TP\n" << flagLine(*f) << "\n";
    std::string text = paragraph(f->usage);
    if (auto words = choices(*f); !words.empty()) {
      // Usage comes first, then the fixed choices, then the default. Usage "Output format",
      // choices json and table and default table give "Output format One of: json, table. (default
      // table)".
      text += (text.empty() ? "" : " ") + std::string("One of: ") + join(words, ", ") + ".";
    }
    if (!f->defaultText.empty()) text += " (default " + f->defaultText + ")";
    // An empty body is written as \& so the .TP entry still has a line after its tag.
    out << (text.empty() ? std::string("\\&") : roff(text)) << "\n";
  }
}

std::string page(const Command& c, const std::string& version) {
  std::ostringstream out;
  std::string name = PageName(c);
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  // The title line holds the upper-cased page name, section 1, an empty date field and "vyn" plus
  // the version as the source field.
  out << ".TH " << roff(upper) << " 1 \"\" \"vyn " << roff(version) << "\" \"vyn Manual\"\n";
  out << ".SH NAME\n" << roff(name) << " \\- " << roff(paragraph(c.shortText)) << "\n";
  out << ".SH SYNOPSIS\n.B " << roff(c.CommandPath()) << "\n";
  std::string use = c.UseLine();
  // After the bold command path, the synopsis repeats whatever follows the first space of use. A
  // use with no space adds nothing before [OPTIONS].
  if (auto sp = c.use.find(' '); sp != std::string::npos) out << roff(c.use.substr(sp + 1)) << " ";
  out << "[\\fIOPTIONS\\fR]\n";
  (void)use;
  out << ".SH DESCRIPTION\n"
      << roff(paragraph(c.longText.empty() ? c.shortText : c.longText)) << "\n";
  if (!c.aliases.empty()) out << ".PP\nAliases: " << roff(join(c.aliases, ", ")) << ".\n";
  if (!c.Commands().empty()) {
    out << ".SH COMMANDS\n";
    std::vector<const Command*> children;
    for (const auto& child : c.Commands()) children.push_back(child.get());
    // Subcommands are sorted by name, and each is listed with its one-line text and a reference to
    // its own page.
    std::sort(children.begin(), children.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    for (const Command* child : children) {
      out << ".TP\n\\fB" << roff(child->CommandPath()) << "\\fR\n"
          << roff(paragraph(child->shortText)) << " See \\fB" << roff(PageName(*child))
          << "\\fR(1).\n";
    }
  }
  flagSection(out, "OPTIONS", ownFlags(c));
  flagSection(out, "GLOBAL OPTIONS", inheritedFlags(c));
  out << ".SH SEE ALSO\n";
  std::vector<std::string> see;
  // The parent's page is always referenced, and the root page too when the command is two or more
  // levels down. The root itself has neither, so it points to vyn-run(1).
  if (c.Parent() != nullptr) see.emplace_back("\\fB" + roff(PageName(*c.Parent())) + "\\fR(1)");
  if (c.Parent() != nullptr && c.Parent()->Parent() != nullptr) see.emplace_back("\\fBvyn\\fR(1)");
  if (see.empty()) see.emplace_back("\\fBvyn\\-run\\fR(1)");
  out << join(see, ", ") << "\n";
  return out.str();
}

// --- completion data, shared by bash and zsh (plain POSIX-style case statements) -------------

std::string path(const Command& c) { return c.CommandPath(); }

std::string shellWords(const std::vector<std::string>& words) { return join(words); }

// Fills five case functions in one walk. For root vyn with a child run aliased r, _vyn_children
// lists run and r, and _vyn_child gets 'vyn run'|'vyn r') echo 'vyn run' ;; so an alias leads to
// the same path as the name.
std::string caseData(const Command& root) {
  std::ostringstream children, child, opts, valueOpts, chooseFrom;
  walk(root, [&](const Command& c) {
    std::vector<std::string> names;
    for (const auto& k : c.Commands()) {
      names.push_back(k->Name());
      for (const auto& a : k->aliases) names.push_back(a);
      child << "    '" << path(c) << " " << k->Name() << "'";
      for (const auto& a : k->aliases) child << "|'" << path(c) << " " << a << "'";
      child << ") echo '" << path(*k) << "' ;;\n";
    }
    if (!names.empty())
      children << "    '" << path(c) << "') echo '" << shellWords(names) << "' ;;\n";
    std::vector<std::string> o, v;
    for (const Flag* f : allFlags(c)) {
      o.push_back("--" + f->name);
      if (!f->shorthand.empty()) o.push_back("-" + f->shorthand);
      if (f->TakesValue()) {
        v.push_back("--" + f->name);
        if (!f->shorthand.empty()) v.push_back("-" + f->shorthand);
        if (auto words = choices(*f); !words.empty()) {
          chooseFrom << "    '" << path(c) << " --" << f->name << "'";
          if (!f->shorthand.empty()) chooseFrom << "|'" << path(c) << " -" << f->shorthand << "'";
          chooseFrom << ") echo '" << shellWords(words) << "' ;;\n";
        }
      }
    }
    // An options entry is written for every command, even one with no options, unlike the children
    // and value-option entries.
    opts << "    '" << path(c) << "') echo '" << shellWords(o) << "' ;;\n";
    if (!v.empty()) valueOpts << "    '" << path(c) << "') echo '" << shellWords(v) << "' ;;\n";
  });
  std::ostringstream out;
  out << "# The command tree: subcommands, options, options that take a value, fixed values.\n";
  out << "_vyn_children() {\n  case \"$1\" in\n" << children.str() << "  esac\n}\n";
  out << "_vyn_child() {\n  case \"$1 $2\" in\n" << child.str() << "  esac\n}\n";
  out << "_vyn_options() {\n  case \"$1\" in\n" << opts.str() << "  esac\n}\n";
  out << "_vyn_value_options() {\n  case \"$1\" in\n" << valueOpts.str() << "  esac\n}\n";
  out << "_vyn_choices() {\n  case \"$1 $2\" in\n" << chooseFrom.str() << "  esac\n}\n";
  return out.str();
}

}  // namespace

std::string PageName(const Command& c) {
  // Spaces in the command path become hyphens, so vyn sl query gives vyn-sl-query.
  std::string name = c.CommandPath();
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

std::map<std::string, std::string> ManPages(const Command& root, const std::string& version) {
  std::map<std::string, std::string> pages;
  // Keys are page names with .1 added; the map keeps them sorted by name.
  walk(root, [&](const Command& c) { pages[PageName(c) + ".1"] = page(c, version); });
  return pages;
}

std::string BashCompletion(const Command& root) {
  std::ostringstream out;
  // The generated case functions come first, then the fixed script that uses them. That script
  // finds the command path by skipping options, and the word after an option that takes a value,
  // before choosing what to complete.
  out << "# bash completion for vyn (generated from the command tree)\n" << caseData(root);
  out << R"SH(
# The command path the words before the cursor select, skipping options and their values.
_vyn_path() {
  local path=vyn i w next
  for ((i = 1; i < COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    case $w in
      --*=*) continue ;;
      -*)
        if [[ " $(_vyn_value_options "$path") " == *" $w "* ]]; then ((i++)); fi
        continue ;;
    esac
    next=$(_vyn_child "$path" "$w")
    [[ -n $next ]] && path=$next
  done
  printf '%s' "$path"
}

_vyn() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} path words
  path=$(_vyn_path)
  COMPREPLY=()
  if [[ $cur == --*=* ]]; then
    words=$(_vyn_choices "$path" "${cur%%=*}")
    if [[ -n $words ]]; then
      COMPREPLY=($(compgen -P "${cur%%=*}=" -W "$words" -- "${cur#*=}"))
    else
      COMPREPLY=($(compgen -P "${cur%%=*}=" -f -- "${cur#*=}"))
    fi
    return
  fi
  if ((COMP_CWORD > 1)) && [[ $prev == -* && " $(_vyn_value_options "$path") " == *" $prev "* ]]; then
    words=$(_vyn_choices "$path" "$prev")
    if [[ -n $words ]]; then
      COMPREPLY=($(compgen -W "$words" -- "$cur"))
    else
      COMPREPLY=($(compgen -f -- "$cur"))
    fi
    return
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_vyn_options "$path")" -- "$cur"))
    return
  fi
  words=$(_vyn_children "$path")
  if [[ -n $words ]]; then
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -o filenames -F _vyn vyn
)SH";
  return out.str();
}

std::string ZshCompletion(const Command& root) {
  std::ostringstream out;
  // The #compdef line must come first for zsh to take the file as vyn's completion. The script's
  // loop starts at 2 because words[1] is the command itself.
  out << "#compdef vyn\n# zsh completion for vyn (generated from the command tree)\n"
      << caseData(root);
  out << R"SH(
_vyn() {
  local path=vyn i w next cur prev choices
  for ((i = 2; i < CURRENT; i++)); do
    w=${words[i]}
    case $w in
      --*=*) continue ;;
      -*)
        if [[ " $(_vyn_value_options $path) " == *" $w "* ]]; then ((i++)); fi
        continue ;;
    esac
    next=$(_vyn_child $path $w)
    [[ -n $next ]] && path=$next
  done
  cur=${words[CURRENT]}
  prev=${words[CURRENT-1]}
  if (( CURRENT > 2 )) && [[ $prev == -* && " $(_vyn_value_options $path) " == *" $prev "* ]]; then
    choices=$(_vyn_choices $path $prev)
    if [[ -n $choices ]]; then compadd -- ${=choices}; else _files; fi
    return
  fi
  if [[ $cur == -* ]]; then
    compadd -- ${=$(_vyn_options $path)}
    return
  fi
  choices=$(_vyn_children $path)
  if [[ -n $choices ]]; then compadd -- ${=choices}; else _files; fi
}
_vyn "$@"
)SH";
  return out.str();
}

std::string FishCompletion(const Command& root) {
  // Fish does not use caseData. The first walk builds child and valueOpts as fish switch
  // functions, and the second emits one complete line per subcommand, alias and option, each
  // limited by __vyn_at to the command path typed so far.
  std::ostringstream out, child, valueOpts;
  out << "# fish completion for vyn (generated from the command tree)\n";
  walk(root, [&](const Command& c) {
    for (const auto& k : c.Commands()) {
      child << "        case '" << path(c) << " " << k->Name() << "'";
      for (const auto& a : k->aliases) child << " '" << path(c) << " " << a << "'";
      child << "\n            echo '" << path(*k) << "'\n";
    }
    std::vector<std::string> v;
    for (const Flag* f : allFlags(c)) {
      if (!f->TakesValue()) continue;
      v.push_back("--" + f->name);
      if (!f->shorthand.empty()) v.push_back("-" + f->shorthand);
    }
    if (!v.empty())
      valueOpts << "        case '" << path(c) << "'\n            echo " << join(v) << "\n";
  });
  out << "function __vyn_child\n    switch \"$argv[1] $argv[2]\"\n"
      << child.str() << "    end\nend\n";
  out << "function __vyn_value_options\n    switch \"$argv[1]\"\n"
      << valueOpts.str() << "    end\nend\n";
  out << R"SH(function __vyn_path
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l path vyn
    set -l skip 0
    for t in $tokens
        if test $skip = 1
            set skip 0
            continue
        end
        if string match -q -- '-*' $t
            if contains -- $t (string split ' ' -- (__vyn_value_options $path))
                set skip 1
            end
            continue
        end
        set -l next (__vyn_child $path $t)
        if test -n "$next"
            set path $next
        end
    end
    echo $path
end
function __vyn_at
    test (__vyn_path) = "$argv[1]"
end
)SH";
  // Makes text one fish single-quoted word: whitespace is collapsed by paragraph, then each quote
  // and backslash gets a backslash before it, so it's becomes 'it\'s'.
  auto quote = [](const std::string& s) {
    std::string o = "'";
    for (char ch : paragraph(s)) {
      if (ch == '\'' || ch == '\\') o += '\\';
      o += ch;
    }
    return o + "'";
  };
  walk(root, [&](const Command& c) {
    const std::string at = "-n '__vyn_at \"" + path(c) + "\"'";
    for (const auto& k : c.Commands()) {
      out << "complete -c vyn -f " << at << " -a " << k->Name() << " -d " << quote(k->shortText)
          << "\n";
      for (const auto& a : k->aliases) {
        out << "complete -c vyn -f " << at << " -a " << a << " -d " << quote(k->shortText) << "\n";
      }
    }
    for (const Flag* f : allFlags(c)) {
      out << "complete -c vyn " << at << " -l " << f->name;
      if (!f->shorthand.empty()) out << " -s " << f->shorthand;
      if (f->TakesValue()) {
        auto words = choices(*f);
        // With fixed choices, -x requires an argument and offers only those words; otherwise -r
        // requires an argument and lets fish offer files.
        out << (words.empty() ? " -r" : " -x -a " + quote(join(words)));
      }
      if (!f->usage.empty()) out << " -d " << quote(f->usage);
      out << "\n";
    }
  });
  return out.str();
}

}  // namespace vyn::docgen
