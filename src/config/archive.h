// The list of paths that make up a project archive: the project's well-known files and
// resource directories, then those of every local package, breadth-first.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace vyn::config {

struct VynPackage {
  std::string Local;  // local; empty for hub, git and other packages
};

// packages.yml and dependencies.yml share one shape. `Packages` is absent when the key is
// missing and an empty list when the key has no value.
struct PackagesYml {
  std::optional<std::vector<VynPackage>> Packages;  // packages
};
struct DependenciesYml {
  std::optional<std::vector<VynPackage>> Packages;  // packages
};

// Absolute, cleaned paths; entries may not exist and may repeat. "" is the working directory.
// With projectRoots, also gives the directories whose files may be packed: the root, then the
// local packages in the order they were found (absolute, cleaned).
Result<std::vector<std::string>> GenerateProjectArchiveFileList(
    const std::string& root, std::vector<std::string>* projectRoots = nullptr);

// Only files inside the project and its local packages are ever uploaded. ArchiveBoundary holds
// those directories resolved (symbolic links followed) and tells whether a path lies inside.
class ArchiveBoundary {
 public:
  // No roots: the working directory alone.
  static Result<ArchiveBoundary> Resolve(const std::vector<std::string>& roots);

  // Fails, naming the path, when the path resolves (symbolic links followed; a missing tail is
  // taken as written) outside every root.
  Result<void> Check(const std::string& path) const;

 private:
  std::vector<std::string> roots_;
};

// The building blocks, exposed for tests.
Result<std::vector<std::string>> getProjectFileList(const std::string& dir);
Result<std::vector<VynPackage>> getProjectLocalPackages(const std::string& dir);
Result<PackagesYml> LoadPackagesYml(const std::string& dir);
Result<DependenciesYml> LoadDependenciesYml(const std::string& dir);
// Keeps only local entries, in order; absolute or "{{" paths fail.
Result<void> validateLocalPackage(std::optional<std::vector<VynPackage>>& packages);

}  // namespace vyn::config
