// Manual pages and shell completions generated from the real command tree, so that they cover
// every command and option the program has.
#pragma once

#include <map>
#include <string>

#include "cmd/command.h"

namespace vyn::docgen {

// File name ("vyn.1", "vyn-run.1", "vyn-sl-query.1", ...) → roff text, one page per command.
std::map<std::string, std::string> ManPages(const cmd::Command& root, const std::string& version);
// The page name of a command: its path joined with "-".
std::string PageName(const cmd::Command& c);

std::string BashCompletion(const cmd::Command& root);
std::string ZshCompletion(const cmd::Command& root);
std::string FishCompletion(const cmd::Command& root);

}  // namespace vyn::docgen
