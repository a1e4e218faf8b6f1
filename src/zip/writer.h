// Writing zip archives of files found on disk.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/result.h"

namespace vyn::zip {

// Writes a zip archive of the files found under the listed paths to the file at outPath,
// creating or truncating it. Directories are walked depth first, entries of each in byte order;
// entry names are relative to root, which every listed path must lie below. Only regular files
// are stored (symbolic links to files are followed, links to directories are not), without
// dates or attributes, each name once, so the same tree always gives the same bytes. Missing
// listed paths are skipped. On failure the partly written file is left for the caller to remove.
// checkLink, when set, is asked about every symbolic link to a file before it is stored; its
// error ends the archive.
using LinkCheck = std::function<Result<void>(const std::string& path)>;
Result<void> WriteArchive(const std::vector<std::string>& paths, const std::string& root,
                          const std::string& outPath, const LinkCheck& checkLink = {});

}  // namespace vyn::zip
