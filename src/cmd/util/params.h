// Rewriting of Windows-style paths in the engine's arguments before they are sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vyn::cmd::util {

// Each argument with every value that names an existing file or directory (after turning
// backslashes into slashes and cleaning) replaced by its cleaned forward-slash form.
std::vector<std::string> normalizeParams(const std::vector<std::string>& args);

// The candidate path values of one argument: selector operators ("+", "@") and quotes dropped,
// split at blanks and commas, and of each piece the part after its last ":".
std::vector<std::string> extractValues(std::string_view arg);

// The cleaned forward-slash form of value when something exists there (relative to the working
// directory), otherwise value unchanged.
std::string normalizeValidPath(const std::string& value);

}  // namespace vyn::cmd::util
