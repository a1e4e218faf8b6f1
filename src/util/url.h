// Building URLs from values that came from outside (service replies, the command line).
#pragma once

#include <string>
#include <string_view>

namespace vyn::util {

// Percent-encodes every byte except the unreserved characters (letters, digits, "-", ".", "_",
// "~"), so the result is one path segment or one query value whatever the input holds: "/",
// "?", "#", "&", "=", "%", spaces and control characters are all encoded.
std::string PercentEncode(std::string_view value);

// PercentEncode for one path segment: a segment that is "." or ".." has its dots encoded too,
// since HTTP stacks resolve those steps before the request leaves and the URL would name another
// resource.
std::string PathSegment(std::string_view value);

}  // namespace vyn::util
