// Release names: what the grammar accepts, its normalised text, and the order of versions.
#include <gtest/gtest.h>

#include "github/client.h"
#include "github/version.h"

namespace vyn::github {
namespace {

// ParseVersion accepts an optional leading v and pads to at least three numeric parts (1 becomes
// 1.0.0), keeping any extra parts. It inserts a hyphen before a pre-release written without one
// (1.0.0beta, 1.0.0~rc1). Empty parts or identifiers, spaces, an empty suffix after - or +, an
// underscore, and a 23-digit major part are rejected.
TEST(ReleaseVersion, ParsesAndNormalises) {
  const struct {
    const char* text;
    const char* normalised;  // nullptr: rejected
  } table[] = {
      {"v0.41", "0.41.0"},
      {"0.40.0", "0.40.0"},
      {"1", "1.0.0"},
      {"1.2.3.4", "1.2.3.4"},
      {"1.0.0-beta", "1.0.0-beta"},
      {"1.0.0beta", "1.0.0-beta"},
      {"1.0.0~rc1", "1.0.0-~rc1"},
      {"1.0-1.rc.2", "1.0.0-1.rc.2"},
      {"2.0.0-rc.1+build.7", "2.0.0-rc.1+build.7"},
      {"1.0.0+20261215", "1.0.0+20261215"},
      {"", nullptr},
      {"v", nullptr},
      {"vyn 0.41", nullptr},
      {"1.", nullptr},
      {"1..2", nullptr},
      {"1.0.0-", nullptr},
      {"1.0.0-be ta", nullptr},
      {"1.0.0-a..b", nullptr},
      {"1.0.0+", nullptr},
      {"1.0.0_x", nullptr},
      {"99999999999999999999999.0", nullptr},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.text);
    auto v = ParseVersion(row.text);
    if (row.normalised == nullptr) {
      // The streamed v->String() is evaluated only when the check fails, that is when v holds a
      // value, so it shows the wrongly accepted result.
      EXPECT_FALSE(v.has_value()) << v->String();
    } else {
      ASSERT_TRUE(v.has_value()) << v.error().message();
      EXPECT_EQ(v->String(), row.normalised);
    }
  }
}

// CompareReleases parses both names and reports an upgrade only when latest is strictly newer. A
// fourth numeric part counts, numeric parts compare as numbers (0.9 is below 0.10), and a
// pre-release ranks below its release. Numeric pre-release identifiers compare by value even past
// 64-bit range, and build metadata after + is ignored.
TEST(ReleaseVersion, UpgradeFollowsPrecedence) {
  const struct {
    const char* current;
    const char* latest;
    bool canUpgrade;
  } table[] = {
      {"0.40.0", "v0.41", true},
      {"0.40.0", "0.40.0", false},
      {"0.40.0", "0.39.9", false},
      {"0.40.0", "0.40.0.1", true},
      {"0.9.0", "0.10.0", true},
      {"1.0.0", "1.0.0-beta", false},
      {"1.0.0-beta", "1.0.0", true},
      // Semantic Versioning 2.0.0 pre-release order, each step an upgrade.
      {"1.0.0-alpha", "1.0.0-alpha.1", true},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", true},
      {"1.0.0-alpha.beta", "1.0.0-beta", true},
      {"1.0.0-beta.2", "1.0.0-beta.11", true},
      {"1.0.0-beta.11", "1.0.0-rc.1", true},
      {"1.0.0-rc.1", "1.0.0-rc.1", false},
      {"1.0.0-rc.1", "1.0.0-beta.11", false},
      {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000", true},
      {"1.0.0+a", "1.0.0+b", false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(std::string(row.current) + " -> " + row.latest);
    auto check = CompareReleases(row.current, row.latest);
    ASSERT_TRUE(check.has_value()) << check.error().message();
    EXPECT_EQ(check->CanUpgrade, row.canUpgrade);
  }
  // A name that does not parse makes the comparison fail rather than report that no upgrade
  // exists.
  EXPECT_FALSE(CompareReleases("0.40.0", "latest").has_value());
}

}  // namespace
}  // namespace vyn::github
