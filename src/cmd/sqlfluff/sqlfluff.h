// `vyn sqlfluff lint|fix|format`: the linter runs remotely and its exit code becomes ours.
#pragma once

#include <memory>

#include "cmd/command.h"
#include "dep/builder.h"

namespace vyn::sqlfluff {

std::unique_ptr<cmd::Command> Lint(dep::Builder& builder);
std::unique_ptr<cmd::Command> Fix(dep::Builder& builder);
std::unique_ptr<cmd::Command> Format(dep::Builder& builder);

cmd::Handler lintCommandHandler(dep::Builder& builder);
cmd::Handler fixCommandHandler(dep::Builder& builder);
cmd::Handler formatCommandHandler(dep::Builder& builder);

}  // namespace vyn::sqlfluff
