// The simulated remote engine: turns an uploaded project and an argument list into the events,
// final state and artifacts of one invocation, all decided up front.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "emulator/internal.h"

namespace emulator::detail {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kEngineVersion = "1.9.2";
constexpr std::string_view kAdapterVersion = "1.9.0";
constexpr std::string_view kSchema = "analytics";

// One project file found by ReadProject. Kind comes from the top-level directory and the
// extension, and name is the file stem, so two files in different subdirectories can end up with
// the same name.
struct Node {
  std::string kind;  // model, seed, test, snapshot
  std::string name;
  std::string path;  // relative to the project root
  // Holds the entry's data as read from the archive. ReadProject only asks for node data when
  // with_content is set.
  std::string content;
};

// The name starts as the input's default and is replaced only by a non-empty name line in the
// project file. has_packages_file alone decides what deps reports.
struct Project {
  std::string name;
  std::vector<Node> nodes;
  bool has_packages_file = false;
};

// Drops the directories and only the last extension: "models/a/b.sql" gives "b", "x.tar.gz" gives
// "x.tar", a name with no dot comes back whole, and ".env" gives an empty string.
std::string Stem(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = file.rfind('.');
  return std::string(dot == std::string_view::npos ? file : file.substr(0, dot));
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Takes the first line that starts with "name:" at column 0, so indented keys are ignored. It
// strips leading spaces and quotes, plus trailing spaces, quotes and a CR. For example "name:
// 'shop'\r" gives "shop". It returns empty when no such line exists, and the caller then keeps the
// default name.
std::string ProjectNameFrom(const std::string& yml) {
  size_t pos = 0;
  while (pos < yml.size()) {
    size_t end = yml.find('\n', pos);
    if (end == std::string::npos) end = yml.size();
    std::string_view line(yml.data() + pos, end - pos);
    if (line.substr(0, 5) == "name:") {
      std::string_view v = line.substr(5);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\'' || v.front() == '"')) {
        v.remove_prefix(1);
      }
      while (!v.empty() &&
             (v.back() == ' ' || v.back() == '\'' || v.back() == '"' || v.back() == '\r')) {
        v.remove_suffix(1);
      }
      return std::string(v);
    }
    // On the last line end equals the size, so pos moves past the end and the loop stops.
    pos = end + 1;
  }
  return {};
}

// The project's nodes. Their file contents are inflated only with `with_content`: most
// commands need the names alone, and inflating a large upload dominates creating a run.
Project ReadProject(const EngineInput& in, bool with_content, bool* readable = nullptr) {
  Project p;
  p.name = in.default_project_name;
  // With no archive, *readable is left as the caller set it. Read starts it at false, so a missing
  // archive yields no run.
  if (in.archive == nullptr) return p;
  // Entry names are matched against this prefix. An empty subdir gives an empty prefix, which
  // matches every entry.
  std::string prefix = in.project_subdir.empty() ? "" : in.project_subdir + "/";
  // Without with_content, only the project file passes the filter, because it is the one entry
  // whose text is read here.
  auto entries = ReadZipEntries(*in.archive, [&](std::string_view name) {
    return with_content || name == prefix + "vyn_project.yml";
  });
  // Reports only whether the archive could be read. An unreadable archive still returns a project
  // that has the default name.
  if (readable != nullptr) *readable = entries.has_value();
  if (!entries) return p;
  for (auto& e : *entries) {
    if (e.directory || e.name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rel = e.name.substr(prefix.size());
    // The project file supplies the name and never becomes a node.
    if (rel == "vyn_project.yml") {
      std::string n = ProjectNameFrom(e.data);
      if (!n.empty()) p.name = n;
      continue;
    }
    // Only package files at the project root count; deeper files with these names are ignored.
    if (rel == "packages.yml" || rel == "dependencies.yml") p.has_packages_file = true;
    auto slash = rel.find('/');
    // Root-level files are not nodes; a node must sit under one of the four top directories.
    if (slash == std::string::npos) continue;
    std::string top = rel.substr(0, slash);
    std::string kind;
    // Only the first path segment decides the kind. So "models/staging/x.sql" is a model, while a
    // .csv under models matches no case and is skipped.
    if (top == "models" && EndsWith(rel, ".sql")) kind = "model";
    if (top == "seeds" && EndsWith(rel, ".csv")) kind = "seed";
    if (top == "tests" && EndsWith(rel, ".sql")) kind = "test";
    if (top == "snapshots" && EndsWith(rel, ".sql")) kind = "snapshot";
    if (kind.empty()) continue;
    p.nodes.push_back({kind, Stem(rel), rel, std::move(e.data)});
  }
  // Sorting by path makes node order, and so event order and numbering, independent of archive
  // order. The stable sort keeps archive order for equal paths.
  std::stable_sort(p.nodes.begin(), p.nodes.end(),
                   [](const Node& a, const Node& b) { return a.path < b.path; });
  return p;
}

// Values that follow any of `flags` up to the next option.
std::vector<std::string> OptionValues(const std::vector<std::string>& args,
                                      std::initializer_list<std::string_view> flags) {
  // Collects values after every occurrence of any flag. Each value runs until the next argument
  // that starts with '-'. For example ["--select","a b","c","--exclude","d"] with {"--select"}
  // gives a, b, c. Empty arguments are stepped over without adding a value.
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (std::find(flags.begin(), flags.end(), args[i]) == flags.end()) continue;
    // A selection may arrive as one argument holding several space-separated names.
    for (size_t j = i + 1; j < args.size() && (args[j].empty() || args[j][0] != '-'); ++j) {
      size_t pos = 0;
      while (pos < args[j].size()) {
        size_t space = args[j].find(' ', pos);
        if (space == std::string::npos) space = args[j].size();
        if (space > pos) out.push_back(args[j].substr(pos, space - pos));
        // Repeated spaces make space equal pos, and the check above drops that empty piece.
        pos = space + 1;
      }
    }
  }
  return out;
}

