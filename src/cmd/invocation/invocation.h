// `vyn invocation list`: the project's active invocations.
#pragma once

#include <memory>
#include <vector>

#include "cli/client.h"
#include "cli/records.h"
#include "cmd/command.h"
#include "config/cli.h"
#include "dep/builder.h"

namespace vyn::invocation {

// The `invocation` group with its subcommands.
std::unique_ptr<cmd::Command> Invocation(dep::Builder& builder);
std::unique_ptr<cmd::Command> List(dep::Builder& builder);
cmd::Handler listCommandHandler(dep::Builder& builder);
// Lists the project's invocations; fatal when the service fails.
void runList(cli::Client& client, const config::CLI& config);

// "Active Invocations:", then five rows and an empty line per invocation, at info level.
void listRenderResult(const std::vector<cli::GetInvocationResponse>& invocations);

}  // namespace vyn::invocation
