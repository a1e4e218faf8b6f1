/*
 * Encodes byte by byte with upper-case hex, so multi-byte UTF-8 becomes one escape per byte; a
 * space, for example, gives "%20".
 */
#include "util/url.h"

namespace vyn::util {

std::string PercentEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string PathSegment(std::string_view value) {
  // Only these exact texts are rewritten; "..." or ".x" pass through unchanged, since dots are
  // unreserved.
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  return PercentEncode(value);
}

}  // namespace vyn::util