// Graph operators are stripped (leading '+' and '@', trailing '+'), so "+orders+" selects only
// orders and nothing around it. "path:" is removed, and "resource_type:X" compares the kind. Any
// other "method:value" matches every node. A plain selector matches by name, exact path, directory
// prefix or stem: "models/staging" matches "models/staging/a.sql", and "a.sql" matches node a.
bool Matches(const Node& n, std::string sel) {
  while (!sel.empty() && (sel.front() == '+' || sel.front() == '@')) sel.erase(0, 1);
  while (!sel.empty() && sel.back() == '+') sel.pop_back();
  if (sel.rfind("path:", 0) == 0) sel = sel.substr(5);
  if (sel.rfind("resource_type:", 0) == 0) return n.kind == sel.substr(14);
  if (sel.find(':') != std::string::npos) return true;  // tags and other methods: everything
  return n.name == sel || n.path == sel || n.path.rfind(sel + "/", 0) == 0 || Stem(sel) == n.name;
}

// Returns nodes of the listed kinds, in project order, that match any select and no exclude. With
// no select every node of those kinds is in, and an exclude beats a select: "--select a --exclude
// a" yields nothing.
std::vector<Node> Select(const std::vector<Node>& nodes, const std::vector<std::string>& args,
                         std::initializer_list<std::string_view> kinds) {
  auto selects = OptionValues(args, {"--select", "-s", "--models", "-m"});
  auto excludes = OptionValues(args, {"--exclude"});
  std::vector<Node> out;
  for (const auto& n : nodes) {
    if (std::find(kinds.begin(), kinds.end(), n.kind) == kinds.end()) continue;
    bool in = selects.empty() ||
              std::any_of(selects.begin(), selects.end(), [&](auto& s) { return Matches(n, s); });
    bool out_ =
        std::any_of(excludes.begin(), excludes.end(), [&](auto& s) { return Matches(n, s); });
    if (in && !out_) out.push_back(n);
  }
  return out;
}

// Fields in the same order CoreEventAt takes them.
struct PlannedEvent {
  std::string level, code, name, msg;
};

// Collects events in call order. PlanRun later spreads timestamps over them by index, so the order
// of Add calls is the order shown in the stream and the log.
class Plan {
 public:
  void Add(std::string level, std::string code, std::string name, std::string msg) {
    events_.push_back({std::move(level), std::move(code), std::move(name), std::move(msg)});
  }
  void Info(std::string code, std::string name, std::string msg) {
    Add("info", std::move(code), std::move(name), std::move(msg));
  }
  // Plain printed output always goes out as an info event with the Z052 PrintEvent code.
  void Print(std::string msg) { Add("info", "Z052", "PrintEvent", std::move(msg)); }
  const std::vector<PlannedEvent>& events() const { return events_; }

 private:
  std::vector<PlannedEvent> events_;
};

// Pads text with dots up to width. For a 20-character text it returns a space, 39 dots and a
// space. For text of 59 characters or more it returns a single space.
std::string Dots(std::string_view text, size_t width = 60) {
  return text.size() + 1 >= width ? " " : " " + std::string(width - text.size() - 1, '.') + " ";
}

// Gives a repeatable duration from the index: i=0 gives "0.03s", i=1 gives 0.03+0.37 = "0.40s",
// and i=3 gives 111%90 = 21, so "0.24s". Values stay between 0.03 and 0.92. TargetZip uses the
// same formula for execution_time, so the log and run_results agree for each node.
std::string Seconds(size_t i) {
  return fmt::format("{:.2f}s", 0.03 + static_cast<double>((i * 37) % 90) / 100.0);
}

// Counts nodes by kind. The source and macro figures are constant text.
std::string CountsLine(const Project& p) {
  size_t m = 0, t = 0, s = 0, sn = 0;
  for (auto& n : p.nodes) {
    if (n.kind == "model") ++m;
    if (n.kind == "test") ++t;
    if (n.kind == "seed") ++s;
    if (n.kind == "snapshot") ++sn;
  }
  return fmt::format(
      "Found {} models, {} data tests, {} seeds, {} snapshots, 0 sources, 512 macros", m, t, s, sn);
}

// How one executed node ended, for run_results.json.
struct NodeResult {
  // status is "success" or "error"; TargetZip reports a successful test as "pass".
  std::string kind, name, status;
};

// The verb and outcome texts of one executed node.
struct Step {
  std::string start, ok, fail;
};

// Seed, snapshot and model texts name schema.name, while test texts use the bare name. Any other
// kind gets the model wording.
Step StepFor(const Node& n) {
  std::string target = fmt::format("{}.{}", kSchema, n.name);
  if (n.kind == "seed") {
    return {"START seed file " + target, "OK loaded seed file " + target,
            "ERROR loading seed file " + target};
  }
  if (n.kind == "test") return {"START test " + n.name, "PASS " + n.name, "FAIL 1 " + n.name};
  if (n.kind == "snapshot") {
    return {"START snapshot " + target, "OK snapshotted " + target, "ERROR snapshotting " + target};
  }
  return {"START sql view model " + target, "OK created sql view model " + target,
          "ERROR creating sql view model " + target};
}

// The seed row count grows with the index: i=2 gives "[INSERT 24 in 0.77s]".
std::string OkTag(const Node& n, size_t i) {
  if (n.kind == "seed") return fmt::format("[INSERT {} in {}]", 10 + i * 7, Seconds(i));
  if (n.kind == "test") return fmt::format("[PASS in {}]", Seconds(i));
  if (n.kind == "snapshot") return fmt::format("[SUCCESS 1 in {}]", Seconds(i));
  return fmt::format("[CREATE VIEW in {}]", Seconds(i));
}

