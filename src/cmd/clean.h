// `vyn clean`: deletes the project's clean targets below the project root, then runs the remote
// engine's clean.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/session.h"
#include "dep/builder.h"
#include "util/result.h"

namespace vyn::cmd {

struct CleanOptions {
  bool noDefer = false;
  bool noColor = false;  // the global --no-color
  bool downloadArtifacts = true;
};

Result<CleanOptions> readCleanOptions(const Command& c);

// The remote part: only clean's own options, never the forwarded global ones.
ProjectRun cleanRun(const CleanOptions& o, bool configColorsDisabled);

// Removes each clean target below root, in order. Before anything is removed every target must
// resolve strictly below root (no absolute paths, no ".." steps or symbolic links leading out,
// not root itself): the project file comes with the project and is not trusted to name what gets
// deleted. A missing target counts as removed. The error's text is the offending target.
Result<void> removeCleanTargets(const std::string& root, const std::vector<std::string>& targets);

std::unique_ptr<Command> Clean(dep::Builder& builder);
Handler cleanCommandHandler(dep::Builder& builder);

}  // namespace vyn::cmd
