// Writing downloaded invocation artifacts below the working directory.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace vyn::cli {

// Unpacks a downloaded .zip artifact (its bytes) below the working directory.
// Safe to call concurrently for different artifacts.
Result<void> writeZippedArtifact(const std::string& artifactName, std::string_view bytes,
                                 const std::string& invocationId);

// Appends one invocation's log block to the file at targetPath (created when absent).
Result<void> writeLogsArtifact(const std::string& targetPath, std::string_view bytes,
                               const std::string& invocationId);

}  // namespace vyn::cli
