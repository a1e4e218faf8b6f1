/*
 * Formats values for command output: an error that carries an exit status, bracketed placeholders
 * for empty lists and absent errors, and microsecond timestamps shown as local wall-clock time.
 */
#include "cmd/util/display.h"

#include <ctime>

#include <fmt/format.h>

#include "platform/files.h"

namespace vyn::cmd::util {

Error ExitCodeErr(int code) { return Error(fmt::format("Exit code is {}.", code), code); }

std::string CleanStrSlice(const std::vector<std::string>& items) {
  if (items.empty()) return "[N/A]";
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += "\"" + items[i] + "\"";
  }
  return out + "]";
}

std::string CleanErr(const std::optional<Error>& error) {
  if (!error) return "[OK]";
  return "[ERROR]\n\n" + error->message();
}

std::string FormatMicrosTimestamp(std::optional<std::int64_t> micros) {
  if (!micros || *micros == 0) return "[N/A]";
  // Floor division, so instants before 1970 land in the right second.
  std::int64_t seconds = *micros / 1000000;
  // Truncating division rounds toward zero, so -1500000 µs gives -1 with remainder -500000; the
  // decrement turns that into -2, the floor of -1.5 seconds.
  if (*micros % 1000000 < 0) --seconds;
  std::time_t t = static_cast<std::time_t>(seconds);
  const std::optional<std::tm> local = platform::LocalTime(t);
  if (!local) return "[N/A]";
  char buf[64];
  // The copy uses n, the count strftime actually wrote, so the fixed buffer never adds trailing
  // bytes.
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &*local);
  return std::string(buf, n);
}

}  // namespace vyn::cmd::util
