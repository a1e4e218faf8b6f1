// Strict YAML reading shared by the configuration file readers and the checks of YAML-valued
// options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace vyn::config::yamlread {

// Any failure to read a document: the text is not YAML, or not YAML of the expected shape.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text that a strict YAML 1.1 parser refuses, or a mapping that repeats a key.
class SyntaxError : public ReadError {
 public:
  using ReadError::ReadError;
};

// A document that parses as YAML but does not have the shape of the record.
class ShapeError : public ReadError {
 public:
  using ReadError::ReadError;
};

// One node of a parsed document. Nodes are immutable and shared: an alias is the node its
// anchor names, never a copy, so a document of nested aliases costs no more than its text.
class Node {
 public:
  enum class Kind { Null, Scalar, Sequence, Mapping };
  struct Data;
  using Entry = std::pair<Node, Node>;

  Node() = default;  // undefined: the key was not there
  explicit Node(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

  bool IsDefined() const { return data_ != nullptr; }
  bool IsNull() const;
  bool IsScalar() const;
  bool IsSequence() const;
  bool IsMap() const;
  Kind kind() const;

  // The text of a scalar (empty for anything else).
  const std::string& Scalar() const;
  // 1-based line where the node starts (0 when undefined).
  size_t Line() const;
  // Items of a sequence; entries of a mapping in document order (empty for anything else).
  const std::vector<Node>& items() const;
  const std::vector<Entry>& entries() const;
  size_t size() const;
  std::vector<Node>::const_iterator begin() const { return items().begin(); }
  std::vector<Node>::const_iterator end() const { return items().end(); }

 private:
  std::shared_ptr<const Data> data_;
};

struct Node::Data {
  Kind kind = Kind::Null;
  size_t line = 0;
  std::string text;
  std::vector<Node> items;
  std::vector<Entry> entries;
};

// Largest configuration file read; anything bigger is refused rather than read into memory.
inline constexpr uint64_t kMaxFileSize = 16u << 20;

// Deepest nesting of collections accepted in a document.
inline constexpr size_t kMaxDepth = 512;

// Reads the whole of a regular file of at most kMaxFileSize bytes; on failure the error is
// returned and *errnum (if given) is set (EINVAL: not a regular file, EFBIG: too large).
Result<std::string> ReadFile(const std::string& path, int* errnum = nullptr);

// Parses a stream of at most one YAML document (an empty stream is a null node). Throws
// SyntaxError for anything a strict YAML 1.1 parser refuses, for a mapping that repeats a key,
// for text that is not valid UTF-8 and for nesting deeper than kMaxDepth.
Node Parse(const std::string& text);

// The node of `key` in a mapping, or an undefined node. Throws ShapeError when `map` is
// neither a mapping nor null.
Node Field(const Node& map, const char* key, const char* record);

// Absent or null -> nullopt; scalar -> its text; anything else throws ShapeError.
std::optional<std::string> OptText(const Node& node, const char* key);
inline std::string Text(const Node& node, const char* key) {
  return OptText(node, key).value_or("");
}

// Absent or null -> nullopt; sequence of scalars -> texts (null items become "").
std::optional<std::vector<std::string>> OptTextList(const Node& node, const char* key);

// True when the node is absent or null.
bool Missing(const Node& node);

// Throws ShapeError unless the node is a mapping or missing.
void ExpectMapping(const Node& node, const char* what);

// Throws ShapeError unless the node is a sequence or missing.
void ExpectSequence(const Node& node, const char* what);

}  // namespace vyn::config::yamlread
