/*
 * Path helpers that work on text alone, except DoesExist and AbsPath, which ask the file system.
 * JoinPath, ParentDir and AbsPath all end in CleanPath, and failures become error values worded
 * through ErrnoText.
 */
#include "util/files.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace vyn::util {

std::string ErrnoText(int errnum) {
  // The standard library's text is the C library's, fetched in a thread-safe way.
  std::string reason = std::generic_category().message(errnum);
  // Only an ASCII capital first letter is lowered; for example, "No such file or directory"
  // becomes "no such file or directory".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = char(reason[0] - 'A' + 'a');
  return reason;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(errnum)));
}

Result<bool> DoesExist(const std::string& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // status follows symbolic links, so a link whose target is missing reports false. Any other
  // failure, such as a denied search, becomes an error.
  if (!ec) return true;
  if (ec == std::errc::no_such_file_or_directory) return false;
  return Err(SysError("stat", path, ec.value()));
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." steps of a relative path that cannot be removed
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only elements beyond the kept leading ".." steps can be removed. For "a/../../b", the
      // first ".." pops "a" and the second is kept, giving "../b". In a rooted path, a ".." at the
      // root is dropped, so "/../x" becomes "/x".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string ParentDir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/x" yields "/" rather than an empty text, which would clean to ".".
  return CleanPath(path.substr(0, slash + 1));
}

Result<std::string> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Errf("getwd: {}", ErrnoText(ec.value()));
  return JoinPath(cwd.string(), path);
}

}  // namespace vyn::util
