// Settings read from the process environment.
#pragma once

#include <cstdint>
#include <string>

#include "util/result.h"

namespace vyn::config {

struct Environment {
  std::string ProjectID;    // VYN_CLOUD_PROJECT_ID
  std::string AccountHost;  // VYN_CLOUD_ACCOUNT_HOST
  std::string DeferEnvID;   // VYN_CLOUD_DEFER_ENV_ID
  std::string Terminal;     // TERM
  std::int64_t NoColor = 0;     // NO_COLOR
  std::int64_t AppNoColor = 0;  // VYN_NO_COLOR

  // True for a dumb terminal or when standard input or output is not a console.
  bool InteractivityDisabled() const;
  bool TerminalColorsDisabled() const;
};

Result<Environment> LoadEnvironment();

}  // namespace vyn::config
