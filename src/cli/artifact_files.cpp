#include "cli/artifact_files.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/files.h"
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

bool isDir(const std::string& path) {
  auto st = platform::Stat(path);
  return st && st->type == platform::FileType::Directory;
}

Result<void> mkdirAll(const std::string& dir) {
  if (auto st = platform::Stat(dir)) {
    if (st->type == platform::FileType::Directory) return {};
    return Err(util::SysError("mkdir", dir, ENOTDIR));
  }
  const std::string parent = util::ParentDir(dir);
  if (parent != dir) {
    if (auto r = mkdirAll(parent); !r) return r;
  }
  if (auto r = platform::MakeDir(dir); !r) {
    // Another extraction may have created it meanwhile.
    if (r.error() == EEXIST && isDir(dir)) return {};
    return Err(util::SysError("mkdir", dir, r.error()));
  }
  return {};
}

// A read-only target must make the extraction fail, as opening it for writing would; checked
// before the new content is renamed over it. The mode bits are consulted too because the
// superuser passes the system's access check regardless of them.
Result<void> checkReplaceable(const std::string& target) {
  auto st = platform::Stat(target);
  if (!st) {
    if (st.error() == ENOENT) return {};
    return Err(util::SysError("open", target, st.error()));
  }
  if (st->type == platform::FileType::Directory) {
    return Err(util::SysError("open", target, EISDIR));
  }
  if (auto r = platform::CheckWritable(target); !r) {
    return Err(util::SysError("open", target, r.error()));
  }
  if ((st->permissions & 0222) == 0) return Err(util::SysError("open", target, EACCES));
  return {};
}

Result<void> extractFile(const zip::Reader& archive, uint64_t index, const zip::EntryInfo& info,
                         const std::string& target) {
  if (auto r = checkReplaceable(target); !r) return r;
  auto content = archive.openEntry(index, info.name);
  if (!content) return Err(content.error());

  auto fail = [&](const platform::AtomicFile::Failure& f) -> Result<void> {
    return Err(util::SysError(f.op, target, f.err));
  };
  auto out = platform::AtomicFile::Create(target, info.perm);
  if (!out) return fail(out.error());
  while (true) {
    auto piece = content->next();
    if (!piece) return Err(piece.error());
    if (piece->empty()) break;
    if (auto r = out->Write(*piece); !r) return fail(r.error());
  }
  if (auto r = out->Commit(); !r) return fail(r.error());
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

  auto out = platform::File::Open(targetPath, platform::File::Mode::Append, 0644);
  if (!out) return Err(util::SysError("open", targetPath, out.error()));
  if (auto r = out->WriteAll(block); !r) return Err(util::SysError("write", targetPath, r.error()));
  if (auto r = out->Close(); !r) return Err(util::SysError("close", targetPath, r.error()));
  return {};
}

}  // namespace vyn::cli
