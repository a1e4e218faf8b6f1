/*
 * InvalidUtf8Offset walks the text, stepping over ASCII bytes and asking Utf8SequenceLength about
 * each other sequence; the first zero length ends the walk at that byte.
 */
#include "util/utf8.h"

namespace vyn::util {

std::size_t Utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // Overlong and out-of-range forms are decided by the lead and second bytes alone, so the
    // second byte is read before the continuation tests.
    if (s.size() < 2) return 0;
    const unsigned char second = b(1);
    if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
    if (lead == 0xED && second > 0x9F) return 0;  // surrogate
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (s.size() < 2) return 0;
    const unsigned char second = b(1);
    if (lead == 0xF0 && second < 0x90) return 0;  // overlong
    if (lead == 0xF4 && second > 0x8F) return 0;  // beyond U+10FFFF
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

std::size_t InvalidUtf8Offset(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(s.substr(i));
    // The offset is that of the failing sequence's lead byte, so "a" followed by a lone 0xC3
    // reports 1.
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

}  // namespace vyn::util
