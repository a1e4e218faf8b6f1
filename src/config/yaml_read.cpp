#include "config/yaml_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "util/files.h"

namespace vyn::config::yamlread {
namespace {

const char* KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return "a text";
    default:
      return "nothing";
  }
}

[[noreturn]] void Mismatch(const YAML::Node& node, const char* key, const char* want) {
  throw ShapeError(fmt::format("line {}: '{}' must be {}, not {}", node.Mark().line + 1, key, want,
                               KindName(node)));
}

// Offset of the first byte that breaks UTF-8 (overlongs, surrogates and values past U+10FFFF
// included), or npos.
size_t InvalidUTF8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (i + len > n) return i;
    if (p[i + 1] < lo || p[i + 1] > hi) return i;
    for (size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
    }
    i += len;
  }
  return std::string::npos;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, int* errnum) {
  auto fail = [&](const char* op) -> Result<std::string> {
    const int e = errno;
    if (errnum != nullptr) *errnum = e;
    return Err(util::SysError(op, path, e));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open");
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      auto err = fail("read");
      ::close(fd);
      return err;
    }
    if (got == 0) break;
    out.append(buf, size_t(got));
  }
  ::close(fd);
  return out;
}

YAML::Node Parse(const std::string& text) {
  if (size_t bad = InvalidUTF8(text); bad != std::string::npos) {
    const size_t line = 1 + size_t(std::count(text.begin(), text.begin() + long(bad), '\n'));
    throw ShapeError(fmt::format("line {}: invalid UTF-8 byte 0x{:02x}", line,
                                 static_cast<unsigned char>(text[bad])));
  }
  return YAML::Load(text);
}

bool Missing(const YAML::Node& node) { return !node.IsDefined() || node.IsNull(); }

void ExpectMapping(const YAML::Node& node, const char* what) {
  if (!Missing(node) && !node.IsMap()) Mismatch(node, what, "a mapping");
}

void ExpectSequence(const YAML::Node& node, const char* what) {
  if (!Missing(node) && !node.IsSequence()) Mismatch(node, what, "a list");
}

YAML::Node Field(const YAML::Node& map, const char* key, const char* record) {
  ExpectMapping(map, record);
  if (Missing(map)) return YAML::Node(YAML::NodeType::Undefined);
  for (const auto& kv : map) {
    if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

std::optional<std::string> OptText(const YAML::Node& node, const char* key) {
  if (Missing(node)) return std::nullopt;
  if (!node.IsScalar()) Mismatch(node, key, "a text");
  return node.Scalar();
}

std::optional<std::vector<std::string>> OptTextList(const YAML::Node& node, const char* key) {
  if (Missing(node)) return std::nullopt;
  if (!node.IsSequence()) Mismatch(node, key, "a list of texts");
  std::vector<std::string> out;
  out.reserve(node.size());
  for (const auto& item : node) {
    if (item.IsNull()) {
      out.emplace_back();
    } else if (item.IsScalar()) {
      out.push_back(item.Scalar());
    } else {
      Mismatch(item, key, "a list of texts");
    }
  }
  return out;
}

}  // namespace vyn::config::yamlread
