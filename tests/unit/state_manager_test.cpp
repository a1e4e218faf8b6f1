/*
 * Tests for the store that remembers invocation ids per cloud host and project as lines of a plain
 * file, each test in a fresh temporary directory. They cover a missing or empty file, appending
 * and reading back the last id, refused ids, CRLF and unterminated last lines, and the 64 KiB
 * limit on one line.
 */
#include "state/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vyn::state {
namespace {

namespace fs = std::filesystem;

class StateManager : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vyn-state-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer in place, so tmpl holds the created directory's
    // name once it returns.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    config_.CloudHost = "acme.vyn.cloud";
    config_.ProjectID = "42";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The path the manager is expected to use: the cloud-cli folder, then the host and project id
  // from config_.
  fs::path cacheFile() const {
    return dir_ / "cloud-cli" / "acme.vyn.cloud" / "42" / "invocations";
  }
  void writeCache(const std::string& content) {
    fs::create_directories(cacheFile().parent_path());
    // Binary mode writes the bytes exactly as given, so the CRLF cases reach the reader unchanged.
    std::ofstream(cacheFile(), std::ios::binary) << content;
  }

  fs::path dir_;
  config::CLI config_;
};

TEST_F(StateManager, NoFileOrEmptyFileHasNoInvocations) {
  auto m = NewManager(dir_.string(), config_);
  auto missing = m->GetLatestInvocationID();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "there aren't any previous invocations for project-id: `42`");
  EXPECT_FALSE(fs::exists(dir_ / "cloud-cli"));  // reading creates nothing

  writeCache("");
  auto empty = m->GetLatestInvocationID();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "there aren't any previous invocations for project-id: `42`");
}

TEST_F(StateManager, AppendsOneLinePerIdAndReturnsTheLast) {
  auto m = NewManager(dir_.string(), config_);
  for (const char* id : {"a1", "b2", "c3"}) ASSERT_TRUE(m->CacheInvocationID(id));
  std::ifstream in(cacheFile(), std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "a1\nb2\nc3\n");
  EXPECT_EQ(fs::status(cacheFile()).permissions() & fs::perms::others_write, fs::perms::none);
  EXPECT_EQ(m->GetLatestInvocationID().value(), "c3");

  // An id that would start lines of its own is never written.
  for (const char* bad : {"", "d4\ne5", "d4\r", "\n"}) {
    // Each of these would write an empty line or split into more than one line. The manager must
    // refuse it and leave the file as it was, which the check after the loop confirms.
    auto refused = m->CacheInvocationID(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("not cached"));
  }
  EXPECT_EQ(m->GetLatestInvocationID().value(), "c3");

  // Another project or host has its own file.
  config::CLI other = config_;
  other.ProjectID = "43";
  auto otherManager = NewManager(dir_.string(), other);
  EXPECT_FALSE(otherManager->GetLatestInvocationID());
}

TEST_F(StateManager, ReadsCrlfAndUnterminatedLines) {
  auto m = NewManager(dir_.string(), config_);
  writeCache("first\r\nsecond\r\n");
  EXPECT_EQ(m->GetLatestInvocationID().value(), "second");
  writeCache("first\nlast-without-newline");
  EXPECT_EQ(m->GetLatestInvocationID().value(), "last-without-newline");
}

TEST_F(StateManager, LineLongerThan64KiBIsAnError) {
  auto m = NewManager(dir_.string(), config_);
  writeCache("ok\n" + std::string(64 * 1024, 'x') + "\n");
  EXPECT_EQ(m->GetLatestInvocationID().value(), std::string(64 * 1024, 'x'));
  // A line of 65536 bytes is the longest one read; one byte more makes the whole read fail.
  writeCache("ok\n" + std::string(64 * 1024 + 1, 'x') + "\n");
  EXPECT_FALSE(m->GetLatestInvocationID());
}

}  // namespace
}  // namespace vyn::state
