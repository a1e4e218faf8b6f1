/*
 * Rewrites untrusted text in one forward pass. At each position the loop tries, in order, a colour
 * sequence, plain ASCII, a CRLF pair, a C0 or DEL control and then a UTF-8 sequence, and appends
 * the matching output. Two private scanners measure colour sequences and strict UTF-8 sequences so
 * the main loop can step over them whole.
 */
#include "terminal/dlog/safe_text.h"

#include <fmt/format.h>

namespace vyn::dlog {
namespace {

// Length of the colour sequence at the start of s (which begins with ESC), or 0.
std::size_t sgrLength(std::string_view s) {
  // A colour sequence needs at least ESC, "[" and the final "m", so "ESC[m" gives 3. Any byte
  // other than a digit, ";" or ":" before the "m", or reaching the end of the text, gives 0, and
  // the ESC is later shown as "^[".
  if (s.size() < 3 || s[1] != '[') return 0;
  for (std::size_t i = 2; i < s.size(); ++i) {
    const char c = s[i];
    if (c == 'm') return i + 1;
    if (!((c >= '0' && c <= '9') || c == ';' || c == ':')) return 0;
  }
  return 0;
}

bool continuation(std::string_view s, std::size_t i) {
  return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
}

// Length of the valid UTF-8 sequence at s[i] (non-ASCII lead byte), or 0.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
  std::size_t n = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    if ((lead == 0xE0 && next < 0xA0) || (lead == 0xED && next > 0x9F)) return 0;
    n = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    if ((lead == 0xF0 && next < 0x90) || (lead == 0xF4 && next > 0x8F)) return 0;
    n = 4;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (!continuation(s, i + k)) return 0;
  }
  return n;
}

}  // namespace

std::string TerminalSafe(std::string_view text, bool keepColors) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\x1b') {
      if (const std::size_t n = sgrLength(text.substr(i)); n > 0) {
        if (keepColors) out.append(text.substr(i, n));
        i += n;
        continue;
      }
    }
    if (c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7F)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    // C0 controls become caret form by adding 0x40, so carriage return 0x0D becomes "^M".
    if (c < 0x20) {
      out += '^';
      out += static_cast<char>(c + 0x40);
      ++i;
      continue;
    }
    if (c == 0x7F) {
      out += "^?";
      ++i;
      continue;
    }
    const std::size_t n = utf8Length(text, i);
    if (n == 0) {
      // A stray byte: the 8-bit C1 range would act as a control in some terminals.
      if (c <= 0x9F) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace vyn::dlog
