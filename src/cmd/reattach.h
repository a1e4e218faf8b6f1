// `vyn reattach`: follows an existing invocation again (by default the most recent one) and, when
// it had already finished, downloads its artifacts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cmd/command.h"
#include "cmd/session.h"
#include "dep/builder.h"

namespace vyn::cmd {

struct ReattachOptions {
  std::string id;  // empty: the most recent cached invocation
  bool downloadArtifacts = true;
};

Result<ReattachOptions> readReattachOptions(const Command& command);
void runReattach(Session& session, const ReattachOptions& options);
Handler reattachCommandHandler(dep::Builder& builder);
std::unique_ptr<Command> Reattach(dep::Builder& builder);

// Where the replay starts: at most the last 50 of `count` events.
std::int64_t reattachOffset(std::int64_t count);

}  // namespace vyn::cmd
