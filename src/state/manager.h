// The invocation-id cache: one small file per cloud host and project, one id per line.
#pragma once

#include <memory>
#include <string>

#include "config/cli.h"
#include "util/result.h"

namespace vyn::state {

class Manager {
 public:
  virtual ~Manager() = default;
  // Appends the id as one line, in one write.
  virtual Result<void> CacheInvocationID(const std::string& invocationId) = 0;
  // The most recently cached id of the configured host and project.
  virtual Result<std::string> GetLatestInvocationID() = 0;
};

// The file-backed manager under statePath (the user's ".vyn" folder). Touches no file.
std::unique_ptr<Manager> NewManager(std::string statePath, const config::CLI& config);

}  // namespace vyn::state
