// `vyn cancel`: stops an invocation, by default the most recent one of the project.
#pragma once

#include <memory>

#include "cmd/command.h"
#include "dep/builder.h"

namespace vyn::cmd {

std::unique_ptr<Command> Cancel(dep::Builder& builder);
Handler cancelCommandHandler(dep::Builder& builder);

}  // namespace vyn::cmd
