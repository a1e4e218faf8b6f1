/*
 * Defines the lint, fix and format commands, which hand the linter's command line to the
 * invocation service as a Sqlfluff request. One Which value decides which options declareOptions
 * adds, which ones readOptions reads back and which ones lintRun writes out, so these three must
 * agree on each option's name and on the Which cases. The handler opens a session, turns the
 * options and paths into a ProjectRun, runs it through cmd::RunProject and returns the
 * invocation's exit code as an ExitCodeErr.
 */
#include "cmd/sqlfluff/sqlfluff.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/flag_types.h"
#include "cmd/session.h"
#include "cmd/util/display.h"
#include "terminal/dlog/dlog.h"

namespace vyn::sqlfluff {
namespace {

// Lint alone has --format; Fix and Format have --fixed-suffix; Fix alone adds
// --FIX-EVEN-UNPARSABLE and --show-lint-violations.
enum class Which { Lint, Fix, Format };

const char* const kPathParagraph =
    "PATH is the path to a sql file or directory to lint. This can be either a file "
    "('path/to/file.sql'), a path ('directory/of/sql/files'), a single ('-') character to indicate "
    "reading from *stdin* or a dot/blank ('.'/' ') which will be interpreted like passing the "
    "current working directory as a path argument.";

// Joins the words with `", "` between them; the caller's surrounding quotes complete the list, so
// words a and b end up as "a", "b".
std::string quotedValues(const std::vector<std::string>& words) {
  return fmt::format("{}", fmt::join(words, "\", \""));
}

void declareOptions(cmd::Command& c, Which which) {
  cmd::FlagSet& f = c.Flags();
  f.Count("verbose", "v",
          "Verbosity, how detailed should the output be. This is stackable, so -vv is more "
          "verbose than -v. For the most verbose option try -vvvv or -vvvvv.");
  f.String("ignore", "i", "",
           "Ignore particular families of errors so that they don’t cause a failed run. For "
           "example –-ignore parsing would mean that any parsing errors are ignored and don’t "
           "influence the success or fail of a run. –-ignore behaves somewhat like noqa "
           "comments, except it applies globally. Multiple options are possible if comma "
           "separated: e.g. –ignore parsing,templating.");
  f.String("encoding", "", "",
           "Specify encoding to use when reading and writing files. Defaults to autodetect.");
  f.Bool("ignore-local-config", "", false,
         "Ignore config files in default search path locations. This option allows the user to "
         "lint with the default config or can be used in conjunction with –config to only "
         "reference the custom config file.");
  f.String("exclude-rules", "e", "",
           "Exclude specific rules. For example specifying -–exclude-rules LT01 will remove rule "
           "LT01 (Unnecessary trailing whitespace) from the set of considered rules. This could "
           "either be the allowlist, or the general set if there is no specific allowlist. "
           "Multiple rules can be specified with commas e.g. –-exclude-rules LT01,LT02 will "
           "exclude violations of rule LT01 and rule LT02.");
  f.String("rules", "", "",
           "Narrow the search to only specific rules. For example specifying –-rules LT01 will "
           "only search for rule LT01 (Unnecessary trailing whitespace). Multiple rules can be "
           "specified with commas e.g. –-rules LT01,LT02 will specify only looking for "
           "violations of rule LT01 and rule LT02.");
  // Typed value options: templater starts from a default-constructed SqlfluffTemplater and, for
  // lint, format starts from "human"; the help lists each type's Accepted values.
  f.Value("templater", "t", std::make_shared<cli::SqlfluffTemplater>(),
          fmt::format("The templater to use, one of \"{}\".",
                      quotedValues(cli::SqlfluffTemplater::Accepted())));
  f.String("dialect", "d", "", "The dialect of SQL to lint.");
  if (which == Which::Lint) {
    f.Value("format", "f", std::make_shared<cli::SqlfluffOutputFormat>("human"),
            fmt::format("What format to return the lint result in, one of \"{}\".",
                        quotedValues(cli::SqlfluffOutputFormat::Accepted())));
  } else {
    f.String("fixed-suffix", "", "", "An optional suffix to add to fixed files.");
  }
  if (which == Which::Fix) {
    f.Bool("FIX-EVEN-UNPARSABLE", "", false,
           "Enables fixing of files that have templating or parse errors. Note that the "
           "similar-sounding '--ignore' or 'noqa' features merely prevent errors from being "
           "*displayed*. For safety reasons, the 'fix'command will not make any fixes in files "
           "that have templating or parse errors unless '--FIX-EVEN-UNPARSABLE' is enabled on "
           "the command lineor in the .sqlfluff config file.");
    f.Bool("show-lint-violations", "", false, "Show lint violations.");
  }
}

// Everything a linter command reads from its command line.
struct Options {
  std::int64_t verbose = 0;
  bool ignoreLocalConfig = false;
  bool fixEvenUnparsable = false;
  bool showLintViolations = false;
  std::string ignore, encoding, excludeRules, rules, dialect, fixedSuffix;
  std::string format;  // lint only
  std::string templater;
  bool noColor = false;
  std::vector<std::string> paths;
};

// Reads exactly the options declareOptions added for this Which; asking for one it did not add,
// such as fixed-suffix for lint, would be a look-up error returned by r.Finish.
Result<Options> readOptions(const cmd::Command& c, Which which,
                            const std::vector<std::string>& paths) {
  cmd::OptionReader r(c);
  Options o;
  o.verbose = r.Count("verbose");
  o.ignoreLocalConfig = r.Bool("ignore-local-config");
  if (which == Which::Fix) {
    o.fixEvenUnparsable = r.Bool("FIX-EVEN-UNPARSABLE");
    o.showLintViolations = r.Bool("show-lint-violations");
  }
  o.ignore = r.String("ignore");
  o.encoding = r.String("encoding");
  o.excludeRules = r.String("exclude-rules");
  o.rules = r.String("rules");
  o.dialect = r.String("dialect");
  if (which != Which::Lint) o.fixedSuffix = r.String("fixed-suffix");
  if (which == Which::Lint) o.format = r.Value("format");
  o.templater = r.Value("templater");
  o.noColor = r.Bool("no-color");
  o.paths = paths;
  return r.Finish(std::move(o));
}

// The linter's command line: the command name, the options in the order the linter documents
// them, then the paths.
cmd::ProjectRun lintRun(const std::string& name, Which which, const Options& o,
                        bool configColorsDisabled) {
  std::vector<std::string> list = {name};
  // A verbose count of 3 becomes the single argument "-vvv"; a count of zero adds nothing.
  if (o.verbose > 0) list.push_back("-" + std::string(static_cast<size_t>(o.verbose), 'v'));
  // sw adds a bare switch only when it is on; text adds an option and its value only when the
  // value is non-empty, so an empty string means "not given".
  auto sw = [&list](bool on, const char* option) {
    if (on) list.emplace_back(option);
  };
  auto text = [&list](const std::string& value, const char* option) {
    if (value.empty()) return;
    list.emplace_back(option);
    list.push_back(value);
  };
  sw(o.ignoreLocalConfig, "--ignore-local-config");
  if (which == Which::Fix) {
    sw(o.fixEvenUnparsable, "--FIX-EVEN-UNPARSABLE");
    sw(o.showLintViolations, "--show-lint-violations");
  }
  text(o.ignore, "--ignore");
  text(o.encoding, "--encoding");
  text(o.excludeRules, "--exclude-rules");
  text(o.rules, "--rules");
  text(o.dialect, "--dialect");
  if (which != Which::Lint) text(o.fixedSuffix, "--fixed-suffix");
  // Lint always passes --format, even if its value is empty, because the option has a default of
  // "human".
  if (which == Which::Lint) {
    list.emplace_back("--format");
    list.push_back(o.format);
  }
  text(o.templater, "--templater");
  // Either the no-color option or the configuration's ColorsDisabled turns colour off in the
  // linter's output.
  if (o.noColor || configColorsDisabled) list.emplace_back("--nocolor");
  // Paths go last, after every option. For example, lint with -v, --dialect ansi and path models
  // gives "lint", "-v", "--dialect", "ansi", "--format", the format value, an optional templater
  // pair, then "models".
  list.insert(list.end(), o.paths.begin(), o.paths.end());
  // Not detached, artifacts downloaded, and sent with the Sqlfluff request type.
  return {std::move(list), false, true, cli::RequestType::Sqlfluff};
}

// The session is opened before options are read, so configuration and state failures are reported
// first; an option failure is then fatal with its message.
cmd::Handler handler(dep::Builder& builder, Which which) {
  return [&builder, which](cmd::Command& c, const std::vector<std::string>& paths) -> Result<void> {
    cmd::Session session = cmd::OpenSession(builder);
    auto options = readOptions(c, which, paths);
    if (!options) dlog::Fatal(options.error().message());
    auto code =
        cmd::RunProject(session, lintRun(c.Name(), which, *options, session.config.ColorsDisabled));
    // A process status keeps only the low byte: 256 would read as success. Codes outside what a
    // status can carry become a plain failure.
    const int status = code >= 0 && code <= 255 ? static_cast<int>(code) : 1;
    // Every run, including status 0, ends in this unexpected ExitCodeErr value, so the status
    // travels through the error path to whatever turns it into the process exit status.
    return tl::unexpected(cmd::util::ExitCodeErr(status));
  };
}

// The long help is the short text, a blank line, longMiddle and then the PATH paragraph; format's
// longMiddle ends in a blank line so the paragraph stays separate, while lint and fix pass "" and
// the paragraph follows right after the short text.
std::unique_ptr<cmd::Command> make(Which which, cmd::Handler run, std::string use,
                                   const std::string& shortText, const std::string& longMiddle) {
  auto c = std::make_unique<cmd::Command>(std::move(use), shortText);
  c->longText = shortText + "\n\n" + longMiddle + kPathParagraph;
  c->args = cmd::ArgsRule::Free;
  // The exit-code result is never an error to print. A rejected option still says why (without
  // the usage text), so a typo does not end the command in silence.
  c->silenceUsage = true;
  declareOptions(*c, which);
  c->run = std::move(run);
  return c;
}

}  // namespace

// Public handler factories, one per Which value, used by the command constructors below.
cmd::Handler lintCommandHandler(dep::Builder& builder) { return handler(builder, Which::Lint); }
cmd::Handler fixCommandHandler(dep::Builder& builder) { return handler(builder, Which::Fix); }
cmd::Handler formatCommandHandler(dep::Builder& builder) { return handler(builder, Which::Format); }

std::unique_ptr<cmd::Command> Lint(dep::Builder& builder) {
  return make(Which::Lint, lintCommandHandler(builder), "lint [PATHS]...",
              "Lint SQL files via passing a list of files or using stdin.", "");
}

std::unique_ptr<cmd::Command> Fix(dep::Builder& builder) {
  return make(Which::Fix, fixCommandHandler(builder), "fix [PATHS]...", "Fix SQL files.", "");
}

// Format gets the same options as fix except the fix-only switches, plus extra long help about the
// fixed rule subset.
std::unique_ptr<cmd::Command> Format(dep::Builder& builder) {
  return make(Which::Format, formatCommandHandler(builder), "format [PATHS]...",
              "Autoformat SQL files.",
              "This effectively force applies `sqlfluff fix` with a known subset of fairly stable "
              "rules. Enabled rules are ignored, but rule exclusions (via CLI) or config are still "
              "respected.\n\n");
}

}  // namespace vyn::sqlfluff