// Executes nodes; returns true when all passed.
bool Execute(Plan& plan, const std::vector<Node>& nodes, bool fail_first,
             std::vector<NodeResult>& results) {
  // An empty selection still succeeds and adds no results. PlanRun may then add its own failure on
  // top when runs are set to fail.
  if (nodes.empty()) {
    plan.Add("warn", "Q044", "NothingToDo",
             "Nothing to do. Try checking your model configs and model specification args");
    return true;
  }
  plan.Info("Q026", "ConcurrencyLine", "Concurrency: 4 threads (target='default')");
  size_t n = nodes.size();
  size_t errors = 0;
  for (size_t i = 0; i < n; ++i) {
    Step s = StepFor(nodes[i]);
    // Numbering is 1-based, as in "1 of 3 START test a".
    std::string head = fmt::format("{} of {} {}", i + 1, n, s.start);
    plan.Info("Q011", "LogStartLine", head + Dots(head) + "[RUN]");
    // Only the first node can fail, so errors is 0 or 1. That is what the fixed "1 error" summary
    // and the use of nodes[0] below rely on.
    bool fail = fail_first && i == 0;
    std::string done = fmt::format("{} of {} {}", i + 1, n, fail ? s.fail : s.ok);
    if (fail) {
      ++errors;
      plan.Add("error", "Q012", "LogModelResult",
               done + Dots(done) + fmt::format("[ERROR in {}]", Seconds(i)));
    } else {
      plan.Info("Q012", "LogModelResult", done + Dots(done) + OkTag(nodes[i], i));
    }
    // One result per node, in execution order. TargetZip derives each result's timing and thread
    // from this position.
    results.push_back({nodes[i].kind, nodes[i].name, fail ? "error" : "success"});
  }
  // Elapsed time is 0.4+0.11n, so 3 nodes give 0.73. run_results reports the same figure, because
  // PlanRun calls Execute once on an empty results vector and results.size() equals n.
  plan.Info(
      "Q018", "FinishedRunningStats",
      fmt::format("Finished running {} nodes in 0 hours 0 minutes and {:.2f} seconds "
                  "({:.2f}s).",
                  n, 0.4 + 0.11 * static_cast<double>(n), 0.4 + 0.11 * static_cast<double>(n)));
  if (errors == 0) {
    plan.Info("Z030", "EndOfRunSummary", "Completed successfully");
  } else {
    // nodes[0] is the node that failed, since only index 0 ever fails.
    const Node& bad = nodes[0];
    plan.Add("error", "Z030", "EndOfRunSummary",
             "Completed with 1 error, 0 partial successes, and 0 warnings:");
    plan.Add("error", "Z029", "RunResultErrorNoMessage",
             fmt::format("Database Error in {} {} ({})\n  relation \"raw.{}\" does not exist",
                         bad.kind, bad.name, bad.path, bad.name));
  }
  plan.Info(
      "Z023", "StatsLine",
      fmt::format("Done. PASS={} WARN=0 ERROR={} SKIP=0 NO-OP=0 TOTAL={}", n - errors, errors, n));
  return errors == 0;
}

// Three connection types and one alias get their own host. Anything else, the empty type included,
// gets the internal host.
std::string ConnectionHost(const std::string& type) {
  if (type == "snowflake") return "emulator.snowflakecomputing.com";
  if (type == "bigquery") return "bigquery.googleapis.com";
  if (type == "databricks" || type == "databricks_spark") return "emulator.cloud.databricks.com";
  return "warehouse.emulator.internal";
}

// Emits the debug report in a fixed order, ending with one connection verdict. fail covers both
// failure modes, and PlanRun decides the exit code and state.
void DebugPlan(Plan& plan, const EngineInput& in, const Project& p, bool fail) {
  plan.Info("Z047", "DebugCmdOut", fmt::format("vyn version: {}", kEngineVersion));
  plan.Info("Z047", "DebugCmdOut", "python version: 3.11.9");
  plan.Info("Z047", "DebugCmdOut", "os info: Linux-6.1.0-x86_64-with-glibc2.36");
  plan.Info("Z047", "DebugCmdOut",
            fmt::format("Using vyn_project.yml file at /workspace/{}/vyn_project.yml", p.name));
  plan.Info("Z047", "DebugCmdOut", fmt::format("adapter type: {}", in.connection_type));
  plan.Info("Z047", "DebugCmdOut", fmt::format("adapter version: {}", kAdapterVersion));
  plan.Info("Z047", "DebugCmdOut", "Configuration:");
  plan.Info("Z047", "DebugCmdOut", "  profiles.yml file [OK found and valid]");
  plan.Info("Z047", "DebugCmdOut", "  vyn_project.yml file [OK found and valid]");
  plan.Info("Z047", "DebugCmdOut", "Required dependencies:");
  plan.Info("Z047", "DebugCmdOut", " - git [OK found]");
  plan.Info("Z047", "DebugCmdOut", "Connection:");
  plan.Info("Z047", "DebugCmdOut", fmt::format("  host: {}", ConnectionHost(in.connection_type)));
  plan.Info("Z047", "DebugCmdOut", fmt::format("  schema: {}", kSchema));
  plan.Info("E034", "AdapterRegistered",
            fmt::format("Registered adapter: {}={}", in.connection_type, kAdapterVersion));
  if (fail) {
    plan.Info("Z047", "DebugCmdOut", "  Connection test: [ERROR]");
    plan.Add("error", "Z048", "DebugCmdResult",
             fmt::format("1 check failed:\nvyn was unable to connect to the specified database.\n"
                         "The database returned the following error:\n\n  >Database Error\n  "
                         "connection to server at \"{}\" (10.0.0.5), port 5432 failed: timeout "
                         "expired\n\nCheck your database credentials and try again.",
                         ConnectionHost(in.connection_type)));
  } else {
    plan.Info("Z047", "DebugCmdOut", "  Connection test: [OK connection ok]");
    plan.Info("Z048", "DebugCmdResult", "All checks passed!");
  }
}

