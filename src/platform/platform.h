// Operating-system services behind one small interface (POSIX now).
#pragma once

#include <optional>
#include <string>

namespace vyn::platform {

// The user's home directory, or nullopt when it cannot be determined.
std::optional<std::string> HomeDir();

// True when the file descriptor is attached to a terminal (a console).
bool IsConsole(int fd);

}  // namespace vyn::platform
