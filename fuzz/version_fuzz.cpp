// The release version parser (texts from the release feed): a parsed version prints back to a
// text that parses to an equal version, and comparison is antisymmetric. Input: two versions
// separated by a NUL byte.
#include "fuzz_input.h"
#include "github/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return -1;
  auto parts = vyn::fuzz::Split(vyn::fuzz::Bytes(data, size));
  parts.resize(std::max<size_t>(parts.size(), 2));
  auto a = vyn::github::ParseVersion(parts[0]);
  auto b = vyn::github::ParseVersion(parts[1]);
  if (a) {
    auto again = vyn::github::ParseVersion(a->String());
    if (!again || vyn::github::Compare(*a, *again) != 0) {
      vyn::fuzz::Violation("a version does not survive printing and parsing");
    }
  }
  if (a && b) {
    int ab = vyn::github::Compare(*a, *b);
    int ba = vyn::github::Compare(*b, *a);
    if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0))
      vyn::fuzz::Violation("Compare is not antisymmetric");
  }
  return 0;
}
