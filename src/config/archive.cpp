#include "config/archive.h"

#include <cerrno>
#include <deque>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "config/files.h"
#include "config/yaml_read.h"
#include "util/files.h"

namespace vyn::config {
namespace {

namespace yr = yamlread;

constexpr const char* kFixedFiles[] = {
    "vyn_project.yml", "packages.yml", "package-lock.yml", "dependencies.yml",
    "selectors.yml",   ".vynignore",   ".sqlfluff",        ".sqlfluffignore",
};

// How reading a package file failed, so callers can tell a missing file from a broken one.
enum class Failure { None, NotExist, Unreadable, Invalid };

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
    out.failure = errnum == ENOENT ? Failure::NotExist : Failure::Unreadable;
    out.error = text.error();
    return out;
  }
  try {
    const YAML::Node root = yr::Parse(*text);
    const YAML::Node list = yr::Field(root, "packages", name);
    if (list.IsDefined()) {
      // Present without a value still counts as having the key.
      yr::ExpectSequence(list, "packages");
      out.packages.emplace();
      if (!list.IsNull()) {
        out.packages->reserve(list.size());
        for (const auto& entry : list) {
          yr::ExpectMapping(entry, "packages entry");
          out.packages->push_back({yr::Text(yr::Field(entry, "local", "packages entry"), "local")});
        }
      }
    }
  } catch (const YAML::Exception& e) {
    out.failure = Failure::Unreadable;
    out.error = Error(fmt::format("config file parsing error: {}", e.what()));
    return out;
  } catch (const yr::ShapeError& e) {
    out.failure = Failure::Unreadable;
    out.error = Error(fmt::format("config file parsing error: {}", e.what()));
    return out;
  }
  if (auto ok = validateLocalPackage(out.packages); !ok) {
    out.failure = Failure::Invalid;
    out.error = ok.error();
  }
  return out;
}

// The packages of one file, or nullopt when the file does not exist.
Result<std::optional<std::vector<VynPackage>>> PackagesOf(const std::string& dir, const char* name,
                                                          bool& present) {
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
    case Failure::Unreadable:
      break;
  }
  return Errf("could not open {} for reading", util::JoinPath(dir, name));
}

}  // namespace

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
  return std::vector<VynPackage>{};
}

Result<std::vector<std::string>> getProjectFileList(const std::string& dir) {
  auto project = LoadVynProjectYml(dir);
  if (!project) return Err(project.error());
  std::vector<std::string> out;
  const std::vector<std::string>* lists[] = {
      &project->AnalysisPaths, &project->DocsPaths,     &project->MacroPaths, &project->ModelPaths,
      &project->SeedPaths,     &project->SnapshotPaths, &project->TestPaths,
  };
  size_t total = std::size(kFixedFiles);
  for (const auto* list : lists) total += list->size();
  out.reserve(total);
  auto add = [&](const std::string& name) -> Result<void> {
    auto abs = util::AbsPath(util::JoinPath(dir, name));
    if (!abs) return Err(abs.error());
    out.push_back(std::move(*abs));
    return {};
  };
  for (const char* name : kFixedFiles) {
    if (auto ok = add(name); !ok) return Err(ok.error());
  }
  for (const auto* list : lists) {
    for (const auto& entry : *list) {
      if (auto ok = add(entry); !ok) return Err(ok.error());
    }
  }
  return out;
}

Result<std::vector<std::string>> GenerateProjectArchiveFileList(const std::string& root) {
  std::vector<std::string> out;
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
      for (const std::string& candidate :
           {util::JoinPath(dir, pkg.Local), util::JoinPath(root, pkg.Local)}) {
        if (seen.count(candidate) != 0) continue;
        auto exists = util::DoesExist(util::JoinPath(candidate, kVynProjectYmlName));
        if (!exists || !*exists) continue;
        seen.insert(candidate);
        queue.push_back(candidate);
      }
    }
  }
  return out;
}

}  // namespace vyn::config
