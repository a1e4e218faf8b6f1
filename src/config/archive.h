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
Result<std::vector<std::string>> GenerateProjectArchiveFileList(const std::string& root);

// The building blocks, exposed for tests.
Result<std::vector<std::string>> getProjectFileList(const std::string& dir);
Result<std::vector<VynPackage>> getProjectLocalPackages(const std::string& dir);
Result<PackagesYml> LoadPackagesYml(const std::string& dir);
Result<DependenciesYml> LoadDependenciesYml(const std::string& dir);
// Keeps only local entries, in order; absolute or "{{" paths fail.
Result<void> validateLocalPackage(std::optional<std::vector<VynPackage>>& packages);

}  // namespace vyn::config