// line and pos are both 1-based.
struct LintViolation {
  size_t line, pos;
  std::string code, description;
};

// Runs three checks per line. A line longer than 80 characters gets LT05 at column 81. Trailing
// spaces, tabs or CR get LT01 at the first trailing character. A non-empty final segment gets
// LT12. For "select 1  \nfrom t" this yields L1 P9 LT01 and L2 P7 LT12. CRLF lines are flagged
// LT01 for the CR. Text ending in a newline never reaches an empty final segment, so it gets no
// LT12, and empty text gives no violations.
std::vector<LintViolation> Lint(const std::string& sql) {
  std::vector<LintViolation> v;
  size_t line_no = 1, pos = 0;
  while (pos < sql.size()) {
    size_t end = sql.find('\n', pos);
    bool last = end == std::string::npos;
    if (last) end = sql.size();
    std::string_view line(sql.data() + pos, end - pos);
    if (line.size() > 80) {
      v.push_back(
          {line_no, 81, "LT05", "Line is too long (" + std::to_string(line.size()) + " > 80)."});
    }
    size_t trimmed = line.find_last_not_of(" \t\r");
    size_t keep = trimmed == std::string_view::npos ? 0 : trimmed + 1;
    if (keep < line.size())
      v.push_back({line_no, keep + 1, "LT01", "Unnecessary trailing whitespace."});
    if (last) {
      if (!line.empty())
        v.push_back(
            {line_no, line.size() + 1, "LT12", "Files must end with a single trailing newline."});
      break;
    }
    pos = end + 1;
    ++line_no;
  }
  // A long line's LT05 at column 81 can come before or after a whitespace hit on the same line, so
  // results are ordered by line, then position.
  std::sort(v.begin(), v.end(),
            [](auto& a, auto& b) { return std::tie(a.line, a.pos) < std::tie(b.line, b.pos); });
  return v;
}

// Trims trailing whitespace from each line, ends each line with a newline and collapses trailing
// blank lines to one newline. Long lines are left alone. "a \n\n\n" becomes "a\n", whitespace-only
// text becomes "\n", and empty text stays empty.
std::string Fixed(const std::string& sql) {
  std::string out;
  size_t pos = 0;
  while (pos < sql.size()) {
    size_t end = sql.find('\n', pos);
    if (end == std::string::npos) end = sql.size();
    std::string_view line(sql.data() + pos, end - pos);
    size_t trimmed = line.find_last_not_of(" \t\r");
    out.append(line.substr(0, trimmed == std::string_view::npos ? 0 : trimmed + 1));
    out += '\n';
    pos = end + 1;
  }
  while (out.size() > 1 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n') {
    out.pop_back();
  }
  return out;
}

// Splits comma lists and drops empty pieces, so "LT01,,LT05" gives LT01 and LT05. An empty value
// gives nothing.
std::vector<std::string> SplitRules(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (auto& v : values) {
    size_t pos = 0;
    while (pos <= v.size()) {
      size_t comma = v.find(',', pos);
      if (comma == std::string::npos) comma = v.size();
      if (comma > pos) out.push_back(v.substr(pos, comma - pos));
      pos = comma + 1;
    }
  }
  return out;
}

