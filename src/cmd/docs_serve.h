// `vyn docs serve`: serves ./target of the working directory over HTTP on the loopback interface
// and opens the browser on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cmd/command.h"
#include "dep/builder.h"
#include "util/result.h"

namespace vyn::cmd {

struct DocsServeOptions {
  std::int64_t port = 8080;  // 0: any free port, announced once bound
  bool browser = true;
  bool noBrowser = false;
};

Result<DocsServeOptions> readDocsServeOptions(const Command& c);

// Binds, opens the browser, announces the URL and serves until interrupted. Failures are fatal.
void runDocsServe(const DocsServeOptions& o);

// Opens the URL in the user's default browser without a shell and without waiting for it.
Result<void> openBrowser(const std::string& url);

std::unique_ptr<Command> DocsServe(dep::Builder& builder);
Handler docsServeCommandHandler();

}  // namespace vyn::cmd
