// Where the archive sent with an invocation is rooted: the project directory or, when local
// packages lie outside it, their deepest common ancestor.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace vyn::cli {

// Deepest common ancestor of two directory paths (character-count rule of the algorithm).
// Fails when the two paths share no ancestor.
Result<std::string> findCommonPrefixDir(const std::string& a, const std::string& b);

// True when path names an existing directory (symlinks followed).
bool isDirectory(const std::string& path);

struct ZipRoot {
  std::string root;           // directory the archive entry names are relative to
  std::string projectSubdir;  // project directory relative to root ("" when they are the same)
};

// Chooses the archive root for the project (the working directory) and the listed extra paths.
Result<ZipRoot> getZipRootAndProjectDir(const std::vector<std::string>& paths);

}  // namespace vyn::cli