// sqlfluff lint/fix/format; returns the exit code.
int SqlfluffPlan(Plan& plan, const EngineInput& in, const Project& p, EngineOutput& out) {
  const auto& args = in.args;
  // Any first argument other than "lint" takes the fixing path below.
  std::string command = args.empty() ? "lint" : args[0];
  // These options consume the next argument, which is skipped so it is not taken as a path. Every
  // other argument after the command that does not start with '-' is a path.
  static const std::set<std::string> kValued = {"--ignore",
                                                "-i",
                                                "--encoding",
                                                "--exclude-rules",
                                                "-e",
                                                "--rules",
                                                "--templater",
                                                "-t",
                                                "--dialect",
                                                "-d",
                                                "--format",
                                                "-f",
                                                "--fixed-suffix"};
  std::vector<std::string> paths;
  for (size_t i = 1; i < args.size(); ++i) {
    if (kValued.count(args[i]) != 0) {
      ++i;
    } else if (!args[i].empty() && args[i][0] != '-') {
      paths.push_back(args[i]);
    }
  }
  auto rules = SplitRules(OptionValues(args, {"--rules"}));
  auto excluded = SplitRules(OptionValues(args, {"--exclude-rules", "-e"}));
  auto formats = OptionValues(args, {"--format", "-f"});
  // Format only applies to lint, and the last --format given wins. Fixing always reports in human
  // form.
  std::string format = formats.empty() || command != "lint" ? "human" : formats.back();
  // --rules acts as an allow list and --exclude-rules then removes codes. For example, "--rules
  // LT01,LT05 -e LT05" keeps only LT01.
  auto wanted = [&](const std::string& code) {
    if (!rules.empty() && std::find(rules.begin(), rules.end(), code) == rules.end()) return false;
    return std::find(excluded.begin(), excluded.end(), code) == excluded.end();
  };
  // No paths, or ".", "./" or " ", select every file. Otherwise a leading "./" and trailing
  // slashes are removed, and the node path must equal the argument or lie under it: "./models/"
  // covers "models/a.sql". Paths are relative to the project subdir.
  auto in_paths = [&](const Node& n) {
    if (paths.empty()) return true;
    return std::any_of(paths.begin(), paths.end(), [&](std::string q) {
      if (q == "." || q == "./" || q == " ") return true;
      if (q.rfind("./", 0) == 0) q = q.substr(2);
      while (!q.empty() && q.back() == '/') q.pop_back();
      return n.path == q || n.path.rfind(q + "/", 0) == 0;
    });
  };
  ojson report = ojson::array();
  size_t total = 0;
  std::vector<ZipEntry> fixed;
  if (command != "lint") plan.Print("==== finding fixable violations ====");
  for (const auto& n : p.nodes) {
    // Only .sql nodes are linted, so seeds are never checked.
    if (!EndsWith(n.path, ".sql") || !in_paths(n)) continue;
    std::vector<LintViolation> found;
    for (auto& v : Lint(n.content)) {
      if (wanted(v.code)) found.push_back(v);
    }
    total += found.size();
    // Every linted file gets a report entry, so JSON and YAML output list clean files with empty
    // violation lists.
    ojson file = {{"filepath", n.path}, {"violations", ojson::array()}};
    if (!found.empty() && format == "human") {
      // One block per failing file, with lines such as "L:   1 | P:   9 | LT01 | Unnecessary
      // trailing whitespace.".
      std::string text = fmt::format("== [{}] FAIL", n.path);
      for (auto& v : found) {
        text += fmt::format("\nL: {:3} | P: {:3} | {} | {}", v.line, v.pos, v.code, v.description);
      }
      plan.Print(text);
    }
    for (auto& v : found) {
      // Lint produces only three codes. Anything other than LT01 and LT05 is the end-of-file rule.
      file["violations"].push_back({{"start_line_no", v.line},
                                    {"start_line_pos", v.pos},
                                    {"code", v.code},
                                    {"description", v.description},
                                    {"name", v.code == "LT01"   ? "layout.spacing"
                                             : v.code == "LT05" ? "layout.long_lines"
                                                                : "layout.end_of_file"},
                                    {"warning", false}});
    }
    report.push_back(std::move(file));
    // Fixed applies every whitespace repair, whatever --rules selected. A file whose only hit is
    // LT05 and that already ends cleanly comes back unchanged and is left out.
    if (command != "lint" && !found.empty()) {
      std::string f = Fixed(n.content);
      if (f != n.content) fixed.push_back({n.path, f});
    }
  }
  if (command == "lint") {
    if (format == "json") {
      // Compact output. The replace handler keeps invalid UTF-8 in paths or messages from
      // throwing.
      plan.Print(report.dump(-1, ' ', false, ojson::error_handler_t::replace));
    } else if (format == "yaml") {
      std::string y;
      for (auto& f : report) {
        y += "- filepath: " + f["filepath"].get<std::string>() + "\n  violations:";
        if (f["violations"].empty()) y += " []";
        for (auto& v : f["violations"]) {
          y += fmt::format("\n  - code: {}\n    start_line_no: {}\n    start_line_pos: {}",
                           v["code"].get<std::string>(), v["start_line_no"].get<size_t>(),
                           v["start_line_pos"].get<size_t>());
        }
        y += "\n";
      }
      plan.Print(y);
    } else if (format != "none" && format != "human") {
      for (auto& f : report) {
        for (auto& v : f["violations"]) {
          plan.Print(fmt::format("::error title=SQLFluff,file={},line={},col={}::{}: {}",
                                 f["filepath"].get<std::string>(), v["start_line_no"].get<size_t>(),
                                 v["start_line_pos"].get<size_t>(), v["code"].get<std::string>(),
                                 v["description"].get<std::string>()));
        }
      }
    }
    if (format == "human") plan.Print("All Finished!");
    // Exits 1 whenever a wanted violation was found, whatever the output format.
    return total == 0 ? 0 : 1;
  }
  if (fixed.empty()) {
    plan.Print("==== no fixable linting violations found ====");
  } else {
    plan.Print(
        fmt::format("==== fixing violations ====\n{} fixable linting violations found", total));
    for (auto& f : fixed) plan.Print(fmt::format("FORMAT: {}", f.name));
    // Changed files keep their node paths inside the zip. overwrite_artifact names the artifact
    // that holds them.
    out.overwrite_artifact = "sqlfluff_fixed.zip";
    out.artifacts[out.overwrite_artifact] = ReadyArtifact(MakeZip(fixed));
  }
  plan.Print("All Finished!");
  // Fixing and formatting exit 0 whether or not anything changed.
  return 0;
}

ojson NodeJson(const Project& p, const Node& n) {
  // The id is kind.project.name. Two files with the same kind and stem share an id, and TargetZip
  // keeps the later one.
  std::string id = fmt::format("{}.{}.{}", n.kind, p.name, n.name);
  return {{"unique_id", id},
          {"name", n.name},
          {"resource_type", n.kind},
          {"package_name", p.name},
          {"path", n.path},
          {"original_file_path", n.path},
          {"schema", kSchema},
          {"fqn", {p.name, n.name}},
          // Uploaded text is not necessarily UTF-8 or small; keep the manifest bounded.
          {"raw_code", n.kind == "seed" || n.content.size() > (1u << 20) ? "" : n.content}};
}

