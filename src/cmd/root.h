#pragma once

#include "dep/builder.h"

namespace vyn::cmd {

// Builds the command tree, runs the command line and returns the process exit status.
int Execute(dep::Builder& builder, int argc, char** argv);

}  // namespace vyn::cmd
