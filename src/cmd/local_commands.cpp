/*
 * Implements `clean`, which deletes the configured clean targets below the working directory and
 * then forwards a `clean` invocation to the remote service, and `docs serve`, which serves
 * ./target over HTTP on the loopback address. `removeCleanTargets` checks every target before
 * deleting any, using `strictlyBelow` to keep deletions inside the project root. The docs handler
 * binds first, then optionally opens the browser, then serves until a termination signal stops the
 * server.
 */
#include "cmd/local_commands.h"

#include <filesystem>

#include <fmt/format.h>

#include "cli/forwarding.h"
#include "cli/log_flags.h"
#include "cmd/util/invoke.h"
#include "cmd/util/static_server.h"
#include "platform/platform.h"
#include "state/manager.h"
#include "terminal/dlog/dlog.h"

namespace vyn::cmd {
namespace {

namespace fs = std::filesystem;

// Unwraps a result or ends the command with the error's message; on success the value is moved
// out.
template <class T>
T mustGet(Result<T> value) {
  if (!value) dlog::Fatal(value.error().message());
  return std::move(*value);
}

// Whether p lies strictly below root; both are canonical.
bool strictlyBelow(const fs::path& root, const fs::path& p) {
  // Compares whole path components, so a root of /a/b accepts /a/b/c, but rejects /a/bc because
  // "b" and "bc" differ, and rejects /a/b itself because nothing follows the root.
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return q != p.end();
}

constexpr const char* kDocsHost = "127.0.0.1";
constexpr const char* kDocsURLHost = "localhost";

}  // namespace

Result<void> removeCleanTargets(const std::string& root, const std::vector<std::string>& targets) {
  std::error_code ec;
  const fs::path realRoot = fs::canonical(root, ec);
  // When the root cannot be resolved, the error names the first target, or the root if there are
  // no targets.
  if (ec) return Err(targets.empty() ? root : targets.front());
  // The project file comes with the project and is not trusted to name what gets deleted.
  std::vector<fs::path> paths;
  // Every target is checked before any removal, so one bad entry leaves the whole tree untouched.
  for (const std::string& target : targets) {
    const fs::path rel = fs::path(target).lexically_normal();
    // Empty, absolute and rooted entries are refused outright, e.g. "/tmp" or "C:x".
    if (target.empty() || rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) {
      return Err(target);
    }
    // Resolving symlinks in the existing part of the path catches escapes: "../other" under /proj
    // resolves to /other and is refused. "." resolves to the root itself, which is not strictly
    // below it, so it is refused too.
    const fs::path resolved = fs::weakly_canonical(realRoot / rel, ec);
    if (ec || !strictlyBelow(realRoot, resolved)) return Err(target);
    paths.push_back(realRoot / rel);
  }
  // Removal stops at the first failure; targets removed before it stay removed, and the error
  // names the failing target.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    fs::remove_all(paths[i], ec);
    if (ec) return Err(targets[i]);
  }
  return {};
}

Handler cleanCommandHandler(dep::Builder& builder) {
  return [&builder](Command& command, const std::vector<std::string>&) -> Result<void> {
    auto config = builder.LoadConfiguration();
    if (!config) dlog::Fatalf("Encountered an error loading configuration: {}", config.error());
    auto manager = builder.GetStateManager(*config);
    if (!manager) dlog::Fatalf("Encountered an error loading state: {}", manager.error());
    auto client = builder.CreateVYNClient(*config);

    // The local folders are removed before the remote call, and a failed removal ends the command
    // before anything is sent.
    std::error_code ec;
    const fs::path root = fs::current_path(ec);
    if (ec) dlog::Fatalf("Encountered an error removing {}", ".");
    if (auto removed = removeCleanTargets(root.string(), config->CleanTargets); !removed) {
      dlog::Fatalf("Encountered an error removing {}", removed.error());
    }

    // The forwarded arguments are "clean", plus `--no-defer` when set, `--no-use-colors` when
    // colors are off by flag or by config, and the global log level.
    std::vector<std::string> args = {"clean"};
    args = mustGet(cli::AppendFlags(cli::BoolFlag, command, std::move(args), {"no-defer"}));
    if (mustGet(command.GetBool("no-color")) || config->ColorsDisabled) {
      args.emplace_back("--no-use-colors");
    }
    args = cli::AppendCoreLogLevel(cli::GlobalLogLevel()->String(), std::move(args));

    const bool download = mustGet(command.GetBool("download-artifacts"));
    util::InvokeVYN(*client, **manager, args, false, download, cli::RequestType::CLI);
    return {};
  };
}

