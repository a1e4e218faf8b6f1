// Run-and-follow: execute a command line remotely and follow it to its end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/client.h"
#include "state/manager.h"

namespace vyn::cmd::util {

// Sends the project with args, caches and announces the invocation id, streams the events into
// the logger, downloads the artifacts and returns the invocation's exit code (0 when detached).
// Every failure is fatal (status 1); the remote invocation keeps running.
std::int64_t InvokeVYN(cli::Client& client, state::Manager& manager,
                       const std::vector<std::string>& args, bool detach, bool download,
                       cli::RequestType requestType);

}  // namespace vyn::cmd::util
