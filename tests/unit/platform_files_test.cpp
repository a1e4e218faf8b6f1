/*
 * Checks AtomicFile: writes go to a temporary file beside the target and become visible only on
 * Commit, which renames it over the target. The first test runs Create under a 022 umask, showing
 * that the requested mode is masked by default and kept as given when exactPermissions is set. The
 * second shows that dropping an uncommitted file, or a failed rename, leaves the target as it was,
 * and which operation and path each error names.
 */
#include "platform/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config_test_support.h"

namespace vyn::platform {
namespace {

using config::testing::TempTree;

// Counts directory entries, so a leftover temporary file would show up in the totals.
size_t entries(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(AtomicFile, CommitReplacesTheTargetAndLeavesNothingElse) {
  TempTree t;
  const std::string target = t.write("data.txt", "old");
  // The umask is set only around the two Create calls, so the mode is fixed at creation and the
  // old mask is restored before any check.
  const mode_t oldMask = ::umask(022);
  auto masked = AtomicFile::Create(target, 0666);
  auto exact = AtomicFile::Create(t.path("exact.txt"), 0666, /*exactPermissions=*/true);
  ::umask(oldMask);
  ASSERT_TRUE(masked && exact);
  EXPECT_EQ(std::filesystem::path(masked->TempPath()).parent_path(), t.root());
  ASSERT_TRUE(masked->Write("new "));
  ASSERT_TRUE(masked->Write("content"));
  EXPECT_EQ(t.read("data.txt"), "old");  // nothing shows before the commit
  ASSERT_TRUE(masked->Commit());
  ASSERT_TRUE(exact->Commit());
  EXPECT_EQ(t.read("data.txt"), "new content");

  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // 0666 under umask 022 gives 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(t.path("exact.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  // Only data.txt and exact.txt remain; no temporary file is left behind.
  EXPECT_EQ(entries(t.root()), 2u);
}

TEST(AtomicFile, AbandonedOrFailedWritesKeepTheTarget) {
  TempTree t;
  const std::string target = t.write("data.txt", "old");
  {
    auto out = AtomicFile::Create(target, 0644);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->Write("half"));
  }
  EXPECT_EQ(t.read("data.txt"), "old");
  // Dropping the object without Commit removed its temporary file.
  EXPECT_EQ(entries(t.root()), 1u);

  // A directory in the way fails the rename, which names the target.
  t.write("busy/inner", "x");
  {
    auto out = AtomicFile::Create(t.path("busy"), 0644);
    ASSERT_TRUE(out);
    auto committed = out->Commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(std::string(committed.error().op), "rename");
    EXPECT_EQ(committed.error().path, t.path("busy"));
  }
  // data.txt and the busy directory remain; the failed commit's temporary file is gone.
  EXPECT_EQ(entries(t.root()), 2u);

  // A missing directory fails at once, naming the temporary file.
  auto missing = AtomicFile::Create(t.path("absent/data.txt"), 0644);
  ASSERT_FALSE(missing);
  EXPECT_EQ(std::string(missing.error().op), "open");
  EXPECT_EQ(missing.error().err, ENOENT);
  // The error names the temporary path, a dot plus the file name plus a mkstemp-style suffix, not
  // the target.
  EXPECT_EQ(missing.error().path, t.path("absent/.data.txt.tmp-XXXXXX"));
}

}  // namespace
}  // namespace vyn::platform