std::string TargetZip(const EngineInput& in, const Project& p, const std::string& command,
                      const std::vector<NodeResult>& results) {
  // generated_at is the end of the invocation, start plus duration. All three JSON files share
  // this metadata.
  ojson meta = {{"vyn_schema_version", "https://schemas.vyn.cloud/manifest/v12.json"},
                {"vyn_version", kEngineVersion},
                {"generated_at", Rfc3339(in.start + in.duration)},
                {"invocation_id", in.invocation_id},
                {"project_name", p.name},
                {"adapter_type", in.connection_type}};
  // Filled through the vector beneath the ordered object: its own insert searches every key
  // first, which is quadratic for a project of thousands of nodes.
  ojson nodes = ojson::object();
  auto& items = nodes.get_ref<ojson::object_t&>();
  std::unordered_map<std::string, size_t> at;
  // at maps each id to its index in items. Each new id records the index before the emplace_back,
  // so the two stay in step.
  auto add = [&](const Node& n) {
    std::string id = fmt::format("{}.{}.{}", n.kind, p.name, n.name);
    // Replacing in place keeps the key at its first position while taking the later node's
    // content.
    if (auto it = at.find(id); it != at.end()) {
      (items.begin() + static_cast<std::ptrdiff_t>(it->second))->second =
          NodeJson(p, n);  // a later node of the same id wins
      return;
    }
    at.emplace(id, items.size());
    items.emplace_back(std::move(id), NodeJson(p, n));
  };
  // Non-seed nodes are added first and seeds last, so seeds close the nodes object. Ids never
  // collide across kinds, because the kind is part of the id.
  for (auto& n : p.nodes) {
    if (n.kind != "seed") add(n);
  }
  for (auto& n : p.nodes) {
    if (n.kind == "seed") add(n);
  }
  ojson manifest = {{"metadata", meta},
                    {"nodes", nodes},
                    {"sources", ojson::object()},
                    {"macros", ojson::object()},
                    {"exposures", ojson::object()},
                    {"metrics", ojson::object()},
                    {"semantic_models", ojson::object()}};
  ojson res = ojson::array();
  size_t i = 0;
  // Index i matches the node's position in Execute, so execution_time equals that node's logged
  // Seconds(i): i=1 gives 0.40. Thread ids cycle through four values, so i=5 gives Thread-2.
  for (auto& [kind, name, status] : results) {
    res.push_back({{"unique_id", fmt::format("{}.{}.{}", kind, p.name, name)},
                   {"status", status == "success" && kind == "test" ? "pass" : status},
                   {"execution_time", 0.03 + static_cast<double>((i * 37) % 90) / 100.0},
                   {"thread_id", fmt::format("Thread-{}", i % 4 + 1)},
                   {"message", status == "success" ? "OK" : "relation does not exist"},
                   {"failures", nullptr}});
    ++i;
  }
  // For commands that ran no nodes, results is empty and elapsed_time is 0.4.
  ojson run_results = {{"metadata", meta},
                       {"results", res},
                       {"elapsed_time", 0.4 + 0.11 * static_cast<double>(results.size())},
                       {"args", {{"which", command}, {"invocation_command", in.args}}}};
  std::vector<ZipEntry> entries = {
      {"target/manifest.json", manifest.dump(2, ' ', false, ojson::error_handler_t::replace)},
      {"target/run_results.json",
       run_results.dump(2, ' ', false, ojson::error_handler_t::replace)}};
  // The catalog reuses the manifest's nodes object. PlanRun passes "docs" only for "docs
  // generate".
  if (command == "docs") {
    entries.push_back({"target/catalog.json",
                       ojson({{"metadata", meta}, {"nodes", nodes}, {"sources", ojson::object()}})
                           .dump(2, ' ', false, ojson::error_handler_t::replace)});
    entries.push_back({"target/index.html",
                       fmt::format("<!doctype html><html><head><title>{} docs</title></head><body>"
                                   "<h1>{}</h1></body></html>\n",
                                   p.name, p.name)});
  }
  return MakeZip(entries);
}

// `sl validate`: the semantic manifest of the fixed model checked against the warehouse.
void SemanticValidationPlan(Plan& plan, const EngineInput& in, bool fail) {
  // --show-sql only changes the failure message, by appending the query.
  const bool showSql = std::find(in.args.begin(), in.args.end(), "--show-sql") != in.args.end();
  plan.Info("SL001", "SemanticValidationStarted", "Validating the semantic manifest");
  plan.Info("SL002", "SemanticManifestValid",
            "Semantic manifest is valid: 2 semantic models, 4 metrics, 3 saved queries");
  plan.Info("SL003", "WarehouseValidationStarted",
            "Running warehouse validations for 2 semantic models, 7 dimensions, 4 metrics");
  if (fail) {
    std::string msg =
        "Warehouse validation failed for metric 'revenue': column \"amount\" does not exist";
    if (showSql) msg += "\nSELECT SUM(amount) AS revenue FROM analytics.trips LIMIT 1";
    plan.Add("error", "SL005", "WarehouseValidationFailed", msg);
    return;
  }
  plan.Info("SL004", "WarehouseValidationPassed", "All semantic layer validations passed");
}

std::string FirstCommand(const std::vector<std::string>& args, size_t* index) {
  // Returns the first argument that is a known command word, so options placed before it are
  // skipped. When none is found, index is set to args.size() and the result is empty.
  static const std::set<std::string> kCommands = {
      "run",   "build", "compile", "test",  "seed",          "snapshot", "list",   "ls",
      "show",  "parse", "deps",    "clean", "clone",         "docs",     "source", "run-operation",
      "retry", "debug", "version", "init",  "build-project", "sl"};
  for (size_t i = 0; i < args.size(); ++i) {
    if (kCommands.count(args[i]) != 0) {
      *index = i;
      return args[i];
    }
  }
  *index = args.size();
  return {};
}

}  // namespace

