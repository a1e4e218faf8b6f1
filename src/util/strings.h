#pragma once

#include <string>
#include <string_view>

namespace vyn::util {

// The text in double quotes with backslash escapes for quotes, backslashes and control
// characters, as the %q verb of the messages writes it.
std::string Quote(std::string_view text);

}  // namespace vyn::util
