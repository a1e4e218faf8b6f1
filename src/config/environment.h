// Settings read from the process environment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vyn::config {

// True when term is "dumb", or standard input or standard output is not a console: no prompts,
// no live status line.
bool InteractivityDisabled(std::string_view term);

struct Environment {
  std::string ProjectID;        // VYN_CLOUD_PROJECT_ID
  std::string AccountHost;      // VYN_CLOUD_ACCOUNT_HOST
  std::string DeferEnvID;       // VYN_CLOUD_DEFER_ENV_ID
  std::string Terminal;         // TERM
  std::int64_t NoColor = 0;     // NO_COLOR
  std::int64_t AppNoColor = 0;  // VYN_NO_COLOR

  // TERM is "dumb", or standard input or standard output is not a console.
  bool InteractivityDisabled() const { return config::InteractivityDisabled(Terminal); }
  // TERM is "dumb", or NO_COLOR or VYN_NO_COLOR is greater than 0.
  bool TerminalColorsDisabled() const;
};

// Unset (or empty) variables leave their field empty or 0; an integer variable that is not a
// decimal integer fails with "error reading environment variables: ...".
Result<Environment> LoadEnvironment();

}  // namespace vyn::config
