/*
 * Tests the command-line helpers: rewriting backslash paths in arguments, pulling values out of
 * selector text, and the display formatters for lists, errors, timestamps and exit codes. The
 * InProject fixture builds a temporary tree with one model file and makes it the working
 * directory, so normalizeParams can tell which backslash paths exist. TearDown returns to the
 * previous directory before deleting the tree.
 */
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/util/display.h"
#include "cmd/util/params.h"

namespace vyn::cmd::util {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;

// A project directory made the working directory for the test, as the commands do.
class InProject : public testing::Test {
 protected:
  // The old directory is recorded first, so TearDown can return to it even when a later step
  // fails.
  void SetUp() override {
    previous_ = fs::current_path();
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array
    // rather than a string literal.
    char tmpl[] = "/tmp/vyn-params-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "models" / "staging");
    std::ofstream(dir_ / "models" / "staging" / "orders.sql") << "select 1\n";
    // Switching last means relative arguments such as models\staging resolve inside this tree.
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

 private:
  fs::path previous_;
  fs::path dir_;
};

TEST_F(InProject, NormalizeParamsRewritesBackslashPathsThatExist) {
  // Only backslash paths that exist are rewritten: a trailing separator is dropped and
  // "..\staging" is folded away. Prefixes such as path:, + and @, and a leading word, are kept.
  // models\missing\x.sql stays as given because no such file exists.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"models\\staging\\orders.sql+", "models/staging/orders.sql+"},
      {"path:models\\staging", "path:models/staging"},
      {"+models\\staging\\orders.sql", "+models/staging/orders.sql"},
      {"@path:models\\staging\\", "@path:models/staging"},
      {"a models\\staging\\orders.sql", "a models/staging/orders.sql"},
      {"models\\staging\\..\\staging\\orders.sql", "models/staging/orders.sql"},
      {"models\\missing\\x.sql", "models\\missing\\x.sql"},
      {"tag:nightly", "tag:nightly"},
      {":", ":"},
      {"--select", "--select"},
      {"run", "run"},
      {"", ""},
  };
  std::vector<std::string> in;
  std::vector<std::string> want;
  // The whole list goes through one call, so order and count must be kept as well.
  for (const auto& [arg, expected] : table) {
    in.push_back(arg);
    want.push_back(expected);
  }
  EXPECT_EQ(normalizeParams(in), want);
}

TEST(CmdUtil, ExtractValues) {
  EXPECT_THAT(extractValues("path:models\\a"), ElementsAre("models\\a"));
  EXPECT_THAT(extractValues("@a+ 'b',\"c\""), ElementsAre("a", "b", "c"));
  // Only the part after the last colon survives in "x:y:z", yet "a:" still yields a, and
  // separators alone yield nothing.
  EXPECT_THAT(extractValues("x:y:z"), ElementsAre("z"));
  EXPECT_THAT(extractValues("a:"), ElementsAre("a"));
  EXPECT_THAT(extractValues("::"), IsEmpty());
  EXPECT_THAT(extractValues(",, "), IsEmpty());
}

TEST(CmdUtil, DisplayHelpers) {
  EXPECT_EQ(CleanStrSlice({}), "[N/A]");
  EXPECT_EQ(CleanStrSlice({"a", "b"}), "[\"a\",\"b\"]");
  // Quotes inside an item are copied without escaping.
  EXPECT_EQ(CleanStrSlice({"say \"hi\""}), "[\"say \"hi\"\"]");
  EXPECT_EQ(CleanErr(std::nullopt), "[OK]");
  EXPECT_EQ(CleanErr(Error("boom")), "[ERROR]\n\nboom");

  // Whether TZ was set at all is kept, so it can be restored or unset exactly; tzset makes the C
  // library read it again.
  const char* tz = std::getenv("TZ");
  std::string saved = tz != nullptr ? tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatMicrosTimestamp(std::nullopt), "[N/A]");
  EXPECT_EQ(FormatMicrosTimestamp(0), "[N/A]");
  // 1700000000123456 µs is 1700000000 s plus 123456 µs; the fraction is dropped. Zero counts as no
  // value.
  EXPECT_EQ(FormatMicrosTimestamp(1700000000123456), "2023-11-14 22:13:20");
  // -1 µs prints one second before the epoch, so the conversion rounds down rather than toward
  // zero.
  EXPECT_EQ(FormatMicrosTimestamp(-1), "1969-12-31 23:59:59");
  if (tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  Error exit = ExitCodeErr(2);
  EXPECT_EQ(exit.message(), "Exit code is 2.");
  EXPECT_EQ(exit.exitCode(), 2);
}

}  // namespace
}  // namespace vyn::cmd::util
