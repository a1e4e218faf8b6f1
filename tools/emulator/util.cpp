/*
 * Builds JSON response objects and formats timestamps. JsonOut stores the body as a shared
 * immutable string. DetailOut wraps a message as {"detail":...}, escaping it with
 * AppendJsonString. NoRouteOut also sets no_route. Rfc3339 derives its output from UnixMicros.
 */
#include <ctime>

#include "emulator/internal.h"

namespace emulator::detail {

Out JsonOut(int status, std::string body) {
  Out o;
  o.status = status;
  o.body = std::make_shared<const std::string>(std::move(body));
  return o;
}

Out DetailOut(int status, std::string_view detail) {
  std::string body = "{\"detail\":";
  AppendJsonString(body, detail);
  body += "}";
  return JsonOut(status, std::move(body));
}

Out NoRouteOut(int status) {
  // Any status other than 405, such as 404, gets "Not Found".
  Out o = DetailOut(status, status == 405 ? "Method Not Allowed" : "Not Found");
  o.no_route = true;
  return o;
}

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t run = 0;  // start of the pending run of bytes that need no escaping
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Bytes at 0x80 and above pass through unchanged, so UTF-8 text is copied as-is.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // The pending unescaped run is flushed before the escape so output order is kept.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

std::int64_t UnixMicros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  std::int64_t micros = UnixMicros(t);
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long frac = static_cast<long>(micros % 1000000);
  // Division truncates toward zero, so pre-epoch times need a borrow: micros -1 gives secs -1 and
  // frac 999999, which prints as 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

}  // namespace emulator::detail