namespace {

void AppendLogLine(std::string& log, std::string_view ts, std::string_view level,
                   std::string_view thread, std::string_view msg) {
  // Produces lines of the form "<ts> [info ] [MainThread]: <msg>", with the level left-aligned in
  // five columns.
  fmt::format_to(std::back_inserter(log), "{} [{:<5}] [{}]: {}\n", ts, level, thread, msg);
}

std::string CoreEventAt(std::string_view invocation_id, std::string_view level,
                        std::string_view code, std::string_view name, std::string_view msg,
                        std::string_view ts) {
  // The JSON is built by hand with keys in a fixed order. msg appears in both data and info, which
  // is why the reserve counts it twice. pid and thread are constants.
  std::string e;
  e.reserve(200 + 2 * msg.size() + invocation_id.size() + name.size());
  e += "{\"data\":{\"msg\":";
  AppendJsonString(e, msg);
  e += "},\"info\":{\"category\":\"\",\"code\":";
  AppendJsonString(e, code);
  e += ",\"extra\":{},\"invocation_id\":";
  AppendJsonString(e, invocation_id);
  e += ",\"level\":";
  AppendJsonString(e, level);
  e += ",\"msg\":";
  AppendJsonString(e, msg);
  e += ",\"name\":";
  AppendJsonString(e, name);
  e += ",\"pid\":4211,\"thread\":\"MainThread\",\"ts\":";
  AppendJsonString(e, ts);
  e += "}}";
  return e;
}

}  // namespace

std::string CoreEvent(std::string_view invocation_id, std::string_view level, std::string_view code,
                      std::string_view name, std::string_view msg,
                      std::chrono::system_clock::time_point ts) {
  // Formats the time point with Rfc3339 and delegates to CoreEventAt.
  return CoreEventAt(invocation_id, level, code, name, msg, Rfc3339(ts));
}

std::string LogZip(const std::vector<std::string>& events) {
  std::string log;
  for (const auto& text : events) {
    // Parsing without exceptions leaves invalid text as a discarded value. The at call below then
    // throws.
    auto e = nlohmann::json::parse(text, nullptr, false);
    // A missing info object, an info that is not an object, or a non-string field throws
    // json::exception. That event is then written as its raw text line.
    try {
      auto& info = e.at("info");
      AppendLogLine(log, info.value("ts", ""), info.value("level", ""),
                    info.value("thread", "MainThread"), info.value("msg", ""));
    } catch (const nlohmann::json::exception&) {
      log += text + "\n";
    }
  }
  return MakeZip({{"vyn.log", log}});
}

// Keeps the input and the project read from it together, so PlanRun needs nothing else.
struct EngineRun::State {
  EngineInput in;
  Project project;
};

EngineRun::EngineRun(std::unique_ptr<State> state) : state_(std::move(state)) {}
EngineRun::EngineRun(EngineRun&&) noexcept = default;
EngineRun& EngineRun::operator=(EngineRun&&) noexcept = default;
EngineRun::~EngineRun() = default;

// Contents are read only for the linters and for compile, which prints model code. Other commands
// read names alone. Returns nullopt when the archive is missing or cannot be read.
std::optional<EngineRun> EngineRun::Read(EngineInput in) {
  size_t command_at = 0;
  bool sql = in.type == "sqlfluff" || in.type == "sqlfmt";
  // Because of short-circuiting, FirstCommand is not evaluated for the linters.
  bool needs_content = sql || FirstCommand(in.args, &command_at) == "compile";
  bool readable = false;
  Project p = ReadProject(in, needs_content, &readable);
  if (!readable) return std::nullopt;
  return EngineRun(std::make_unique<State>(State{std::move(in), std::move(p)}));
}

