#include "config/yaml_read.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/files.h"
#include "util/files.h"
#include "util/utf8.h"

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

[[noreturn]] void Mismatch(const YAML::Node& node, const std::string& key, const char* want) {
  throw ShapeError(fmt::format("line {}: '{}' must be {}, not {}", node.Mark().line + 1, key, want,
                               KindName(node)));
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, int* errnum) {
  auto fail = [&](const char* op, int e) -> Result<std::string> {
    if (errnum != nullptr) *errnum = e;
    return Err(util::SysError(op, path, e));
  };
  auto refuse = [&](int e, std::string message) -> Result<std::string> {
    if (errnum != nullptr) *errnum = e;
    return Err(std::move(message));
  };
  const auto notRegular = [&] {
    return refuse(EINVAL, fmt::format("open {}: not a regular file", path));
  };
  const auto tooLarge = [&] {
    return refuse(EFBIG, fmt::format("read {}: larger than {} MB", path, kMaxFileSize >> 20));
  };
  // Checked before opening: opening a FIFO would wait for a writer, and a device may never end.
  auto before = platform::Stat(path);
  if (!before) return fail("open", before.error());
  if (before->type == platform::FileType::Directory) return fail("read", EISDIR);
  if (before->type != platform::FileType::Regular) return notRegular();
  auto file = platform::File::Open(path, platform::File::Mode::Read);
  if (!file) return fail("open", file.error());
  auto status = file->Status();
  if (!status) return fail("read", status.error());
  if (status->type != platform::FileType::Regular) return notRegular();
  if (status->size > kMaxFileSize) return tooLarge();
  // The file may grow while it is read: never take more than the limit.
  std::string text;
  text.reserve(static_cast<size_t>(status->size));
  char buffer[65536];
  for (;;) {
    auto n = file->Read(buffer, sizeof buffer);
    if (!n) return fail("read", n.error());
    if (*n == 0) break;
    if (text.size() + *n > kMaxFileSize) return tooLarge();
    text.append(buffer, *n);
  }
  return text;
}

YAML::Node Parse(const std::string& text) {
  if (size_t bad = util::InvalidUtf8Offset(text); bad != std::string::npos) {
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
      Mismatch(item, (std::string(key) + " entry").c_str(), "a text");
    }
  }
  return out;
}

}  // namespace vyn::config::yamlread
