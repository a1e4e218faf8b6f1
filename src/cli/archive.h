// Packing the project directory into the zip archive sent with an invocation.
#pragma once

#include <functional>
#include <string>
#include <string_view>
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

// Decides whether a symbolic link to a file may be packed; its error ends the archive.
using LinkCheck = std::function<Result<void>(const std::string& path)>;

// Writes the archive of the listed paths (entry names relative to root) to the file at outPath,
// creating or truncating it. Missing listed paths are skipped. On failure the partly written file
// is left for the caller to remove.
Result<void> writeProjectArchive(const std::vector<std::string>& paths, const std::string& root,
                                 const std::string& outPath, const LinkCheck& checkLink = {});

// Lexical "/"-path helpers shared with artifact extraction.
// cleanPath removes "." steps, ".." steps that have a parent, and doubled or trailing "/".
std::string cleanPath(std::string_view path);
// parentDir is the cleaned path without its last element ("." for a bare name, "/" for "/").
std::string parentDir(std::string_view path);
// osError formats a failed system call the usual way: "<op> <path>: <reason>".
Error osError(std::string_view op, std::string_view path, int err);

}  // namespace vyn::cli
