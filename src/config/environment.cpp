/*
 * Reads the environment record's variables from the process environment and decides interactivity
 * and colour from them. LoadEnvironment reads every variable as text through Get, so an unset
 * variable and an empty one look the same. ParseInt then turns the two colour switches into signed
 * integers, or into an error naming both the field and the variable.
 */
#include "config/environment.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/platform.h"
#include "util/strings.h"

namespace vyn::config {
namespace {

// A null result from getenv (an unset variable) becomes "", the same value an empty variable
// gives.
std::string Get(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Decimal with an optional sign, nothing else (no spaces, no base prefixes).
Result<std::int64_t> ParseInt(const char* field, const char* name, const std::string& text) {
  // Empty text counts as 0, so NO_COLOR="" leaves colours on, while "1" or "+1" turns them off.
  if (text.empty()) return 0;
  const size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  // A lone sign leaves no digits after it, so "-" and "+" fail as invalid syntax, as does " 1"
  // because a space is not a digit.
  bool digits = start < text.size();
  for (size_t i = start; i < text.size(); ++i) digits = digits && text[i] >= '0' && text[i] <= '9';
  const char* reason = "invalid syntax";
  std::int64_t value = 0;
  if (digits) {
    // from_chars takes a minus sign but not a plus sign.
    const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
    auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), value);
    if (ec == std::errc()) return value;
    // For example, "9223372036854775808" passes the digit check but does not fit in int64, so the
    // message says "value out of range" instead of "invalid syntax".
    if (ec == std::errc::result_out_of_range) reason = "value out of range";
  }
  return Errf("error reading environment variables: parsing field {} env {}: parsing {}: {}", field,
              name, util::Quote(text), reason);
}

}  // namespace

bool InteractivityDisabled(std::string_view term) {
  if (term == "dumb") return true;
  return !platform::IsConsole(platform::StdStream::Input) ||
         !platform::IsConsole(platform::StdStream::Output);
}

bool Environment::TerminalColorsDisabled() const {
  // Only values above zero count, so NO_COLOR=-1 keeps colours on.
  return Terminal == "dumb" || NoColor > 0 || AppNoColor > 0;
}

Result<Environment> LoadEnvironment() {
  Environment env;
  env.ProjectID = Get("VYN_CLOUD_PROJECT_ID");
  env.AccountHost = Get("VYN_CLOUD_ACCOUNT_HOST");
  env.DeferEnvID = Get("VYN_CLOUD_DEFER_ENV_ID");
  env.Terminal = Get("TERM");
  auto noColor = ParseInt("NoColor", "NO_COLOR", Get("NO_COLOR"));
  if (!noColor) return Err(noColor.error());
  env.NoColor = *noColor;
  auto appNoColor = ParseInt("AppNoColor", "VYN_NO_COLOR", Get("VYN_NO_COLOR"));
  if (!appNoColor) return Err(appNoColor.error());
  env.AppNoColor = *appNoColor;
  return env;
}

}  // namespace vyn::config
