/*
 * Tests zip::WriteArchive and the path helpers around it. Each ArchiveTest gets a fresh directory
 * under /tmp, builds a small project tree there and archives a list of paths relative to a root.
 * Each archive can be checked two ways. centralDirectory parses the central directory by hand to
 * expose raw header fields such as compression method, DOS time, date and flags. readBack reopens
 * the archive through libzip with consistency checks to compare names and contents. One test
 * changes the working directory, which TearDown restores before deleting the directory.
 */
#include "cli/archive.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/files.h"
#include "zip/writer.h"

namespace vyn::cli {
namespace {

namespace fs = std::filesystem;

// What the central directory says about one entry, read byte by byte.
struct RawEntry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t time = 0;
  uint16_t date = 0;
  uint32_t externalAttrs = 0;
};

// Reads n bytes at offset at as a little-endian unsigned value, starting from the highest byte:
// bytes 0x50 0x4B with n = 2 give 0x4B50. The caller must keep at + n within b.
uint32_t le(const std::string& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Central directory of a zip without zip64 records (enough for the small archives here).
std::vector<RawEntry> centralDirectory(const std::string& zip) {
  // rfind takes the last end-of-central-directory signature, which sits at the end of the archive;
  // earlier file data may contain the same four bytes.
  const size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos) return {};
  // In the ZIP layout the end record holds the total entry count at offset 10 and the central
  // directory's start offset at offset 16.
  const uint32_t count = le(zip, eocd + 10, 2);
  size_t at = le(zip, eocd + 16, 4);
  std::vector<RawEntry> out;
  for (uint32_t i = 0; i < count; ++i) {
    // Each central header must begin with its signature; a mismatch means the walk lost its place.
    EXPECT_EQ(le(zip, at, 4), 0x02014b50u);
    RawEntry e;
    e.flags = static_cast<uint16_t>(le(zip, at + 8, 2));
    e.method = static_cast<uint16_t>(le(zip, at + 10, 2));
    e.time = static_cast<uint16_t>(le(zip, at + 12, 2));
    e.date = static_cast<uint16_t>(le(zip, at + 14, 2));
    const uint32_t nameLen = le(zip, at + 28, 2);
    const uint32_t extraLen = le(zip, at + 30, 2);
    const uint32_t commentLen = le(zip, at + 32, 2);
    e.externalAttrs = le(zip, at + 38, 4);
    e.name = zip.substr(at + 46, nameLen);
    out.push_back(e);
    // A central header has 46 fixed bytes followed by the name, extra field and comment, so the
    // next header starts after all three.
    at += 46 + nameLen + extraLen + commentLen;
  }
  return out;
}

// Entry name -> content, read back through libzip with its consistency checks (CRC included).
std::vector<std::pair<std::string, std::string>> readBack(const fs::path& zipPath) {
  int err = 0;
  // ZIP_CHECKCONS makes zip_open reject archives whose headers are inconsistent.
  zip_t* za = zip_open(zipPath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << "libzip error " << err;
  std::vector<std::pair<std::string, std::string>> out;
  if (za == nullptr) return out;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    EXPECT_EQ(zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st), 0);
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(f, nullptr);
    std::string content(st.size, '\0');
    if (f != nullptr) {
      EXPECT_EQ(zip_fread(f, content.data(), st.size), static_cast<zip_int64_t>(st.size));
      char extra;
      // A read past the end must report end of file. libzip checks the CRC on reaching the end, so
      // a bad CRC or a longer stream shows up as a nonzero return.
      EXPECT_EQ(zip_fread(f, &extra, 1), 0) << "CRC or size mismatch in " << st.name;
      zip_fclose(f);
    }
    out.emplace_back(st.name, content);
  }
  zip_close(za);
  return out;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl then names the created directory.
    char tmpl[] = "/tmp/vyn-archive-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // canonical resolves symlinks in the temp path, so expected paths built from tmp_ can be
    // compared with resolved ones.
    tmp_ = fs::canonical(tmpl);
    // Saved because one test changes the working directory into tmp_. TearDown restores it before
    // removing tmp_.
    oldCwd_ = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(oldCwd_);
    fs::remove_all(tmp_);
  }

  fs::path tmp_;
  fs::path oldCwd_;
};

