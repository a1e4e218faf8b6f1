// Writing downloaded invocation artifacts below the working directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

#ifndef VYN_ARTIFACT_SIZE_LIMIT
#define VYN_ARTIFACT_SIZE_LIMIT (8ull << 30)
#endif

namespace vyn::cli {

// Most bytes one artifact may unpack to (a build setting, 8 GiB unless configured otherwise).
inline constexpr uint64_t kArtifactSizeLimit = VYN_ARTIFACT_SIZE_LIMIT;

// Unpacks a downloaded .zip artifact below the working directory: from the file at archivePath,
// or (for tests) from bytes in memory. Entries are streamed to disk; an entry that inflates past
// its declared size, or an artifact that unpacks to more than sizeLimit bytes, fails the artifact
// (files written before stay). Nothing is written through a symbolic link. Safe to call
// concurrently for different artifacts.
Result<void> writeZippedArtifactFile(const std::string& artifactName,
                                     const std::string& archivePath,
                                     const std::string& invocationId,
                                     uint64_t sizeLimit = kArtifactSizeLimit);
Result<void> writeZippedArtifact(const std::string& artifactName, std::string_view bytes,
                                 const std::string& invocationId,
                                 uint64_t sizeLimit = kArtifactSizeLimit);

// Appends one invocation's log block to the file at targetPath, relative to the working directory
// (created when absent, never through a symbolic link).
Result<void> writeLogsArtifact(const std::string& targetPath, std::string_view bytes,
                               const std::string& invocationId);

}  // namespace vyn::cli
