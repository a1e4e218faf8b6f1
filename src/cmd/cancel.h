// `vyn cancel`: stops an invocation, by default the most recent one of the project.
#pragma once

#include <memory>
#include <string>

#include "cmd/command.h"
#include "cmd/session.h"
#include "dep/builder.h"

namespace vyn::cmd {

struct CancelOptions {
  std::string id;  // empty: the most recent cached invocation
};

Result<CancelOptions> readCancelOptions(const Command& command);
void runCancel(Session& session, const CancelOptions& options);
Handler cancelCommandHandler(dep::Builder& builder);
std::unique_ptr<Command> Cancel(dep::Builder& builder);

}  // namespace vyn::cmd