// Text that compresses like SQL and spans several compression blocks.
std::string largeText(size_t bytes) {
  // Appends numbered lines until at least bytes characters exist, then trims to exactly bytes.
  std::string s;
  for (size_t i = 0; s.size() < bytes; ++i) {
    s += "select id, amount_" + std::to_string(i * 7919 % 100003) +
         " from orders where id = " + std::to_string(i) + ";\n";
  }
  s.resize(bytes);
  return s;
}

TEST_F(ArchiveTest, StoresListedFilesOnceInWalkOrderWithoutDirectoriesOrDates) {
  const fs::path proj = tmp_ / "proj";
  writeFile(proj / "vyn_project.yml", "name: p\n");
  writeFile(proj / "models" / "b.sql", "select 2");
  writeFile(proj / "models" / "a.sql", "select 1");
  writeFile(proj / "models" / "sub" / "c.sql", "select 3");
  writeFile(proj / "models" / "big.sql", largeText(900 * 1024));  // several blocks
  writeFile(proj / "models" / "zero.sql", "");
  writeFile(proj / "macros" / "m.sql", "{% macro m() %}{% endmacro %}");
  writeFile(proj / "other" / "x.sql", "unlisted");
  fs::create_directories(proj / "models" / "empty");
  fs::create_directory_symlink(proj / "other", proj / "models" / "linkdir");
  fs::create_symlink(proj / "macros" / "m.sql", proj / "models" / "linked.sql");

  // Missing paths are skipped without error. a.sql and macros, each named a second time, are
  // stored once at their first position.
  const std::vector<std::string> paths = {
      (proj / "vyn_project.yml").string(), (proj / "packages.yml").string(),      // missing
      (proj / "models").string(),          (proj / "snapshots").string(),         // missing
      (proj / "macros").string(),          (proj / "models" / "a.sql").string(),  // again
      (proj / "macros").string(),
  };
  const fs::path zipPath = tmp_ / "out.zip";
  ASSERT_TRUE(zip::WriteArchive(paths, proj.string(), zipPath.string()));

  // Entries follow the listed order. Each directory is walked in name order with subdirectories in
  // place (sub/c.sql before zero.sql). The empty directory and the directory symlink add nothing,
  // while the file symlink linked.sql is stored as a file.
  const auto raw = centralDirectory(readFile(zipPath));
  std::vector<std::string> names;
  for (const auto& e : raw) {
    names.push_back(e.name);
    // Every entry, the empty file included, must use method 8 (deflate) and an all-zero DOS time
    // and date.
    EXPECT_EQ(e.method, 8) << e.name;
    EXPECT_EQ(e.time, 0) << e.name;
    EXPECT_EQ(e.date, 0) << e.name;
  }
  EXPECT_THAT(names, ::testing::ElementsAre("vyn_project.yml", "models/a.sql", "models/b.sql",
                                            "models/big.sql", "models/linked.sql",
                                            "models/sub/c.sql", "models/zero.sql", "macros/m.sql"));

  const auto back = readBack(zipPath);
  ASSERT_EQ(back.size(), names.size());
  for (const auto& [name, content] : back) {
    // Names are relative to proj, so each entry name locates its source file; linked.sql is read
    // through its link.
    EXPECT_EQ(content, readFile(proj / name)) << name;
  }

  // The unzip cross-check runs only where unzip is installed.
  if (std::system("command -v unzip >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("unzip -tqq " + zipPath.string()).c_str()), 0);
  }
}

TEST_F(ArchiveTest, NamesUseSlashesAndTheUtf8FlagOnlyForUtf8) {
  const fs::path proj = tmp_ / "proj";
  const struct {
    std::string file;   // name on disk below models/
    std::string entry;  // name in the archive
    bool utf8Flag;
  } cases[] = {
      {"plain.sql", "models/plain.sql", false},
      {"caf\xC3\xA9.sql", "models/caf\xC3\xA9.sql", true},
      {"latin\xE9.sql", "models/latin\xE9.sql", false},  // not UTF-8
      {"surrogate\xED\xA0\x80.sql", "models/surrogate\xED\xA0\x80.sql", false},
      {"win\\dir\\x.sql", "models/win/dir/x.sql", false},
  };
  // The backslash case creates one file whose name contains backslashes; the archive must turn
  // them into directory separators.
  for (const auto& c : cases) writeFile(proj / "models" / c.file, "select 1");
  const fs::path zipPath = tmp_ / "out.zip";
  ASSERT_TRUE(zip::WriteArchive({(proj / "models").string()}, proj.string(), zipPath.string()));
  const auto raw = centralDirectory(readFile(zipPath));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto it =
        std::find_if(raw.begin(), raw.end(), [&](const RawEntry& e) { return e.name == c.entry; });
    ASSERT_NE(it, raw.end());
    // Bit 0x800 of the flags is the ZIP UTF-8 name flag. It is expected only for the valid UTF-8
    // name with non-ASCII bytes, not for plain ASCII or for the two cases marked unflagged.
    EXPECT_EQ((it->flags & 0x800) != 0, c.utf8Flag);
  }
}