std::unique_ptr<Command> Clean(dep::Builder& builder) {
  auto c = std::make_unique<Command>(
      "clean",
      "Delete all folders in the clean-targets list (usually the vyn_packages and target "
      "directories.)");
  c->Flags().Bool("no-defer", "", false,
                  "If set, do not defer to the state variable for resolving unselected nodes.");
  c->Flags().Bool("download-artifacts", "", true, "Download artifacts produced by the command");
  c->run = cleanCommandHandler(builder);
  return c;
}

Result<void> openBrowser(const std::string& url) { return platform::OpenURL(url); }

Handler docsServeCommandHandler() {
  return [](Command& command, const std::vector<std::string>&) -> Result<void> {
    if (auto ok = cli::CheckCmdFlagsForUnsupportedFlag(command); !ok) {
      dlog::Fatalf("Encountered an error validating flags: {}", ok.error());
    }
    // The port is range-checked before Bind so a value outside 0..65535 is reported instead of
    // being truncated by the int cast.
    const std::int64_t port = mustGet(command.GetInt("port"));
    const bool browser = mustGet(command.GetBool("browser"));
    const bool noBrowser = mustGet(command.GetBool("no-browser"));

    // Loopback only: the served folder holds compiled SQL and manifests.
    util::StaticServer server("target");
    if (port < 0 || port > 65535) dlog::Fatalf("listen tcp {}:{}: invalid port", kDocsHost, port);
    const int bound = mustGet(server.Bind(kDocsHost, static_cast<int>(port)));
    // The URL uses the port that Bind returned, so a requested port of 0 is announced as the port
    // actually chosen.
    const std::string url = fmt::format("http://{}:{}", kDocsURLHost, bound);

    // Defaults open the browser; `--no-browser` or `--browser=false` each prevent it.
    if (browser && !noBrowser) {
      if (auto opened = openBrowser(url); !opened) dlog::Fatal(opened.error());
    }
    dlog::Infof("Serving docs at {}\n", bound);
    dlog::Infof("To access from your browser, navigate to {}\n\n", url);
    dlog::Infoln("Press Ctrl+C to exit.");

    // Ctrl-C (or a termination request) ends the server; the command then ends normally.
    platform::OnTerminationSignal([&server](platform::TerminationSignal) { server.Stop(); });
    if (auto served = server.Serve(); !served) dlog::Fatal(served.error());
    return {};
  };
}

// The hidden string flags are accepted so they parse, but they stay out of help and the handler
// never reads them; `target` also takes the shorthand `-t`.
std::unique_ptr<Command> DocsServe(dep::Builder&) {
  auto c = std::make_unique<Command>("serve", "Serve the documentation website for your project");
  const std::string browserHelp =
      "Whether or not to open a local web browser after starting the server.";
  FlagSet& f = c->Flags();
  f.Bool("browser", "", true, browserHelp);
  f.Bool("no-browser", "", false, browserHelp);
  f.Int("port", "", 8080, "Specify the port number for the docs server.");
  for (const char* name : {"profile", "profiles-dir", "project-dir", "target-path"}) {
    f.String(name, "", "", "").hidden = true;
  }
  f.String("target", "t", "", "").hidden = true;
  f.String("vars", "", "", "").hidden = true;
  c->run = docsServeCommandHandler();
  return c;
}

}  // namespace vyn::cmd
