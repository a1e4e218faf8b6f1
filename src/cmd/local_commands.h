// The two project commands that act on local files: `clean` and `docs serve`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "dep/builder.h"
#include "util/result.h"

namespace vyn::cmd {

std::unique_ptr<Command> Clean(dep::Builder& builder);
Handler cleanCommandHandler(dep::Builder& builder);

std::unique_ptr<Command> DocsServe(dep::Builder& builder);
Handler docsServeCommandHandler();

// Opens the URL in the user's default browser without waiting for it.
Result<void> openBrowser(const std::string& url);

// Removes each clean target below root, in order. Before anything is removed every target must
// resolve strictly below root (no absolute paths, no ".." steps or symbolic links leading out,
// not root itself). A missing target counts as removed. On failure returns the target's text.
Result<void> removeCleanTargets(const std::string& root, const std::vector<std::string>& targets);

}  // namespace vyn::cmd
