#include "cli/artifact_files.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>

#include "platform/beneath.h"
#include "util/files.h"
#include "zip/reader.h"

namespace vyn::cli {
namespace {

constexpr std::string_view kLogsDir = "logs";
// Log blocks up to this size reach the log file in one write, so blocks of processes appending
// at once do not interleave; longer ones are appended piece by piece.
constexpr size_t kLogBlockBuffer = 1 << 20;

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

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name beside target that no other extraction (thread or process) picks; creating it
// exclusively settles the rare clash.
std::string tempNameFor(const std::string& base) {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  // A prefix of the name is enough to tell whose it is, and keeps the name within the system's
  // limit however long the target's name is.
  return fmt::format(".{}.{:x}-{:x}.tmp", base.substr(0, 64), random(), counter.fetch_add(1));
}

// Bytes an artifact has unpacked so far, against its limit.
struct Budget {
  const std::string& artifact;
  uint64_t limit;
  uint64_t used = 0;

  Result<void> take(size_t n) {
    used += n;
    if (used > limit) {
      return Errf("artifact {} unpacks to more than the limit of {} bytes", artifact, limit);
    }
    return {};
  }
};

// The directories of one extraction, opened below the working directory without following links;
// consecutive entries mostly share one.
class Dirs {
 public:
  Result<const platform::BeneathDir*> open(const std::string& rel) {
    if (!current_ || currentPath_ != rel) {
      auto dir = platform::BeneathDir::Open(".", rel, true);
      if (!dir) return Err(dir.error());
      current_.emplace(std::move(*dir));
      currentPath_ = rel;
    }
    return &*current_;
  }

 private:
  std::optional<platform::BeneathDir> current_;
  std::string currentPath_;
};

Result<void> extractFile(const zip::Reader& archive, uint64_t index, const zip::EntryInfo& info,
                         const platform::BeneathDir& dir, const std::string& target,
                         Budget& budget) {
  const std::string base = baseName(target);
  if (auto r = dir.CheckReplaceable(base); !r) return r;
  auto content = archive.openEntry(index, info.name);
  if (!content) return Err(content.error());

  std::string tmp;
  std::optional<platform::OutFile> out;
  for (int attempt = 0; !out; ++attempt) {
    tmp = tempNameFor(base);
    auto created = dir.CreateNew(tmp, info.perm);
    if (created) {
      out.emplace(std::move(*created));
    } else if (attempt > 8) {
      return Err(created.error());
    }
  }
  auto fail = [&](const Error& e) -> Result<void> {
    out.reset();
    dir.Remove(tmp);
    return Err(e);
  };
  while (true) {
    auto piece = content->next();
    if (!piece) return fail(piece.error());
    if (piece->empty()) break;
    if (auto r = budget.take(piece->size()); !r) return fail(r.error());
    if (auto r = out->Write(*piece); !r) return fail(r.error());
  }
  if (auto r = out->Close(); !r) return fail(r.error());
  if (auto r = dir.Rename(tmp, base); !r) return fail(r.error());
  return {};
}

// Appends the entry's content as one log block.
Result<void> appendLog(const zip::Reader& archive, uint64_t index, const zip::EntryInfo& info,
                       const platform::BeneathDir& dir, const std::string& target,
                       const std::string& invocationId, Budget& budget) {
  auto content = archive.openEntry(index, info.name);
  if (!content) return Err(content.error());
  auto out = dir.OpenAppend(baseName(target), 0644);
  if (!out) return Err(out.error());
  const std::string rule(30, '=');
  std::string block = fmt::format("{} {} {}\n", rule, invocationId, rule);
  while (true) {
    auto piece = content->next();
    if (!piece) return Err(piece.error());
    if (piece->empty()) break;
    if (auto r = budget.take(piece->size()); !r) return r;
    if (block.size() + piece->size() > kLogBlockBuffer) {
      if (auto r = out->Write(block); !r) return r;
      block.clear();
    }
    block.append(*piece);
  }
  block += '\n';
  if (auto r = out->Write(block); !r) return r;
  return out->Close();
}

Result<void> extract(const std::string& artifactName, const zip::Reader& archive,
                     const std::string& dir, const std::string& invocationId, uint64_t sizeLimit) {
  Budget budget{artifactName, sizeLimit};
  Dirs dirs;
  const uint64_t count = archive.size();
  for (uint64_t index = 0; index < count; ++index) {
    auto entry = archive.entry(index);
    if (!entry) return Errf("artifact {}: {}", artifactName, entry.error().message());
    const zip::EntryInfo& info = *entry;
    const auto target = targetInside(dir, info.name);
    if (!target) {
      return Errf("artifact {}: entry {} would be written outside {}", artifactName, info.name,
                  dir);
    }
    if (info.isDir) {
      if (auto made = dirs.open(*target); !made) return Err(made.error());
      continue;
    }
    auto parent = dirs.open(util::ParentDir(*target));
    if (!parent) return Err(parent.error());
    if (dir == kLogsDir) {
      return appendLog(archive, index, info, **parent, *target, invocationId, budget);
    }
    if (auto r = extractFile(archive, index, info, **parent, *target, budget); !r) return r;
  }
  return {};
}

// The extraction directory of an artifact, or an error when its name leaves the working
// directory.
Result<std::string> extractionDir(const std::string& artifactName) {
  const std::string name = slashed(artifactName);
  if (name.empty() || name.front() == '/' || hasVolume(name) || climbsOut(util::CleanPath(name))) {
    return Errf("artifact name {} is outside the working directory", artifactName);
  }
  return util::ParentDir(util::CleanPath(name));
}

}  // namespace

Result<void> writeZippedArtifactFile(const std::string& artifactName,
                                     const std::string& archivePath,
                                     const std::string& invocationId, uint64_t sizeLimit) {
  auto dir = extractionDir(artifactName);
  if (!dir) return Err(dir.error());
  auto archive = zip::Reader::openFile(archivePath);
  if (!archive) return Errf("open artifact {}: {}", artifactName, archive.error().message());
  return extract(artifactName, *archive, *dir, invocationId, sizeLimit);
}

Result<void> writeZippedArtifact(const std::string& artifactName, std::string_view bytes,
                                 const std::string& invocationId, uint64_t sizeLimit) {
  auto dir = extractionDir(artifactName);
  if (!dir) return Err(dir.error());
  auto archive = zip::Reader::open(bytes);
  if (!archive) return Errf("open artifact {}: {}", artifactName, archive.error().message());
  return extract(artifactName, *archive, *dir, invocationId, sizeLimit);
}

Result<void> writeLogsArtifact(const std::string& targetPath, std::string_view bytes,
                               const std::string& invocationId) {
  auto dir = platform::BeneathDir::Open(".", util::ParentDir(util::CleanPath(targetPath)), true);
  if (!dir) return Err(dir.error());
  auto out = dir->OpenAppend(baseName(util::CleanPath(targetPath)), 0644);
  if (!out) return Err(out.error());
  const std::string rule(30, '=');
  std::string block = fmt::format("{} {} {}\n", rule, invocationId, rule);
  block.reserve(block.size() + bytes.size() + 1);
  block.append(bytes);
  block += '\n';
  if (auto r = out->Write(block); !r) return r;
  return out->Close();
}

}  // namespace vyn::cli
