// The option tables of the remote project commands. Rows are in forwarding order; rows marked
// not forwarded (workflow switches, refused hidden options, second names of a shared value) can
// stand anywhere. Help lists options by name, so the order here is only the forwarding order.
#include "cmd/project_commands.h"

namespace vyn::cmd {

namespace {

// Help texts shared by several commands.
constexpr const char* kDetach = "Run vyn detached";
// Used only through vars(), so every table's --vars row shows this text, including seed's row that
// sends the value unchecked.
constexpr const char* kVars =
    "Supply variables to the project. This argument overrides variables defined in your "
    "vyn_project.yml file. This argument should be a YAML string, eg. '{my_variable: my_value}'";
// The fail-fast pair appears in run, build, test and retry, always with -x on the positive switch.
constexpr const char* kFailFast = "Stop execution upon a first failure";
constexpr const char* kNoFailFast = "Do not stop execution upon a first failure";
constexpr const char* kFullRefresh =
    "If specified, vyn will drop incremental models and fully-recalculate the incremental table "
    "from the model definition.";
constexpr const char* kNoDefer =
    "If set, do not defer to the state variable for resolving unselected nodes.";
// The Dot and plain variants differ only in a final period; each table picks one per row, so test
// and compile end every selection text with a period while run does so only on --model.
constexpr const char* kNodesDot = "Specify the nodes to include.";
constexpr const char* kNodes = "Specify the nodes to include";
constexpr const char* kExcludeModels = "Specify the models to exclude";
constexpr const char* kExcludeNodesDot = "Specify the nodes to exclude.";
constexpr const char* kSelector = "The selector name to use, as defined in selectors.yml";
constexpr const char* kThreads =
    "Specify number of threads to use while executing models. Overrides settings in profiles.yml.";
// Serves as help for both --favor-state and --no-favor-state wherever a table lists the pair; docs
// generate writes its own texts for the two instead.
constexpr const char* kFavorState =
    "If set, defer to the argument provided to the state flag for resolving unselected nodes, "
    "even if the node(s) exist as a database object in the current environment.";
// Default help of downloadArtifacts(); validate passes its own string.
constexpr const char* kDownload = "Download artifacts produced by the command";
constexpr const char* kEmpty = "If specified, limit input refs and sources to zero rows.";
// The event-time pair and --sample appear only in run and build.
constexpr const char* kEventTimeStart =
    "If specified, the start datetime vyn uses to filter microbatch model inputs (inclusive).";
constexpr const char* kEventTimeEnd =
    "If specified, the end datetime vyn uses to filter microbatch model inputs (exclusive).";
constexpr const char* kSample =
    "If specified, defines a sample time to generates filtered refs and sources";
constexpr const char* kStoreFailures = "Store test results (failing rows) in the database";
constexpr const char* kResourceTypes = "Restricts the types of resources that vyn will include";
constexpr const char* kExcludeResourceTypes =
    "Specify the types of resources that vyn will exclude";
// Read by the IndirectSelection rows of build, test, compile, show, list and validate.
constexpr const char* kIndirectSelection =
    "Choose which tests to select that are adjacent to selected resources. Eager is most "
    "inclusive, cautious is most exclusive, and buildable is in between. Empty includes no tests "
    "at all.";
// Help of --no-defer in test and compile only; docs generate writes its own text and every other
// table uses kNoDefer.
constexpr const char* kDisableDeferral = "Disable deferral.";
constexpr const char* kIntrospect =
    "Whether to scaffold introspective queries as part of compilation";
// kInline and kShowOutput appear only in compile and show; list's --output row has kind Output and
// its own text.
constexpr const char* kInline = "Pass SQL inline to vyn compile and show";
constexpr const char* kShowOutput = "Output format for vyn compile and vyn show";

// Row builders.
Opt sw(std::string name, std::string help, std::string shorthand = "") {
  // The aggregate takes shorthand before kind, while these builders take it last and default it to
  // empty, so a row has no short form unless one is passed, as with sw("full-refresh",
  // kFullRefresh, "f") for -f. Fields after help are omitted, so they take whatever Opt declares
  // for them.
  return {std::move(name), std::move(shorthand), OptKind::Switch, std::move(help)};
}
Opt textList(std::string name, std::string help, std::string shorthand = "") {
  return {std::move(name), std::move(shorthand), OptKind::TextList, std::move(help)};
}
// Plain text rows never get a short form.
Opt text(std::string name, std::string help) {
  return {std::move(name), "", OptKind::Text, std::move(help)};
}
// --vars: checked as YAML before it is sent, unless the command sends it unchecked.
Opt vars(Fwd fwd = Fwd::Yaml) { return {"vars", "", OptKind::Text, kVars, fwd}; }
// One builder for --threads keeps its Int kind and Fwd::Positive rule identical in each table that
// lists it; parse accepts the name through ignored() instead, and list, deps, run-operation and
// validate have no such row.
Opt threads() { return {"threads", "", OptKind::Int, kThreads, Fwd::Positive}; }
// For rows whose kind is neither Switch nor a plain text, such as IndirectSelection, ResourceType,
// ResourceTypeList, ShowOutput and Output; like text(), it gives no short form.
Opt typed(OptKind kind, std::string name, std::string help) {
  return {std::move(name), "", kind, std::move(help)};
}
// A second long name writing the value of `of`; the canonical name is the one forwarded.
Opt sharing(OptKind kind, std::string name, std::string of, std::string help) {
  // Fwd::No keeps the second name out of forwarding, and `of` names the row that takes the value.
  // In every table here that row, e.g. resource-type for resource-types, stands earlier in the
  // same table, so a value given under either name is sent once under the canonical name.
  return {std::move(name), "", kind, std::move(help), Fwd::No, false, 0, std::move(of)};
}
// A workflow switch with short form -d; Fwd::No keeps it out of what is forwarded, so its place in
// a table does not matter.
Opt detach() { return {"detach", "d", OptKind::Switch, kDetach, Fwd::No}; }
Opt downloadArtifacts(std::string help = kDownload) {
  // Also a workflow switch that is never forwarded; it sets the seventh field to 1, where the
  // builders above leave it at 0 and the --limit row in showSpec sets it to -1.
  return {"download-artifacts", "", OptKind::Switch, std::move(help), Fwd::No, false, 1};
}
// Accepted, never sent and left out of help.
Opt ignored(std::string name, OptKind kind) {
  // The true field keeps the row out of help while the option still parses; parse uses it so that
  // a --threads value is accepted and dropped.
  return {std::move(name), "", kind, "", Fwd::No, true};
}
// A row with no name and no help, distinguished only by its kind; the three constants below are
// built once and copied into each table that lists them.
Opt row(OptKind kind) { return {"", "", kind, ""}; }

// Only run-operation lists kPositionals, as its first row, so the macro name and further words
// lead what it forwards.
const Opt kPositionals = row(OptKind::Positionals);
// Every table lists kLogLevel and all but deps list kNoUseColors; in validate --show-sql sits
// between the two, so it is forwarded between them.
const Opt kNoUseColors = row(OptKind::NoUseColors);
const Opt kLogLevel = row(OptKind::LogLevel);

// The seven names refused by most tables. parse and run-operation leave out state and defer-state,
// retry leaves out defer-state and target-path, and deps keeps only profile, profiles-dir,
// project-dir and target; these four call RefusedOptions directly.
std::vector<Opt> standardRefused() {
  return RefusedOptions(
      {"profile", "profiles-dir", "project-dir", "state", "defer-state", "target", "target-path"});
}

// Takes the left vector by value and appends the right one, so each table reads as its rows plus
// its refused rows, and the refused rows always come last, where their position does not matter.
std::vector<Opt> operator+(std::vector<Opt> a, const std::vector<Opt>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each table becomes one shared immutable spec, so the handler and the command that the macro
// below builds from it share a single object.
std::shared_ptr<const ProjectCommandSpec> spec(ProjectCommandSpec s) {
  return std::make_shared<const ProjectCommandSpec>(std::move(s));
}

// The spec is a function-local static, built on the first call (thread-safe since C++11) and
// returned by reference afterwards; every table function below follows the same pattern. Run lists
// --vars first and its workflow switches and refused names last.
const std::shared_ptr<const ProjectCommandSpec>& runSpec() {
  static const auto s = spec({
      .use = "run",
      .shortText = "Compile SQL and execute against the current target database.",
      .options =
          std::vector<Opt>{
              vars(),
              sw("fail-fast", kFailFast, "x"),
              sw("no-fail-fast", kNoFailFast),
              sw("full-refresh", kFullRefresh, "f"),
              sw("no-defer", kNoDefer),
              sw("favor-state", kFavorState),
              sw("no-favor-state", kFavorState),
              sw("empty", kEmpty),
              textList("model", kNodesDot),
              textList("models", kNodes, "m"),
              textList("select", kNodes, "s"),
              textList("exclude", kExcludeModels),
              text("sample", kSample),
              threads(),
              text("selector", kSelector),
              text("event-time-start", kEventTimeStart),
              text("event-time-end", kEventTimeEnd),
              kNoUseColors,
              kLogLevel,
              detach(),
              downloadArtifacts(),
          } +
          standardRefused(),
  });
  return s;
}

// Build adds --store-failures, the indirect-selection row and the resource-type rows, with
// resource-types and exclude-resource-types as second names for the singular rows; it refuses
// --show on top of the standard set.
const std::shared_ptr<const ProjectCommandSpec>& buildSpec() {
  static const auto s = spec({
      .use = "build",
      .shortText = "Run all seeds, models, snapshots, and tests in DAG order",
      .options =
          std::vector<Opt>{
              vars(),
              sw("fail-fast", kFailFast, "x"),
              sw("no-fail-fast", kNoFailFast),
              sw("store-failures", kStoreFailures),
              sw("full-refresh", kFullRefresh, "f"),
              sw("no-defer", kNoDefer),
              sw("favor-state", kFavorState),
              sw("no-favor-state", kFavorState),
              sw("empty", kEmpty),
              typed(OptKind::IndirectSelection, "indirect-selection", kIndirectSelection),
              typed(OptKind::ResourceType, "resource-type", kResourceTypes),
              typed(OptKind::ResourceTypeList, "exclude-resource-type", kExcludeResourceTypes),
              textList("model", kNodesDot),
              textList("models", kNodes, "m"),
              textList("select", kNodes, "s"),
              textList("exclude", kExcludeModels),
              text("sample", kSample),
              threads(),
              text("selector", kSelector),
              text("event-time-start", kEventTimeStart),
              text("event-time-end", kEventTimeEnd),
              kNoUseColors,
              kLogLevel,
              sharing(OptKind::ResourceType, "resource-types", "resource-type", kResourceTypes),
              sharing(OptKind::ResourceTypeList, "exclude-resource-types", "exclude-resource-type",
                      kExcludeResourceTypes),
              detach(),
              downloadArtifacts(),
              RefusedOption("show"),
          } +
          standardRefused(),
  });
  return s;
}

// Test has no --full-refresh, --empty, --sample or event-time rows, and its --no-defer and
// selection rows use the texts that end in a period.
const std::shared_ptr<const ProjectCommandSpec>& testSpec() {
  static const auto s = spec({
      .use = "test",
      .shortText = "Runs tests on data in deployed models.",
      .options =
          std::vector<Opt>{
              vars(),
              sw("fail-fast", kFailFast, "x"),
              sw("no-fail-fast", kNoFailFast),
              sw("no-defer", kDisableDeferral),
              sw("store-failures", kStoreFailures),
              sw("favor-state", kFavorState),
              sw("no-favor-state", kFavorState),
              textList("model", kNodesDot),
              textList("models", kNodesDot, "m"),
              textList("select", kNodesDot, "s"),
              textList("exclude", kExcludeNodesDot),
              threads(),
              text("selector", kSelector),
              typed(OptKind::IndirectSelection, "indirect-selection", kIndirectSelection),
              typed(OptKind::ResourceTypeList, "exclude-resource-type", kExcludeResourceTypes),
              kNoUseColors,
              kLogLevel,
              sharing(OptKind::ResourceTypeList, "exclude-resource-types", "exclude-resource-type",
                      kExcludeResourceTypes),
              detach(),
              downloadArtifacts(),
          } +
          standardRefused(),
  });
  return s;
}

// Seed has no fail-fast, favor-state or --empty rows and, like build, refuses --show on top of the
// standard set.
const std::shared_ptr<const ProjectCommandSpec>& seedSpec() {
  static const auto s = spec({
      .use = "seed",
      .shortText = "Load data from csv files into your data warehouse.",
      .options =
          std::vector<Opt>{
              vars(Fwd::Yes),  // sent as typed: the engine reports malformed YAML itself
              sw("full-refresh", kFullRefresh, "f"),
              sw("no-defer", kNoDefer),
              textList("model", kNodes, "m"),  // -m is --model here, --models elsewhere
              textList("models", kNodes),
              textList("select", kNodes, "s"),
              textList("exclude", kExcludeModels),
              threads(),
              text("selector", kSelector),
              kNoUseColors,
              kLogLevel,
              detach(),
              downloadArtifacts(),
              RefusedOption("show"),
          } +
          standardRefused(),
  });
  return s;
}

// Snapshot has no fail-fast, full-refresh or --empty rows, and none of its selection rows use the
// texts ending in a period.
const std::shared_ptr<const ProjectCommandSpec>& snapshotSpec() {
  static const auto s = spec({
      .use = "snapshot",
      .shortText = "Execute snapshots defined in your project",
      .options =
          std::vector<Opt>{
              vars(),
              threads(),  // ahead of the switches on this command
              sw("no-defer", kNoDefer),
              sw("favor-state", kFavorState),
              sw("no-favor-state", kFavorState),
              textList("model", kNodes),
              textList("models", kNodes, "m"),
              textList("select", kNodes, "s"),
              textList("exclude", kExcludeModels),
              text("selector", kSelector),
              kNoUseColors,
              kLogLevel,
              detach(),
              downloadArtifacts(),
          } +
          standardRefused(),
  });
  return s;
}

// The command word is freshness, while the function and the macro names say source freshness;
// --output is refused here on top of the standard set.
const std::shared_ptr<const ProjectCommandSpec>& sourceFreshnessSpec() {
  static const auto s = spec({
      .use = "freshness",
      .shortText = "Check the current freshness of the project's sources",
      .options =
          std::vector<Opt>{
              vars(),
              sw("no-defer", kNoDefer),
              textList("model", kNodesDot),
              textList("models", kNodes, "m"),
              textList("select", kNodes, "s"),
              textList("exclude", kExcludeModels),
              threads(),
              text("selector", kSelector),
              kNoUseColors,
              kLogLevel,
              detach(),
              downloadArtifacts(),
              RefusedOption("output"),
          } +
          standardRefused(),
  });
  return s;
}

// The only table with longText. Designated initializers must follow the member order of
// ProjectCommandSpec, so longText sits between shortText and options, and any new field has to
// keep that order too.
const std::shared_ptr<const ProjectCommandSpec>& compileSpec() {
  static const auto s = spec({
      .use = "compile",
      .shortText = "Generates executable SQL from source, model, test and analysis files.",
      .longText = "Generates executable SQL from source, model, test, and analysis files.\n"
                  "Compiled SQL files are written to the target/ directory.",
      .options =
          std::vector<Opt>{
              vars(),
              sw("no-defer", kDisableDeferral),
              sw("full-refresh", kFullRefresh, "f"),
              sw("introspect", kIntrospect),
              sw("no-introspect", kIntrospect),
              sw("favor-state", kFavorState),
              sw("no-favor-state", kFavorState),
              sw("empty", kEmpty),
              textList("model", kNodesDot),
              textList("models", kNodesDot, "m"),
              textList("select", kNodesDot, "s"),
              textList("exclude", kExcludeNodesDot),
              threads(),
              text("selector", kSelector),
              text("inline", kInline),
              typed(OptKind::IndirectSelection, "indirect-selection", kIndirectSelection),
              typed(OptKind::ShowOutput, "output", kShowOutput),
              kNoUseColors,
              kLogLevel,
              detach(),
              downloadArtifacts(),
          } +
          standardRefused(),
  });
  return s;
}

// The shortText carries its own newlines and tab characters, so it prints over several lines.
// Selector, inline, threads and limit come before the switches, which sets their forwarding order;
// --limit uses Fwd::NonNegative rather than threads' Fwd::Positive.
const std::shared_ptr<const ProjectCommandSpec>& showSpec() {
  static const auto s = spec({
      .use = "show",
      .shortText = "Generates executable SQL for a named resource or inline query, runs that\n"
                   "\t\tSQL, and returns a preview of the results. Does not materialize anything "
                   "to\n\t\tthe warehouse",
      .options =
          std::vector<Opt>{
              vars(),
              text("selector", kSelector),
              text("inline", kInline),
              threads(),
              // -1 means no limit; 0 is a limit the engine honours.
              {"limit", "", OptKind::Int, "Limit the number of results returned by vyn show",
               Fwd::NonNegative, false, -1},
              sw("favor-state", kFavorState),
              sw("no-favor-state", kFavorState),
              sw("full-refresh", kFullRefresh, "f"),
              sw("introspect", kIntrospect),
              sw("no-introspect", kIntrospect),
              sw("no-defer", kNoDefer),
              textList("model", kNodes),
              textList("models", kNodes, "m"),
              textList("select", kNodes, "s"),
              textList("exclude", kExcludeModels),
              typed(OptKind::IndirectSelection, "indirect-selection", kIndirectSelection),
              typed(OptKind::ShowOutput, "output", kShowOutput),
              kNoUseColors,
              kLogLevel,
              detach(),
              downloadArtifacts(),
          } +
          standardRefused(),
  });
  return s;
}

// List can also be called as ls and has no --threads row; its --output has kind Output rather than
// ShowOutput, and its exclude-resource-type rows reuse kResourceTypes as help.
const std::shared_ptr<const ProjectCommandSpec>& listSpec() {
  static const auto s = spec({
      .use = "list",
      .shortText = "List the resources in your project",
      .aliases = {"ls"},
      .options =
          std::vector<Opt>{
              vars(),
              sw("no-defer", kNoDefer),
              textList("model", kNodes),
              textList("models", kNodes, "m"),
              textList("select", kNodes, "s"),
              textList("exclude", kExcludeModels),
              textList("output-keys",
                       "Space-delimited listing of node properties to include as custom keys for "
                       "JSON output (e.g. --output json --output-keys name resource_type "
                       "description)"),
              text("selector", kSelector),
              typed(OptKind::IndirectSelection, "indirect-selection", kIndirectSelection),
              typed(OptKind::ResourceType, "resource-type", kResourceTypes),
              typed(OptKind::Output, "output",
                    "Specify the output format: either JSON or a newline-delimited list of "
                    "selectors, paths, or names"),
              typed(OptKind::ResourceTypeList, "exclude-resource-type", kResourceTypes),
              kNoUseColors,
              kLogLevel,
              sharing(OptKind::ResourceType, "resource-types", "resource-type", kResourceTypes),
              sharing(OptKind::ResourceTypeList, "exclude-resource-types", "exclude-resource-type",
                      kResourceTypes),
              detach(),
              downloadArtifacts(),
          } +
          standardRefused(),
  });
  return s;
}

// Parse takes free positional arguments and has no selection rows; a --threads given to it is
// accepted through ignored() and never sent.
const std::shared_ptr<const ProjectCommandSpec>& parseSpec() {
  static const auto s = spec({
      .use = "parse",
      .shortText = "Parses the project and provides information on performance",
      .args = ArgsRule::Free,
      .options =
          std::vector<Opt>{
              vars(),
              sw("no-defer", kNoDefer),
              kNoUseColors,
              kLogLevel,
              detach(),
              downloadArtifacts(),
              ignored("threads", OptKind::Int),
          } +
          RefusedOptions({"profile", "profiles-dir", "project-dir", "target", "target-path"}),
  });
  return s;
}

// Clone has build's resource-type rows and second names, but no fail-fast, favor-state,
// store-failures or --empty switches.
const std::shared_ptr<const ProjectCommandSpec>& cloneSpec() {
  static const auto s = spec({
      .use = "clone",
      .shortText = "Create clones of selected nodes based on their location in the manifest "
                   "provided to --state.",
      .options =
          std::vector<Opt>{
              vars(),
              sw("full-refresh", kFullRefresh, "f"),
              sw("no-defer", kNoDefer),
              typed(OptKind::ResourceType, "resource-type", kResourceTypes),
              typed(OptKind::ResourceTypeList, "exclude-resource-type", kExcludeResourceTypes),
              textList("model", kNodesDot),
              textList("models", kNodes, "m"),
              textList("select", kNodes, "s"),
              textList("exclude", kExcludeModels),
              threads(),
              text("selector", kSelector),
              kNoUseColors,
              kLogLevel,
              sharing(OptKind::ResourceType, "resource-types", "resource-type", kResourceTypes),
              sharing(OptKind::ResourceTypeList, "exclude-resource-types", "exclude-resource-type",
                      kExcludeResourceTypes),
              detach(),
              downloadArtifacts(),
          } +
          standardRefused(),
  });
  return s;
}

// Deps takes free arguments, adds --upgrade, and refuses only the four names in its own list.
const std::shared_ptr<const ProjectCommandSpec>& depsSpec() {
  static const auto s = spec({
      .use = "deps",
      .shortText = "Pull the most recent version of the dependencies listed in packages.yml",
      .args = ArgsRule::Free,
      .options =
          std::vector<Opt>{
              vars(),
              sw("no-defer", kNoDefer),
              sw("upgrade", "Upgrade packages to the latest version."),
              kLogLevel,  // never --no-use-colors
              detach(),
              downloadArtifacts(),
          } +
          RefusedOptions({"profile", "profiles-dir", "project-dir", "target"}),
  });
  return s;
}

// The use word is generate, for the DocsGenerate command below. --no-defer, --compile,
// --no-compile, --empty-catalog and both favor-state switches carry texts written here rather than
// shared constants.
const std::shared_ptr<const ProjectCommandSpec>& docsGenerateSpec() {
  static const auto s = spec({
      .use = "generate",
      .shortText = "Generate the documentation website for your project",
      .options =
          std::vector<Opt>{
              vars(),
              sw("no-defer", "Disable deferral (on by default)"),
              sw("compile", "Whether or not to run 'vyn compile' as part of docs generation."),
              sw("no-compile", "Whether or not to run 'vyn compile' as part of docs generation."),
              sw("empty-catalog",
                 "If specified, generate empty catalog.json file during the 'vyn docs generate' "
                 "command."),
              sw("favor-state",
                 "If set, defer to the environment that corresponds with the provided defer-env "
                 "argument (default deployment), even if the node(s) exist as a database object in "
                 "the current environment."),
              sw("no-favor-state",
                 "If set, do not defer to the environment that corresponds with the provided "
                 "defer-env argument and instead defer to the deployment environment."),
              textList("model", kNodesDot),
              textList("models", kNodes, "m"),
              textList("select", kNodes, "s"),
              textList("exclude", kExcludeModels),
              threads(),
              text("selector", kSelector),
              kNoUseColors,
              kLogLevel,
              detach(),
              downloadArtifacts(),
          } +
          standardRefused(),
  });
  return s;
}

// Retry takes free arguments and has no selection rows; besides --vars it keeps only the fail-fast
// pair, --no-defer and --threads.
const std::shared_ptr<const ProjectCommandSpec>& retrySpec() {
  static const auto s = spec({
      .use = "retry",
      .shortText = "Retry the nodes that failed in the previous run.",
      .args = ArgsRule::Free,
      .options =
          std::vector<Opt>{
              vars(),
              sw("fail-fast", kFailFast, "x"),
              sw("no-fail-fast", kNoFailFast),
              sw("no-defer", kNoDefer),
              threads(),
              kNoUseColors,
              kLogLevel,
              detach(),
              downloadArtifacts(),
          } +
          RefusedOptions({"profile", "profiles-dir", "project-dir", "state", "target"}),
  });
  return s;
}

// ArgsRule::AtLeastOne makes the macro name required; --args goes through the same Fwd::Yaml check
// as --vars.
const std::shared_ptr<const ProjectCommandSpec>& runOperationSpec() {
  static const auto s = spec({
      .use = "run-operation MACRO",
      .shortText = "Run the named macro with any supplied arguments.",
      .args = ArgsRule::AtLeastOne,
      .options =
          std::vector<Opt>{
              kPositionals,  // the macro name and any further words
              vars(),
              sw("no-defer", kNoDefer),
              {"args", "", OptKind::Text,
               "Supply arguments to the macro. This dictionary will be mapped to the keyword "
               "arguments defined in the selected macro. This argument should be a YAML string, "
               "eg. "
               "'{my_variable: my_value}'",
               Fwd::Yaml},
              kNoUseColors,
              kLogLevel,
              detach(),
              downloadArtifacts(),
          } +
          RefusedOptions({"profile", "profiles-dir", "project-dir", "target", "target-path"}),
  });
  return s;
}

// Validate's --show-sql sits between kNoUseColors and kLogLevel, and download-artifacts gets its
// own help string here.
const std::shared_ptr<const ProjectCommandSpec>& validateSpec() {
  static const auto s = spec({
      .use = "validate",
      .shortText = "Run semantic layer warehouse validations with Tallyweave.",
      .options =
          std::vector<Opt>{
              vars(),
              sw("no-defer", kNoDefer),
              textList("model", kNodes),
              textList("models", kNodes, "m"),
              textList("select", kNodes, "s"),
              textList("exclude", kExcludeModels),
              text("selector", kSelector),
              typed(OptKind::IndirectSelection, "indirect-selection", kIndirectSelection),
              kNoUseColors,
              sw("show-sql",
                 "Show the SQL the SL attempted to execute in case a validation failed"),
              kLogLevel,
              detach(),
              downloadArtifacts("Download artifacts procuded by the command"),
          } +
          standardRefused(),
  });
  return s;
}

}  // namespace

// Each expansion defines a handler factory that binds the builder to the spec, and a constructor
// that builds the command from the same spec and that handler; both call specFn, which returns the
// one static spec.
#define VYN_PROJECT_COMMAND(Ctor, handler, specFn)                                            \
  Handler handler(dep::Builder& builder) { return projectCommandHandler(builder, specFn()); } \
  std::unique_ptr<Command> Ctor(dep::Builder& builder) {                                      \
    return makeProjectCommand(specFn(), handler(builder));                                    \
  }

// Sixteen expansions, one per table above; the handler names are used exactly as written,
// including ValidateCommandHandler.
VYN_PROJECT_COMMAND(Run, runCommandHandler, runSpec)
VYN_PROJECT_COMMAND(Build, buildCommandHandler, buildSpec)
VYN_PROJECT_COMMAND(Test, testCommandHandler, testSpec)
VYN_PROJECT_COMMAND(Seed, seedCommandHandler, seedSpec)
VYN_PROJECT_COMMAND(Snapshot, snapshotCommandHandler, snapshotSpec)
VYN_PROJECT_COMMAND(SourceFreshness, sourceFreshnessCommandHandler, sourceFreshnessSpec)
VYN_PROJECT_COMMAND(Compile, compileCommandHandler, compileSpec)
VYN_PROJECT_COMMAND(Show, showCommandHandler, showSpec)
VYN_PROJECT_COMMAND(List, listCommandHandler, listSpec)
VYN_PROJECT_COMMAND(Parse, parseCommandHandler, parseSpec)
VYN_PROJECT_COMMAND(Clone, cloneCommandHandler, cloneSpec)
VYN_PROJECT_COMMAND(Deps, depsCommandHandler, depsSpec)
VYN_PROJECT_COMMAND(DocsGenerate, docsGenerateCommandHandler, docsGenerateSpec)
VYN_PROJECT_COMMAND(Retry, retryCommandHandler, retrySpec)
VYN_PROJECT_COMMAND(RunOperation, runOperationCommandHandler, runOperationSpec)
VYN_PROJECT_COMMAND(Validate, ValidateCommandHandler, validateSpec)

#undef VYN_PROJECT_COMMAND

}  // namespace vyn::cmd
