#include "cmd/docs_serve.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "cli/forwarding.h"
#include "cmd/project_commands.h"
#include "cmd/util/static_server.h"
#include "platform/platform.h"
#include "terminal/dlog/dlog.h"

namespace vyn::cmd {
namespace {

// The served folder holds compiled SQL and manifests: it is offered to this machine only.
constexpr const char* kListenHost = "127.0.0.1";
constexpr const char* kURLHost = "localhost";

}  // namespace

Result<DocsServeOptions> readDocsServeOptions(const Command& c) {
  OptionReader r(c);
  DocsServeOptions o;
  o.port = r.Int("port");
  o.browser = r.Bool("browser");
  o.noBrowser = r.Bool("no-browser");
  return r.Finish(o);
}

Result<void> openBrowser(const std::string& url) { return platform::OpenURL(url); }

void runDocsServe(const DocsServeOptions& o) {
  if (o.port < 0 || o.port > 65535) {
    dlog::Fatalf("listen tcp {}:{}: invalid port", kListenHost, o.port);
  }
  // Bound before the browser opens, so the page it asks for is there and a port in use fails
  // before anything else happens.
  util::StaticServer server("target");
  auto bound = server.Bind(kListenHost, static_cast<int>(o.port));
  if (!bound) dlog::Fatal(bound.error());
  const std::string url = fmt::format("http://{}:{}", kURLHost, *bound);

  if (o.browser && !o.noBrowser) {
    if (auto opened = openBrowser(url); !opened) dlog::Fatal(opened.error());
  }
  dlog::Infof("Serving docs at {}\n", *bound);
  dlog::Infof("To access from your browser, navigate to {}\n\n", url);
  dlog::Infoln("Press Ctrl+C to exit.");

  // Ctrl-C (or a termination request) stops the server; the command then ends normally. The
  // handler runs on a thread of its own and may still be inside Stop when Serve returns, so it
  // reaches the server through a guarded pointer that is cleared before the server goes away.
  struct StopTarget {
    std::mutex mu;
    util::StaticServer* server = nullptr;
  };
  auto target = std::make_shared<StopTarget>();
  target->server = &server;
  platform::OnTerminationSignal([target](platform::TerminationSignal) {
    std::lock_guard lock(target->mu);
    if (target->server != nullptr) target->server->Stop();
  });
  auto served = server.Serve();
  {
    std::lock_guard lock(target->mu);
    target->server = nullptr;
  }
  if (!served) dlog::Fatal(served.error());
}

Handler docsServeCommandHandler() {
  return [](Command& c, const std::vector<std::string>&) -> Result<void> {
    if (auto ok = cli::CheckCmdFlagsForUnsupportedFlag(c); !ok) {
      dlog::Fatalf("Encountered an error validating flags: {}", ok.error());
    }
    auto options = readDocsServeOptions(c);
    if (!options) dlog::Fatal(options.error().message());
    runDocsServe(*options);
    return {};
  };
}

std::unique_ptr<Command> DocsServe(dep::Builder&) {
  auto c = std::make_unique<Command>("serve", "Serve the documentation website for your project");
  c->args = ArgsRule::Free;
  const std::string browserHelp =
      "Whether or not to open a local web browser after starting the server.";
  FlagSet& f = c->Flags();
  f.Bool("browser", "", true, browserHelp);
  f.Bool("no-browser", "", false, browserHelp);
  f.Int("port", "", 8080, "Specify the port number for the docs server.");
  DeclareOptions(
      *c, RefusedOptions({"profile", "profiles-dir", "project-dir", "target-path", "target"}));
  f.String("vars", "", "", "").hidden = true;
  c->run = docsServeCommandHandler();
  return c;
}

}  // namespace vyn::cmd
