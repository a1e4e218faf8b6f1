#include "config/environment.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "platform/platform.h"

namespace vyn::config {
namespace {

std::string readText(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

Result<std::int64_t> readInt(const char* field, const char* name) {
  const char* v = std::getenv(name);
  // An empty value counts as unset, as the NO_COLOR convention has it.
  if (v == nullptr || *v == '\0') return 0;
  std::string_view text(v);
  std::int64_t out = 0;
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    const char* why =
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Errf("error reading environment variables: parsing field {} env {}: parsing \"{}\": {}",
                field, name, text, why);
  }
  return out;
}

}  // namespace

bool Environment::InteractivityDisabled() const {
  if (Terminal == "dumb") return true;
  return !platform::IsConsole(STDIN_FILENO) || !platform::IsConsole(STDOUT_FILENO);
}

bool Environment::TerminalColorsDisabled() const {
  return Terminal == "dumb" || NoColor > 0 || AppNoColor > 0;
}

Result<Environment> LoadEnvironment() {
  Environment env;
  env.ProjectID = readText("VYN_CLOUD_PROJECT_ID");
  env.AccountHost = readText("VYN_CLOUD_ACCOUNT_HOST");
  env.DeferEnvID = readText("VYN_CLOUD_DEFER_ENV_ID");
  env.Terminal = readText("TERM");
  auto noColor = readInt("NoColor", "NO_COLOR");
  if (!noColor) return Err(noColor.error());
  env.NoColor = *noColor;
  auto appNoColor = readInt("AppNoColor", "VYN_NO_COLOR");
  if (!appNoColor) return Err(appNoColor.error());
  env.AppNoColor = *appNoColor;
  return env;
}

}  // namespace vyn::config
