/*
 * Builds the list of files that make up a project archive, and the boundary that uploads must stay
 * within. For each directory, getProjectFileList lists the fixed configuration files plus every
 * resource path from the project file, made absolute, and getProjectLocalPackages reads the local
 * packages from packages.yml or dependencies.yml. GenerateProjectArchiveFileList walks these
 * breadth-first from the root, queuing each local package that has its own project file.
 * ArchiveBoundary resolves the roots with symbolic links followed and checks later paths against
 * them.
 */
#include "config/archive.h"

#include <cerrno>
#include <deque>
#include <filesystem>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "config/files.h"
#include "config/yaml_read.h"
#include "util/files.h"

namespace vyn::config {
namespace {

namespace yr = yamlread;

// These names are listed for every project directory whether or not the files exist.
constexpr const char* kFixedFiles[] = {
    "vyn_project.yml", "packages.yml", "package-lock.yml", "dependencies.yml",
    "selectors.yml",   ".vynignore",   ".sqlfluff",        ".sqlfluffignore",
};

// How reading a package file failed, so callers can tell a missing file from a broken one.
enum class Failure { None, NotExist, Unreadable, Invalid };

// The result of reading one package file: packages stays empty when the key is absent, and failure
// with error tells why reading stopped.
struct PackageFile {
  std::optional<std::vector<VynPackage>> packages;
  Failure failure = Failure::None;
  Error error;
};

PackageFile ReadPackageFile(const std::string& dir, const char* name) {
  PackageFile out;
  const std::string path = util::JoinPath(dir, name);
  int errnum = 0;
  auto text = yr::ReadFile(path, &errnum);
  if (!text) {
    // ENOENT separates a missing file, which PackagesOf tolerates, from one that exists but cannot
    // be read.
    out.failure = errnum == ENOENT ? Failure::NotExist : Failure::Unreadable;
    out.error = text.error();
    return out;
  }
  try {
    const yr::Node root = yr::Parse(*text);
    const yr::Node list = yr::Field(root, "packages", name);
    // A file without a packages key leaves packages empty, which later counts as not naming
    // packages at all.
    if (list.IsDefined()) {
      // Present without a value still counts as having the key.
      yr::ExpectSequence(list, "packages");
      out.packages.emplace();
      // A key with a null value, as in "packages:" alone, yields an empty list rather than no
      // list.
      if (!list.IsNull()) {
        out.packages->reserve(list.size());
        for (const auto& entry : list) {
          yr::ExpectMapping(entry, "packages entry");
          // Only the local field is kept; entries whose Local ends up empty are dropped by
          // validateLocalPackage.
          out.packages->push_back({yr::Text(yr::Field(entry, "local", "packages entry"), "local")});
        }
      }
    }
  } catch (const yr::ReadError& e) {
    out.failure = Failure::Unreadable;
    out.error = Error(fmt::format("config file parsing error: {}", e.what()));
    return out;
  }
  // Validation also runs when there is no list, where it does nothing, and filters the list in
  // place.
  if (auto ok = validateLocalPackage(out.packages); !ok) {
    out.failure = Failure::Invalid;
    out.error = ok.error();
  }
  return out;
}

// The packages of one file, or nullopt when the file does not exist.
Result<std::optional<std::vector<VynPackage>>> PackagesOf(const std::string& dir, const char* name,
                                                          bool& present) {
  // present reports whether the key existed, so an empty list still counts toward the check that
  // rejects the key in both files.
  PackageFile file = ReadPackageFile(dir, name);
  present = false;
  switch (file.failure) {
    case Failure::None:
      present = file.packages.has_value();
      return std::move(file.packages);
    case Failure::NotExist:
      return std::nullopt;
    case Failure::Invalid:
      return Err(file.error);
    // Unreadable files, including ones that fail to parse, fall through to the generic
    // could-not-open error below.
    case Failure::Unreadable:
      break;
  }
  return Errf("could not open {} for reading", util::JoinPath(dir, name));
}

}  // namespace

// Filters in place: entries with an empty Local are dropped and the rest are kept in order; the
// first absolute or "{{" path returns an error, and the list is then not replaced.
Result<void> validateLocalPackage(std::optional<std::vector<VynPackage>>& packages) {
  if (!packages) return {};
  std::vector<VynPackage> local;
  for (auto& p : *packages) {
    if (p.Local.empty()) continue;
    if (util::IsAbsPath(p.Local)) {
      // The missing closing quote is part of the established message text.
      return Errf(
          "absolute paths are not supported for local packages. Local package with absolute "
          "path: '{}",
          p.Local);
    }
    if (p.Local.find("{{") != std::string::npos) {
      return Errf("jinja not supported for local packages. Local package with jinja: '{}'",
                  p.Local);
    }
    local.push_back(std::move(p));
  }
  *packages = std::move(local);
  return {};
}

// Unlike getProjectLocalPackages, this treats a missing file as an error.
Result<PackagesYml> LoadPackagesYml(const std::string& dir) {
  PackageFile file = ReadPackageFile(dir, "packages.yml");
  if (file.failure != Failure::None) return Err(file.error);
  return PackagesYml{std::move(file.packages)};
}

Result<DependenciesYml> LoadDependenciesYml(const std::string& dir) {
  PackageFile file = ReadPackageFile(dir, "dependencies.yml");
  if (file.failure != Failure::None) return Err(file.error);
  return DependenciesYml{std::move(file.packages)};
}

// Either file may be missing, but only one may hold the key: packages.yml with "packages: []" plus
// dependencies.yml with a list is an error even though the first list is empty.
Result<std::vector<VynPackage>> getProjectLocalPackages(const std::string& dir) {
  bool inPackages = false, inDependencies = false;
  auto packages = PackagesOf(dir, "packages.yml", inPackages);
  if (!packages) return Err(packages.error());
  auto dependencies = PackagesOf(dir, "dependencies.yml", inDependencies);
  if (!dependencies) return Err(dependencies.error());
  if (inPackages && inDependencies) {
    return Err("the 'packages' key cannot be specified in both packages.yml and dependencies.yml");
  }
  if (inPackages) return std::move(**packages);
  if (inDependencies) return std::move(**dependencies);
  // Neither key present gives an empty list.
  return std::vector<VynPackage>{};
}

Result<std::vector<std::string>> getProjectFileList(const std::string& dir) {
  auto project = LoadVynProjectYml(dir);
  if (!project) return Err(project.error());
  std::vector<std::string> out;
  // The seven resource lists from the project file, added in this fixed order after the fixed
  // files.
  const std::vector<std::string>* lists[] = {
      &project->AnalysisPaths, &project->DocsPaths,     &project->MacroPaths, &project->ModelPaths,
      &project->SeedPaths,     &project->SnapshotPaths, &project->TestPaths,
  };
  size_t total = std::size(kFixedFiles);
  for (const auto* list : lists) total += list->size();
  out.reserve(total);
  // The working directory is asked for once, not once a path.
  auto cwd = util::AbsPath("");
  if (!cwd) return Err(cwd.error());
  // A relative dir, such as "" for the working directory, is joined and then made absolute by
  // prefixing the working directory.
  auto add = [&](std::string_view name) {
    std::string joined = util::JoinPath(dir, name);
    out.push_back(util::IsAbsPath(joined) ? std::move(joined) : util::JoinPath(*cwd, joined));
  };
  for (const char* name : kFixedFiles) add(name);
  for (const auto* list : lists) {
    for (const auto& entry : *list) add(entry);
  }
  return out;
}

Result<std::vector<std::string>> GenerateProjectArchiveFileList(
    const std::string& root, std::vector<std::string>* projectRoots) {
  std::vector<std::string> out;
  if (projectRoots != nullptr) {
    auto abs = util::AbsPath(root);
    if (!abs) return Err(abs.error());
    projectRoots->assign({std::move(*abs)});
  }
  // Breadth-first: the root first, then packages in the order they are found, which is also the
  // order projectRoots records.
  std::deque<std::string> queue{root};
  // Compared as joined texts: one package reached under two texts is listed twice.
  std::unordered_set<std::string> seen{root};
  while (!queue.empty()) {
    const std::string dir = std::move(queue.front());
    queue.pop_front();
    auto files = getProjectFileList(dir);
    if (!files) return Err(files.error());
    out.insert(out.end(), std::make_move_iterator(files->begin()),
               std::make_move_iterator(files->end()));
    auto packages = getProjectLocalPackages(dir);
    if (!packages) return Err(packages.error());
    for (const auto& pkg : *packages) {
      // Each local path is tried relative to the package that names it and relative to the root;
      // when the two differ and both hold a project file, both are queued.
      for (const std::string& candidate :
           {util::JoinPath(dir, pkg.Local), util::JoinPath(root, pkg.Local)}) {
        if (seen.count(candidate) != 0) continue;
        // A candidate becomes a package only if it holds its own project file; otherwise it is
        // skipped without being marked seen, so it is checked again when named later.
        auto exists = util::DoesExist(util::JoinPath(candidate, kVynProjectYmlName));
        if (!exists || !*exists) continue;
        seen.insert(candidate);
        queue.push_back(candidate);
        if (projectRoots != nullptr) {
          auto abs = util::AbsPath(candidate);
          if (!abs) return Err(abs.error());
          projectRoots->push_back(std::move(*abs));
        }
      }
    }
  }
  return out;
}

namespace {

// The path with symbolic links resolved as far as it exists, the rest taken lexically.
Result<std::string> resolved(const std::string& path) {
  std::error_code ec;
  // weakly_canonical resolves the existing prefix and appends the missing remainder lexically, so
  // a path to a file not yet written still resolves.
  std::filesystem::path out = std::filesystem::weakly_canonical(path, ec);
  if (ec) return Errf("resolve {}: {}", path, ec.message());
  return out.string();
}

bool within(std::string_view path, std::string_view root) {
  // Root "/" contains every path; for any other root the next character must be a separator, so
  // /a/bc is not inside /a/b.
  if (root == "/") return true;
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace

Result<ArchiveBoundary> ArchiveBoundary::Resolve(const std::vector<std::string>& roots) {
  ArchiveBoundary out;
  // Empty roots mean the working directory, which is resolved like any other root.
  const std::vector<std::string> cwd{"."};
  for (const std::string& root : roots.empty() ? cwd : roots) {
    auto real = resolved(root);
    if (!real) return Err(real.error());
    out.roots_.push_back(std::move(*real));
  }
  return out;
}

Result<void> ArchiveBoundary::Check(const std::string& path) const {
  auto real = resolved(path);
  if (!real) return Err(real.error());
  for (const std::string& root : roots_) {
    if (within(*real, root)) return {};
  }
  // When the resolved form equals the cleaned input, the message names only the path; otherwise it
  // also shows what the path resolved to, as for a relative path or one through a link.
  if (*real == util::CleanPath(path)) {
    return Errf(
        "{} is outside the project: only files inside the project and its local packages "
        "are uploaded",
        path);
  }
  return Errf(
      "{} resolves to {}, outside the project: only files inside the project and its "
      "local packages are uploaded",
      path, *real);
}

}  // namespace vyn::config
