#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace vyn::cmd {
class Command;
}

namespace vyn::cmd::util {

// Positional-argument rule of most remote commands: no positional words at all.
Result<void> NoArgs(const cmd::Command& command, const std::vector<std::string>& args);

}  // namespace vyn::cmd::util
