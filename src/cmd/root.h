#pragma once

#include <memory>

#include "cmd/command.h"
#include "dep/builder.h"

namespace vyn::cmd {

// The root command `vyn` with its global options, pre-run and handler.
std::unique_ptr<Command> Root(dep::Builder& builder);
// The whole command tree.
std::unique_ptr<Command> CreateRootCommand(dep::Builder& builder);
std::unique_ptr<Command> Version(dep::Builder& builder);

// Builds the command tree, runs the command line and returns the process exit status.
int Execute(dep::Builder& builder, int argc, char** argv);

}  // namespace vyn::cmd
