// Release versions: the grammar the release feed's names follow, their normalised text and their
// order (Semantic Versioning 2.0.0 precedence for pre-release parts).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vyn::github {

struct Version {
  std::vector<std::uint64_t> numbers;  // at least three
  std::string prerelease;              // without the leading "-"; empty when none
  std::string build;                   // without the "+"; ignored when comparing

  // "1.2.3", then "-" and the pre-release part, then "+" and the build part.
  std::string String() const;
};

// Accepts an optional "v", dot-separated numbers (missing ones up to three are 0), an optional
// pre-release part ("-1.rc", "-beta", "beta", "~rc1") and optional "+build" identifiers.
Result<Version> ParseVersion(std::string_view text);

// Negative, zero or positive as a is lower than, equal to or higher than b.
int Compare(const Version& a, const Version& b);

}  // namespace vyn::github
