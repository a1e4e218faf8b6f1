/*
 * Chooses the archive root for an invocation: each extra path, or a file's parent, narrows the
 * working directory to the deepest ancestor both share. The project's place below that root is the
 * working directory with the root prefix cut off.
 */
#include "cli/archive.h"

#include <algorithm>

#include "platform/files.h"
#include "util/files.h"

namespace vyn::cli {

namespace {

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so a multi-byte character
// counts once.
size_t runeCount(std::string_view s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string absoluteFrom(const std::string& cwd, const std::string& path) {
  return util::IsAbsPath(path) ? util::CleanPath(path) : util::JoinPath(cwd, path);
}

}  // namespace

Result<std::string> findCommonPrefixDir(const std::string& a, const std::string& b) {
  std::string x = a;
  std::string y = b;
  while (x != y) {
    // On a tie y is cut. A path with more characters cannot be an ancestor of the other, so
    // cutting it loses no shared ancestor.
    std::string& longer = runeCount(x) > runeCount(y) ? x : y;
    std::string parent = util::ParentDir(longer);
    // A parent equal to its own path means the top was reached without the two paths meeting.
    if (parent == longer) return Errf("no common parent directory for {} and {}", a, b);
    longer = std::move(parent);
  }
  return x;
}

bool isDirectory(const std::string& path) {
  auto st = platform::Stat(path);
  return st && st->type == platform::FileType::Directory;
}

Result<ZipRoot> getZipRootAndProjectDir(const std::vector<std::string>& paths) {
  auto cwd = util::AbsPath("");
  if (!cwd) return Err(cwd.error());
  std::string root = *cwd;
  for (const auto& p : paths) {
    std::string abs = absoluteFrom(*cwd, p);
    std::string dir = isDirectory(abs) ? abs : util::ParentDir(abs);
    auto common = findCommonPrefixDir(root, dir);
    if (!common) return Err(common.error());
    root = std::move(*common);
  }
  ZipRoot out{root, ""};
  if (root != *cwd) {
    // Example: root /a and cwd /a/b give /b, then b. Root / gives a/b at once, since the root
    // already ends with '/'.
    out.projectSubdir = cwd->substr(std::min(root.size(), cwd->size()));
    if (!root.ends_with('/') && out.projectSubdir.starts_with('/')) out.projectSubdir.erase(0, 1);
  }
  return out;
}

}  // namespace vyn::cli