// A file whose content does not match what the walk saw is never stored: /proc files report a
// size of 0 yet have content, as a file that grew after the walk would.
TEST_F(ArchiveTest, FileThatChangedWhileArchivedEndsTheArchive) {
  // The whole call must fail, with a message that names the path as it was given.
  const std::string changing = "/proc/self/status";
  ASSERT_TRUE(fs::exists(changing));
  auto r = zip::WriteArchive({changing}, "/", (tmp_ / "out.zip").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), changing + " changed while it was being archived");
}

TEST_F(ArchiveTest, UnreadableEntryEndsTheArchiveWithItsError) {
  const fs::path proj = tmp_ / "proj";
  writeFile(proj / "models" / "a.sql", "select 1");
  // The walk lists the dangling link but cannot open it. That open error is what the call returns,
  // even though a.sql comes before it in name order.
  fs::create_symlink(proj / "gone.sql", proj / "models" / "dangling.sql");
  auto r =
      zip::WriteArchive({(proj / "models").string()}, proj.string(), (tmp_ / "out.zip").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "open " + (proj / "models" / "dangling.sql").string() + ": no such file or directory");
}

TEST_F(ArchiveTest, ManyEntriesUseZip64EndRecords) {
  const fs::path dir = tmp_ / "proj" / "seeds";
  fs::create_directories(dir);
  // 65546 entries exceed the 65535 that a classic end record's 16-bit count can hold, so the
  // writer needs zip64 end records, and libzip must still report every entry.
  constexpr int kCount = 65536 + 10;
  for (int i = 0; i < kCount; ++i) {
    // Six-digit zero padding keeps name order equal to numeric order, so the last entry is
    // 065545.csv, which is kCount - 1.
    const int fd = ::open((dir / fmt::format("{:06}.csv", i)).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  const fs::path zipPath = tmp_ / "out.zip";
  ASSERT_TRUE(zip::WriteArchive({dir.string()}, (tmp_ / "proj").string(), zipPath.string()));
  int err = 0;
  zip_t* za = zip_open(zipPath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(za, nullptr) << err;
  EXPECT_EQ(zip_get_num_entries(za, 0), kCount);
  EXPECT_STREQ(zip_get_name(za, kCount - 1, 0), "seeds/065545.csv");
  zip_close(za);
}

TEST_F(ArchiveTest, RootAndProjectSubdirFollowLocalPackages) {
  const fs::path proj = tmp_ / "work" / "proj";
  fs::create_directories(proj / "models");
  fs::create_directories(proj / "pkgs" / "inner" / "models");
  fs::create_directories(tmp_ / "work" / "shared_pkg" / "models");
  // Relative paths in the cases resolve against proj. In the last case only a sibling path is
  // given, yet subdir comes out as "proj", so the project directory is taken from the working
  // directory set here.
  fs::current_path(proj);

  struct Case {
    std::string label;
    std::vector<std::string> paths;
    std::string root;
    std::string subdir;
  };
  const std::string p = proj.string();
  const std::string work = (tmp_ / "work").string();
  // Paths inside proj, a nested package included, keep proj as the root with no subdir. Any path
  // outside moves the root up to work, the deepest common directory, and subdir becomes proj's
  // place below it.
  const std::vector<Case> cases = {
      {"only project paths", {p + "/vyn_project.yml", p + "/models", p + "/seeds"}, p, ""},
      {"relative paths", {"vyn_project.yml", "models"}, p, ""},
      {"package inside the project",
       {p + "/models", p + "/pkgs/inner/vyn_project.yml", p + "/pkgs/inner/models"},
       p,
       ""},
      {"sibling package",
       {p + "/models", work + "/shared_pkg/vyn_project.yml", work + "/shared_pkg/models"},
       work,
       "proj"},
      {"sibling package by a relative path", {"../shared_pkg/models"}, work, "proj"},
  };
  for (const auto& c : cases) {
    auto r = getZipRootAndProjectDir(c.paths);
    ASSERT_TRUE(r) << c.label << ": " << r.error().message();
    EXPECT_EQ(r->root, c.root) << c.label;
    EXPECT_EQ(r->projectSubdir, c.subdir) << c.label;
  }

  // The sibling package's files are stored under their own directory name.
  writeFile(proj / "vyn_project.yml", "name: p\n");
  writeFile(tmp_ / "work" / "shared_pkg" / "models" / "s.sql", "select 1");
  const std::vector<std::string> paths = {p + "/vyn_project.yml", work + "/shared_pkg/models"};
  auto root = getZipRootAndProjectDir(paths);
  ASSERT_TRUE(root);
  const fs::path zipPath = tmp_ / "out.zip";
  // Archiving with the work root stores entries relative to it, so the project's own files gain
  // the proj/ prefix.
  ASSERT_TRUE(zip::WriteArchive(paths, root->root, zipPath.string()));
  std::vector<std::string> names;
  for (const auto& [name, content] : readBack(zipPath)) names.push_back(name);
  EXPECT_THAT(names, ::testing::ElementsAre("proj/vyn_project.yml", "shared_pkg/models/s.sql"));
}

TEST(FindCommonPrefixDir, DeepestCommonAncestor) {
  struct Case {
    std::string a, b, want;
  };
  // Paths are compared by whole components and the result is absolute; "/x" and "/y/z" share only
  // the root.
  const std::vector<Case> cases = {
      {"/a/b", "/a/b", "/a/b"},
      {"/a/b/c", "/a/d", "/a"},
      {"/a/bc", "/a/b", "/a"},  // a shared text prefix is not a shared directory
      {"/a/b", "/a/b/c/d", "/a/b"},
      {"/x", "/y/z", "/"},
      {"/", "/a", "/"},
      {"/päckage/models", "/päckage/seeds", "/päckage"},
  };
  for (const auto& c : cases) {
    auto r = findCommonPrefixDir(c.a, c.b);
    ASSERT_TRUE(r) << c.a << " " << c.b;
    EXPECT_EQ(*r, c.want) << c.a << " " << c.b;
  }
  // A relative argument on either side fails rather than being resolved.
  EXPECT_FALSE(findCommonPrefixDir("a", "/b"));
  EXPECT_FALSE(findCommonPrefixDir("/", "."));
}

TEST(PathHelpers, CleanAndParent) {
  // CleanPath works on text alone. An empty path gives ".". Duplicate slashes, "." and trailing
  // slashes are removed. ".." above an absolute root is dropped but kept at the start of a
  // relative path.
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"", "."},      {"/", "/"},    {"a//b/./c/", "a/b/c"}, {"/../a", "/a"}, {"a/../../b", "../b"},
      {"./..", ".."}, {"a/..", "."},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(util::CleanPath(in), want) << in;
  // ParentDir of "a/b/" is "a/b" because the trailing slash counts as an empty last element. The
  // root is its own parent, and a bare name's parent is ".".
  const std::vector<std::pair<std::string, std::string>> parent = {
      {"/a/b", "/a"}, {"/a", "/"}, {"/", "/"}, {"a", "."}, {"a/b/", "a/b"},
  };
  for (const auto& [in, want] : parent) EXPECT_EQ(util::ParentDir(in), want) << in;
}

}  // namespace
}  // namespace vyn::cli
