// File-system helpers: existence checks, path texts and error texts.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace vyn::util {

// True when the path can be inspected, false when it does not exist, any other failure as error.
Result<bool> DoesExist(const std::string& path);

// Path texts with the usual lexical rules: Clean removes "." and ".." steps, doubled and
// trailing separators ("" becomes "."); JoinPath skips empty parts and cleans the result
// ("" when every part is empty); AbsPath resolves against the working directory and cleans.
std::string CleanPath(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);
// The cleaned path without its last element ("." for a bare name, "/" for "/").
std::string ParentDir(std::string_view path);
bool IsAbsPath(std::string_view path);
Result<std::string> AbsPath(std::string_view path);

// The system's text for an errno value, in lower case like our other messages. Thread-safe.
std::string ErrnoText(int errnum);

// "op path: reason" for a failed system call, with the reason from errno.
Error SysError(std::string_view op, std::string_view path, int errnum);

}  // namespace vyn::util
