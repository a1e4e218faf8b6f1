#include "util/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace vyn::util {
namespace {

TEST(Utf8, StrictRulesAtTheFirstBadByte) {
  struct Case {
    std::string text;
    size_t badAt;  // npos when valid
  };
  constexpr size_t ok = std::string_view::npos;
  const Case cases[] = {
      {"", ok},
      {"plain", ok},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", ok},  // 2, 3 and 4 bytes
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", ok},               // U+FFFF, U+10FFFF
      {"a\xC0\xAF", 1},                                   // overlong 2-byte
      {"ab\xE0\x80\xAF", 2},                              // overlong 3-byte
      {"\xF0\x8F\xBF\xBF", 0},                            // overlong 4-byte
      {"x\xED\xA0\x80", 1},                               // surrogate
      {"\xF4\x90\x80\x80", 0},                            // past U+10FFFF
      {"\xF5\x80\x80\x80", 0},                            // no such lead byte
      {"ok\x80", 2},                                      // stray continuation
      {"\xE2\x82", 0},                                    // cut short at the end
      {"\xE2(\xAC", 0},                                   // broken continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InvalidUtf8Offset(c.text), c.badAt) << c.text;
    if (!c.text.empty()) {
      EXPECT_EQ(Utf8SequenceLength(c.text) == 0, c.badAt == 0) << c.text;
    }
  }
}

}  // namespace
}  // namespace vyn::util
