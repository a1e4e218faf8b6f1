/*
 * Runs the clean command in two steps. It deletes the project's clean targets below the working
 * directory, then hands a remote clean to RunProject. removeCleanTargets checks every target
 * before it deletes anything. strictlyBelow compares canonical paths one component at a time,
 * which keeps each target inside the root. cleanRun builds the remote argument list from clean's
 * own options and the project's color setting.
 */
#include "cmd/clean.h"

#include <filesystem>

#include "cli/forwarding.h"
#include "cli/log_flags.h"
#include "terminal/dlog/dlog.h"

namespace vyn::cmd {
namespace {

namespace fs = std::filesystem;

// Whether p lies strictly below root; both are canonical.
bool strictlyBelow(const fs::path& root, const fs::path& p) {
  // Walks both paths in step: every component of root must match p's, and p needs at least one
  // more, so root itself fails. Example: with root /a/b, p /a/b/c gives true, and p /a/bc gives
  // false at the third component (b against bc).
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return q != p.end();
}

}  // namespace

Result<CleanOptions> readCleanOptions(const Command& c) {
  OptionReader r(c);
  CleanOptions o;
  o.noDefer = r.Bool("no-defer");
  o.noColor = r.Bool("no-color");
  o.downloadArtifacts = r.Bool("download-artifacts");
  return r.Finish(o);
}

ProjectRun cleanRun(const CleanOptions& o, bool configColorsDisabled) {
  std::vector<std::string> args = {"clean"};
  if (o.noDefer) args.emplace_back("--no-defer");
  // Either the global --no-color or the project's color setting turns colors off in the remote
  // run.
  if (o.noColor || configColorsDisabled) args.emplace_back("--no-use-colors");
  args = cli::AppendCoreLogLevel(cli::GlobalLogLevel()->String(), std::move(args));
  return {std::move(args), false, o.downloadArtifacts, cli::RequestType::CLI};
}

Result<void> removeCleanTargets(const std::string& root, const std::vector<std::string>& targets) {
  std::error_code ec;
  const fs::path realRoot = fs::canonical(root, ec);
  // An unresolvable root is reported under the first target's name, or under the root's own name
  // when the list is empty.
  if (ec) return Err(targets.empty() ? root : targets.front());
  std::vector<fs::path> paths;
  for (const std::string& target : targets) {
    // lexically_normal folds a/../b into b but keeps a leading "..". The strictlyBelow check then
    // catches that "..".
    const fs::path rel = fs::path(target).lexically_normal();
    if (target.empty() || rel.has_root_name() || rel.has_root_directory()) return Err(target);
    // weakly_canonical follows symbolic links in the parts that exist, so a link leading out of
    // the root fails strictlyBelow. It accepts a missing tail, which is how a missing target
    // passes here. remove_all on a missing path removes nothing and reports no error.
    const fs::path resolved = fs::weakly_canonical(realRoot / rel, ec);
    if (ec || !strictlyBelow(realRoot, resolved)) return Err(target);
    // The lexical path is what gets removed, not the resolved one.
    paths.push_back(realRoot / rel);
  }
  // Removal starts only after every target has passed. It stops at the first failure, so later
  // targets stay in place.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    fs::remove_all(paths[i], ec);
    if (ec) return Err(targets[i]);
  }
  return {};
}

Handler cleanCommandHandler(dep::Builder& builder) {
  return [&builder](Command& c, const std::vector<std::string>&) -> Result<void> {
    Session session = OpenSession(builder);
    auto options = readCleanOptions(c);
    if (!options) dlog::Fatal(options.error().message());
    // The configuration load made the project root the working directory.
    std::error_code ec;
    const fs::path root = fs::current_path(ec);
    if (ec) dlog::Fatalf("Encountered an error removing {}", ".");
    if (auto removed = removeCleanTargets(root.string(), session.config.CleanTargets); !removed) {
      dlog::Fatalf("Encountered an error removing {}", removed.error());
    }
    // The remote clean runs only after every local removal has succeeded.
    RunProject(session, cleanRun(*options, session.config.ColorsDisabled));
    return {};
  };
}

std::unique_ptr<Command> Clean(dep::Builder& builder) {
  auto c = std::make_unique<Command>(
      "clean",
      "Delete all folders in the clean-targets list (usually the vyn_packages and target "
      "directories.)");
  c->args = ArgsRule::Free;
  c->Flags().Bool("no-defer", "", false,
                  "If set, do not defer to the state variable for resolving unselected nodes.");
  c->Flags().Bool("download-artifacts", "", true, "Download artifacts produced by the command");
  c->run = cleanCommandHandler(builder);
  return c;
}

}  // namespace vyn::cmd
