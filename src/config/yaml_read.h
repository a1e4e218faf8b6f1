// Reading helpers shared by the configuration file readers (not part of the public API).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "util/result.h"

namespace vyn::config::yamlread {

// A document that parses as YAML but does not have the shape of the record.
class ShapeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Largest configuration file read; anything bigger is refused rather than read into memory.
inline constexpr uint64_t kMaxFileSize = 16u << 20;

// Reads the whole of a regular file of at most kMaxFileSize bytes; on failure the error is
// returned and *errnum (if given) is set (EINVAL: not a regular file, EFBIG: too large).
Result<std::string> ReadFile(const std::string& path, int* errnum = nullptr);

// Parses one YAML document. Throws YAML::Exception or ShapeError; callers convert.
// Text that is not valid UTF-8 is rejected before the parser sees it.
YAML::Node Parse(const std::string& text);

// The node of `key` in a mapping, or an undefined node. Throws ShapeError when `map` is
// neither a mapping nor null.
YAML::Node Field(const YAML::Node& map, const char* key, const char* record);

// Absent or null -> nullopt; scalar -> its text; anything else throws ShapeError.
std::optional<std::string> OptText(const YAML::Node& node, const char* key);
inline std::string Text(const YAML::Node& node, const char* key) {
  return OptText(node, key).value_or("");
}

// Absent or null -> nullopt; sequence of scalars -> texts (null items become "").
std::optional<std::vector<std::string>> OptTextList(const YAML::Node& node, const char* key);

// True when the node is absent or null.
bool Missing(const YAML::Node& node);

// Throws ShapeError unless the node is a mapping or missing.
void ExpectMapping(const YAML::Node& node, const char* what);

// Throws ShapeError unless the node is a sequence or missing.
void ExpectSequence(const YAML::Node& node, const char* what);

}  // namespace vyn::config::yamlread
