// UTF-8 validation with the strict rules: no overlong forms, no surrogates, nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace vyn::util {

// Length of the valid UTF-8 sequence at the start of s (1 for an ASCII byte), or 0 when it is
// not valid or s is empty.
std::size_t Utf8SequenceLength(std::string_view s);

// Offset of the first byte that breaks UTF-8, or std::string_view::npos when s is valid.
std::size_t InvalidUtf8Offset(std::string_view s);

}  // namespace vyn::util