// Needs a live state; an EngineRun that was moved from holds a null state_.
EngineOutput EngineRun::PlanRun() {
  EngineOutput out;
  const EngineInput& in = state_->in;
  const Project& p = state_->project;
  bool sql = in.type == "sqlfluff" || in.type == "sqlfmt";
  Plan plan;
  bool fail_runs = in.failure_mode == FailureMode::kFailRuns;
  int exit_code = 0;
  bool ok = true;
  bool target = false;
  std::vector<NodeResult> results;
  std::string command;
  std::vector<Node> selected;

  if (sql) {
    command = in.args.empty() ? "lint" : in.args[0];
    plan.Add("info", "Z052", "PrintEvent",
             fmt::format("Running sqlfluff {} on project {}", command, p.name));
    exit_code = SqlfluffPlan(plan, in, p, out);
    // A run failure is added after the normal linter output and forces exit code 2 and a failed
    // state.
    if (fail_runs) {
      plan.Add("error", "Z002", "MainEncounteredError",
               "Encountered an error:\nsqlfluff process exited unexpectedly");
      ok = false;
      exit_code = 2;
    }
  } else {
    size_t at = 0;
    command = FirstCommand(in.args, &at);
    // sub is the word after the command, as in "docs generate" or "sl validate".
    std::string sub = at + 1 < in.args.size() ? in.args[at + 1] : "";
    if (command == "debug") {
      // Either failure mode fails the connection test and gives exit 1. Only a run failure also
      // marks the state failed, so a connection failure ends "success" with exit 1.
      bool fail = fail_runs || in.failure_mode == FailureMode::kFailConnection;
      DebugPlan(plan, in, p, fail);
      exit_code = fail ? 1 : 0;
      ok = !fail_runs;
    } else if (command == "version") {
      plan.Print(fmt::format("Core:\n  - installed: {}\n  - latest:    {} - Up to date!",
                             kEngineVersion, kEngineVersion));
    } else {
      plan.Info("A001", "MainReportVersion",
                fmt::format("Running with vyn-core={}", kEngineVersion));
      plan.Info("E034", "AdapterRegistered",
                fmt::format("Registered adapter: {}={}", in.connection_type, kAdapterVersion));
      plan.Info("W013", "FoundStats", CountsLine(p));
      if (command == "run" || command == "retry") {
        selected = Select(p.nodes, in.args, {"model"});
        ok = Execute(plan, selected, fail_runs, results);
        target = true;
      } else if (command == "build") {
        selected = Select(p.nodes, in.args, {"seed"});
        auto more = Select(p.nodes, in.args, {"model", "snapshot"});
        selected.insert(selected.end(), more.begin(), more.end());
        more = Select(p.nodes, in.args, {"test"});
        selected.insert(selected.end(), more.begin(), more.end());
        ok = Execute(plan, selected, fail_runs, results);
        target = true;
      } else if (command == "test" || command == "seed" || command == "snapshot") {
        selected = Select(p.nodes, in.args, {command});
        ok = Execute(plan, selected, fail_runs, results);
        target = true;
      } else if (command == "list" || command == "ls") {
        for (auto& n : Select(p.nodes, in.args, {"model", "seed", "test", "snapshot"})) {
          plan.Print(fmt::format("{}.{}", p.name, n.name));
        }
        ok = !fail_runs;
      } else if (command == "show") {
        auto inl = OptionValues(in.args, {"--inline"});
        selected = Select(p.nodes, in.args, {"model", "seed", "snapshot"});
        std::string what = !inl.empty() ? "inline" : selected.empty() ? "" : selected.front().name;
        if (what.empty()) {
          plan.Add("error", "Z002", "MainEncounteredError",
                   "Encountered an error:\nRuntime Error\n  No node selected to show");
          ok = false;
        } else {
          plan.Print(
              fmt::format("Previewing node '{}':\n| station_id | name          | trips |\n"
                          "| ---------- | ------------- | ----- |\n"
                          "|          1 | Market St     |   412 |\n"
                          "|          2 | Embarcadero   |   377 |\n"
                          "|          3 | Townsend St   |   251 |\n",
                          what));
        }
      } else if (command == "compile") {
        selected = Select(p.nodes, in.args, {"model"});
        bool any_select = !OptionValues(in.args, {"--select", "-s", "--models", "-m"}).empty();
        // Model code is printed only when a selection flag was given. It is non-empty because Read
        // loads contents for compile.
        if (any_select) {
          for (auto& n : selected) {
            plan.Print(fmt::format("Compiled node '{}' is:\n{}", n.name, n.content));
          }
        }
        plan.Info("Q042", "CompiledNodes", fmt::format("Compiled {} nodes", selected.size()));
        target = true;
      } else if (command == "parse") {
        plan.Info("I011", "ParsePerfInfoPath", "Performance info: target/perf_info.json");
        target = true;
      } else if (command == "deps") {
        if (p.has_packages_file) {
          plan.Info("M016", "DepsInstallInfo", "Installing local packages");
          plan.Info("M017", "DepsUpToDate", "Up to date!");
        } else {
          plan.Add("warn", "M019", "DepsNoPackagesFound",
                   "Warning: No packages were found in packages.yml");
        }
      } else if (command == "docs" && sub == "generate") {
        plan.Info("Q026", "ConcurrencyLine", "Concurrency: 4 threads (target='default')");
        plan.Info("E040", "BuildingCatalog", "Building catalog");
        plan.Info("Q010", "CatalogWritten", "Catalog written to target/catalog.json");
        target = true;
      } else if (command == "sl" && sub == "validate") {
        SemanticValidationPlan(plan, in, fail_runs);
        ok = !fail_runs;
        // The target artifact is offered only when validation passed.
        target = ok;
      } else if (command.empty()) {
        plan.Add("error", "Z002", "MainEncounteredError",
                 "Encountered an error:\nNo command given to the engine");
        ok = false;
        exit_code = 2;
      } else {
        plan.Info("Z023", "StatsLine", "Done.");
      }
      // Adds the generic failure only to commands that have not already failed. An empty run
      // selection, which succeeds in Execute, gets it.
      if (fail_runs && ok) {
        plan.Add("error", "Z002", "MainEncounteredError",
                 "Encountered an error:\nRuntime Error\n  Database Error: connection refused");
        ok = false;
      }
    }
  }
  // A failure with no exit code becomes 1; an explicit 2 is kept.
  if (!ok && exit_code == 0) exit_code = 1;
  out.state = ok ? "success" : "failed";
  out.exit_code = exit_code;

  // The log artifact's text is written beside the events: cheaper than copying every event
  // for a later rendering, and the same lines `LogZip` makes.
  const auto& planned = plan.events();
  const auto n = static_cast<std::int64_t>(planned.size());
  const std::int64_t total_ms = in.duration.count();
  std::string log;
  out.events.reserve(planned.size());
  out.at_ms.reserve(planned.size());
  for (std::int64_t i = 0; i < n; ++i) {
    // Timestamps are spread evenly over the duration. With 1000 ms and 4 events they fall at 0,
    // 250, 500 and 750, so the last event lands before the end.
    std::int64_t at_ms = n == 0 ? 0 : total_ms * i / n;
    const auto& e = planned[static_cast<size_t>(i)];
    std::string ts = Rfc3339(in.start + std::chrono::milliseconds(at_ms));
    out.events.push_back(CoreEventAt(in.invocation_id, e.level, e.code, e.name, e.msg, ts));
    out.at_ms.push_back(at_ms);
    // The log line uses the same timestamp and level as its event.
    AppendLogLine(log, ts, e.level, "MainThread", e.msg);
  }
  // Artifacts are made when first downloaded: the manifest holds every node's code, and
  // building it for a large project would make every run slow to plan.
  if (target) {
    out.dir_artifacts.emplace_back("target.zip");
    out.artifacts["target.zip"] =
        std::make_shared<LazyBytes>([in, command, results = std::move(results)] {
          return TargetZip(in, ReadProject(in, true), command, results);
        });
  }
  // Every invocation gets the log artifact, failed ones included.
  out.file_artifacts.emplace_back("logs/vyn.log.zip");
  out.artifacts["logs/vyn.log.zip"] = std::make_shared<LazyBytes>([log = std::move(log)] {
    return MakeZip({{"vyn.log", log}});
  });
  return out;
}

}  // namespace emulator::detail
