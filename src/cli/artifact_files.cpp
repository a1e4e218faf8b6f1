#include "cli/artifact_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>

#include "platform/platform.h"
#include "util/files.h"
#include "zip/reader.h"

namespace vyn::cli {
namespace {

constexpr std::string_view kLogsDir = "logs";

// Names come from the service and from archives it sends. Backslashes count as separators here
// so that a name that would climb out on Windows is refused everywhere.
std::string slashed(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool hasVolume(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' &&
         ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
}

bool climbsOut(std::string_view cleaned) { return cleaned == ".." || cleaned.starts_with("../"); }

// The cleaned target of an entry inside dir (itself clean and relative), or nullopt when the
// entry would land outside it.
std::optional<std::string> targetInside(const std::string& dir, std::string_view entryName) {
  const std::string name = slashed(entryName);
  if (name.empty() || name.front() == '/' || hasVolume(name)) return std::nullopt;
  const std::string target = util::CleanPath(dir + "/" + name);
  if (dir == ".") {
    if (climbsOut(target)) return std::nullopt;
  } else if (target != dir && !target.starts_with(dir + "/")) {
    return std::nullopt;
  }
  return target;
}

Result<void> mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Err(util::SysError("mkdir", dir, ENOTDIR));
  }
  const std::string parent = util::ParentDir(dir);
  if (parent != dir) {
    if (auto r = mkdirAll(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0777) != 0) {
    const int err = errno;
    // Another extraction may have created it meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Err(util::SysError("mkdir", dir, err));
  }
  return {};
}

// A name in target's directory that no other extraction (thread or process) will pick.
std::string tempNameFor(const std::string& target) {
  static std::atomic<uint64_t> counter{0};
  const auto tick =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string dir = util::ParentDir(target);
  const std::string base =
      target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
  return fmt::format("{}/.{}.{}-{:x}-{:x}.tmp", dir, base, ::getpid(), counter.fetch_add(1),
                     tick & 0xFFFFFF);
}

// A read-only target must make the extraction fail, as opening it for writing would; checked
// before the new content is renamed over it. The mode bits are consulted too because the
// superuser passes access() regardless of them.
Result<void> checkReplaceable(const std::string& target) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Err(util::SysError("open", target, errno));
  }
  if (S_ISDIR(st.st_mode)) return Err(util::SysError("open", target, EISDIR));
  if (::access(target.c_str(), W_OK) != 0) return Err(util::SysError("open", target, errno));
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    return Err(util::SysError("open", target, EACCES));
  return {};
}

Result<void> extractFile(const zip::Reader& archive, uint64_t index, const zip::EntryInfo& info,
                         const std::string& target) {
  if (auto r = checkReplaceable(target); !r) return r;
  auto content = archive.openEntry(index, info.name);
  if (!content) return Err(content.error());

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = tempNameFor(target);
    // Registered first, so a signal or a fatal exit during extraction leaves no partial file.
    platform::TrackTempFile(tmp);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                static_cast<mode_t>(info.perm));
    if (fd < 0) {
      const int err = errno;
      platform::ForgetTempFile(tmp);
      if (err != EEXIST || attempt > 8) return Err(util::SysError("open", target, err));
    }
  }
  auto fail = [&](Error e) -> Result<void> {
    if (fd >= 0) ::close(fd);
    platform::RemoveTempFile(tmp);
    return Err(std::move(e));
  };

  auto writeOut = [&](const char* p, size_t left) -> bool {
    while (left > 0) {
      const ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      p += w;
      left -= static_cast<size_t>(w);
    }
    return true;
  };
  while (true) {
    auto piece = content->next();
    if (!piece) return fail(piece.error());
    if (piece->empty()) break;
    if (!writeOut(piece->data(), piece->size()))
      return fail(util::SysError("write", target, errno));
  }
  const int closeRc = ::close(fd);
  fd = -1;
  if (closeRc != 0) return fail(util::SysError("close", target, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return fail(util::SysError("rename", target, errno));
  platform::ForgetTempFile(tmp);
  return {};
}

}  // namespace

Result<void> writeZippedArtifact(const std::string& artifactName, std::string_view bytes,
                                 const std::string& invocationId) {
  const std::string name = slashed(artifactName);
  if (name.empty() || name.front() == '/' || hasVolume(name) || climbsOut(util::CleanPath(name))) {
    return Errf("artifact name {} is outside the working directory", artifactName);
  }
  const std::string dir = util::ParentDir(util::CleanPath(name));

  auto archive = zip::Reader::open(bytes);
  if (!archive) return Errf("open artifact {}: {}", artifactName, archive.error().message());

  const uint64_t count = archive->size();
  for (uint64_t index = 0; index < count; ++index) {
    auto entry = archive->entry(index);
    if (!entry) return Errf("artifact {}: {}", artifactName, entry.error().message());
    const zip::EntryInfo& info = *entry;
    const auto target = targetInside(dir, info.name);
    if (!target) {
      return Errf("artifact {}: entry {} would be written outside {}", artifactName, info.name,
                  dir);
    }
    if (info.isDir) {
      if (auto r = mkdirAll(*target); !r) return r;
      continue;
    }
    if (auto r = mkdirAll(util::ParentDir(*target)); !r) return r;
    if (dir == kLogsDir) {
      auto data = archive->readAll(index, info.name);
      if (!data) return Err(data.error());
      return writeLogsArtifact(*target, *data, invocationId);
    }
    if (auto r = extractFile(*archive, index, info, *target); !r) return r;
  }
  return {};
}

Result<void> writeLogsArtifact(const std::string& targetPath, std::string_view bytes,
                               const std::string& invocationId) {
  const std::string rule(30, '=');
  std::string block = fmt::format("{} {} {}\n", rule, invocationId, rule);
  block.reserve(block.size() + bytes.size() + 1);
  block.append(bytes);
  block += '\n';

  const int fd = ::open(targetPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Err(util::SysError("open", targetPath, errno));
  std::string_view rest = block;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Err(util::SysError("write", targetPath, err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Err(util::SysError("close", targetPath, errno));
  return {};
}

}  // namespace vyn::cli
