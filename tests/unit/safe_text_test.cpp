/*
 * Checks two text-escaping helpers with case tables. TerminalSafe keeps printable text, tabs and
 * line feeds, turns CRLF into LF and shows other control bytes in caret notation, keeping SGR
 * colour sequences only when asked. PercentEncode and PathSegment percent-encode a string so it
 * stays one query value or one path segment.
 */
#include "terminal/dlog/safe_text.h"

#include <gtest/gtest.h>

#include <string>

#include "util/url.h"

namespace vyn {
namespace {

TEST(TerminalSafeTest, KeepsTextAndColoursAndShowsEveryOtherControl) {
  struct Case {
    const char* name;
    std::string in;
    std::string colours;  // keepColors
    std::string plain;    // colours off
  };
  const Case cases[] = {
      {"plain text and UTF-8", "caf\xC3\xA9 \xE2\x9C\x93 ok", "caf\xC3\xA9 \xE2\x9C\x93 ok",
       "caf\xC3\xA9 \xE2\x9C\x93 ok"},
      {"tab and line feed", "a\tb\nc", "a\tb\nc", "a\tb\nc"},
      {"CRLF becomes LF", "a\r\nb", "a\nb", "a\nb"},
      {"lone CR cannot overwrite the line", "done\rFAKE", "done^MFAKE", "done^MFAKE"},
      {"colour kept or removed", "\x1b[32mOK\x1b[0m \x1b[1;38;5;196mx\x1b[m",
       "\x1b[32mOK\x1b[0m \x1b[1;38;5;196mx\x1b[m", "OK x"},
      {"window title", "\x1b]0;pwned\x07x", "^[]0;pwned^Gx", "^[]0;pwned^Gx"},
      {"clear screen and hide cursor", "\x1b[2J\x1b[?25l", "^[[2J^[[?25l", "^[[2J^[[?25l"},
      {"cursor up and erase line", "\x1b[1A\x1b[2K", "^[[1A^[[2K", "^[[1A^[[2K"},
      {"unterminated colour", "\x1b[31", "^[[31", "^[[31"},
      {"NUL, backspace, DEL", std::string("a\0b\bc\x7f", 6), "a^@b^Hc^?", "a^@b^Hc^?"},
      {"C1 CSI as UTF-8",
       "\xC2\x9B"
       "2J",
       "\\u009b2J", "\\u009b2J"},
      {"stray 8-bit CSI byte",
       "\x9B"
       "2J",
       "\\x9b2J", "\\x9b2J"},
      {"other invalid bytes pass", "\xFF\xC3", "\xFF\xC3", "\xFF\xC3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dlog::TerminalSafe(c.in, true), c.colours);
    EXPECT_EQ(dlog::TerminalSafe(c.in, false), c.plain);
  }
}

// The encoders differ only on "." and "..", which PathSegment encodes so the segment cannot act as
// a relative path step. Slash, "?", "&", "=", "#", space and "%" are encoded by both, and UTF-8 is
// encoded byte by byte.
TEST(PercentEncodeTest, OneSegmentOrValueWhateverTheInput) {
  const struct {
    std::string in, query, segment;
  } cases[] = {
      {"inv_01-a.b~c", "inv_01-a.b~c", "inv_01-a.b~c"},
      {"../../../x?y=1#", "..%2F..%2F..%2Fx%3Fy%3D1%23", "..%2F..%2F..%2Fx%3Fy%3D1%23"},
      {"a b&c=d#e.zip", "a%20b%26c%3Dd%23e.zip", "a%20b%26c%3Dd%23e.zip"},
      {"50%\r\n", "50%25%0D%0A", "50%25%0D%0A"},
      {"..", "..", "%2E%2E"},
      {".", ".", "%2E"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(util::PercentEncode(c.in), c.query);
    EXPECT_EQ(util::PathSegment(c.in), c.segment);
  }
}

}  // namespace
}  // namespace vyn
