/*
 * Enforces the rule that a command takes no positional words: an empty list passes, and otherwise
 * the first stray word and the command's path are quoted into the error.
 */
#include "cmd/util/args.h"

#include "cmd/command.h"
#include "util/strings.h"

namespace vyn::cmd::util {

Result<void> NoArgs(const cmd::Command& command, const std::vector<std::string>& args) {
  if (args.empty()) return {};
  return Errf(
      "unknown argument {} for {}\nHint: ensure all arguments to flags like select and exclude are "
      "enclosed in quotes",
      vyn::util::Quote(args[0]), vyn::util::Quote(command.CommandPath()));
}

}  // namespace vyn::cmd::util
