/*
 * Exercises writeZippedArtifact against the real filesystem: it unpacks an in-memory zip into the
 * directory part of the artifact path. Each case builds its archive with libzip through makeZip,
 * sometimes damaging it with withDeclaredSize or a flipped byte. It runs the extraction from the
 * fresh project directory the fixture makes current, then checks contents, permission bits and
 * whole directory trees with readFile, permOf and tree. Artifacts directly under logs are expected
 * to append their first entry behind a logBlock header instead of extracting. The hostile cases
 * run under both path-resolution modes chosen with platform::UseOpenat2ForTesting.
 */
#include "cli/artifact_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/beneath.h"

namespace vyn::cli {
namespace {

namespace fs = std::filesystem;

// One archive member. A name ending in a slash becomes a directory entry and its content is
// ignored; the default mode is a regular file with 0644 permissions.
struct ZipEntry {
  std::string name;
  std::string content;
  mode_t mode = 0100644;           // stored as Unix attributes
  uint8_t opsys = ZIP_OPSYS_UNIX;  // the creator system
};

// Builds a zip in memory with libzip, names taken verbatim.
std::string makeZip(const std::vector<ZipEntry>& entries) {
  // Starts from an empty writable buffer source, and ZIP_TRUNCATE begins a new archive in it.
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* za = zip_open_from_source(buf, ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  // zip_close frees the archive's source, so an extra reference keeps the buffer alive for reading
  // the finished bytes afterwards.
  zip_source_keep(buf);
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.name.ends_with('/')) {
      // ZIP_FL_ENC_RAW stores the name bytes as given, so names such as "..\\escaped.txt" or
      // "c:escaped.txt" reach the extractor unchanged.
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // The buffer is not owned (freep 0) and libzip reads it when zip_close writes the archive,
      // so the entries must stay alive until then.
      zip_source_t* s = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      idx = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_RAW);
    }
    EXPECT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
    // Unix readers take the mode from the high 16 bits of the external attributes; opsys tells
    // them whether to do so. For example, 0100755 becomes 0x81ED0000.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, e.opsys,
                                     static_cast<zip_uint32_t>(e.mode) << 16);
  }
  EXPECT_EQ(zip_close(za), 0);
  zip_stat_t st;
  // After zip_close the buffer holds the complete archive; its size comes from the stat and the
  // whole archive is read back in one call.
  zip_source_stat(buf, &st);
  std::string out(st.size, '\0');
  zip_source_open(buf);
  zip_source_read(buf, out.data(), st.size);
  zip_source_close(buf);
  // Drops the reference taken by zip_source_keep.
  zip_source_free(buf);
  zip_error_fini(&err);
  return out;
}

// Rewrites the inflated size that the local and central headers declare for every entry (the
// archives here have no zip64 records).
std::string withDeclaredSize(std::string zip, uint32_t size) {
  // Writes size little-endian. For example, 8 << 20 = 0x00800000 becomes the bytes 00 00 80 00.
  auto put32 = [&](size_t at) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  };
  // In the zip format, a local file header signature is followed by the uncompressed size at
  // offset 22, and a central directory signature by the same field at offset 24.
  for (size_t at = 0; (at = zip.find("PK\x03\x04", at)) != std::string::npos; at += 4)
    put32(at + 22);
  for (size_t at = 0; (at = zip.find("PK\x01\x02", at)) != std::string::npos; at += 4)
    put32(at + 24);
  return zip;
}

// Reads the whole file as bytes; a missing file gives an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Relative paths of every entry below root, root itself excluded. Directory links are not
// followed, so a link appears as one entry and nothing behind it is listed.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

// Only permission bits, including the special ones; stat follows links.
mode_t permOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The header the logs artifact writes before each appended entry: 30 '=' characters, a space, the
// id, a space, 30 more '=' characters, a newline, then the body and a final newline.
std::string logBlock(const std::string& id, const std::string& body) {
  const std::string rule(30, '=');
  return rule + " " + id + " " + rule + "\n" + body + "\n";
}

// Runs every case in a project directory two levels below a scratch directory, so that anything
// written outside the project shows up in the scratch tree.
class ArtifactFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so tmpl then names the new directory.
    char tmpl[] = "/tmp/vyn-artifact-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    project_ = tmp_ / "work" / "proj";
    fs::create_directories(project_);
    oldCwd_ = fs::current_path();
    // Artifact paths are relative, so the working directory decides where extraction lands. This
    // is process-wide state, restored in TearDown.
    fs::current_path(project_);
    // A fixed umask makes default modes predictable: 0666 files come out as 0644 and 0777
    // directories as 0755.
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    // The old directory is restored before the scratch tree is removed, so the process never sits
    // in a deleted directory.
    fs::current_path(oldCwd_);
    fs::remove_all(tmp_);
  }

  fs::path tmp_;
  fs::path project_;
  fs::path oldCwd_;
  mode_t oldMask_ = 0;
};

TEST_F(ArtifactFilesTest, ExtractsReplacingFilesWithTheirPermissions) {
  fs::create_directories("target");
  // The old content is longer than the new content, so a write that did not truncate would leave
  // trailing bytes that the check below would catch.
  std::ofstream("target/run_results.json") << "old content that is longer than the new one";
  std::ofstream("target/untouched.txt") << "stays";

  // Covers the default file mode, a private mode, an explicit empty directory, an executable, and
  // a zero mode that must fall back to the default.
  const std::string zip = makeZip({
      {"run_results.json", "{\"ok\":true}"},
      {"compiled/models/m.sql", "select 1", 0100600},
      {"empty_dir/", "", 040755},
      {"hooks/run.sh", "#!/bin/sh\n", 0100755},
      {"unset_mode.txt", "x", 0},
  });
  // Extracts into target, the directory part of the artifact path; the zip's own file name is
  // never created, as the tree check shows.
  auto r = writeZippedArtifact("target/target.zip", zip, "inv1");
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(readFile("target/run_results.json"), "{\"ok\":true}");
  EXPECT_EQ(readFile("target/untouched.txt"), "stays");
  EXPECT_EQ(readFile("target/compiled/models/m.sql"), "select 1");
  EXPECT_TRUE(fs::is_directory("target/empty_dir"));
  EXPECT_EQ(permOf("target/run_results.json"), 0644u);
  EXPECT_EQ(permOf("target/compiled/models/m.sql"), 0600u);
  EXPECT_EQ(permOf("target/hooks/run.sh"), 0755u);
  EXPECT_EQ(permOf("target/unset_mode.txt"), 0644u);
  EXPECT_EQ(permOf("target/compiled"), 0755u);  // 0777 less the umask
  // No temporary files are left beside the extracted ones.
  EXPECT_EQ(tree("target"),
            (std::set<std::string>{"compiled", "compiled/models", "compiled/models/m.sql",
                                   "empty_dir", "hooks", "hooks/run.sh", "run_results.json",
                                   "unset_mode.txt", "untouched.txt"}));
  // An artifact without a directory part extracts into the working directory.
  ASSERT_TRUE(writeZippedArtifact("top.zip", makeZip({{"manifest.json", "{}"}}), "inv1"));
  EXPECT_EQ(readFile("manifest.json"), "{}");
}

TEST_F(ArtifactFilesTest, ReadOnlyTargetFailsThatArtifactOnly) {
  fs::create_directories("target");
  std::ofstream("target/manifest.json") << "old";
  ::chmod("target/manifest.json", 0444);
  const std::string zip = makeZip({{"a.json", "a"}, {"manifest.json", "new"}, {"z.json", "z"}});

  // Entries are taken in archive order: a.json is written, manifest.json fails, and z.json is
  // never reached.
  auto r = writeZippedArtifact("target/target.zip", zip, "inv1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open target/manifest.json: permission denied");
  EXPECT_EQ(readFile("target/manifest.json"), "old");
  EXPECT_EQ(readFile("target/a.json"), "a");  // written before the failure, kept
  EXPECT_FALSE(fs::exists("target/z.json"));
  EXPECT_EQ(tree("target"), (std::set<std::string>{"a.json", "manifest.json"}));

  // One artifact's failure does not stop a later call from extracting into another directory.
  ASSERT_TRUE(writeZippedArtifact("other/o.zip", makeZip({{"o.json", "o"}}), "inv1"));
  EXPECT_EQ(readFile("other/o.json"), "o");
}

TEST_F(ArtifactFilesTest, RefusesPathsOutsideTheExtractionDirectory) {
  struct Case {
    std::string artifact;
    std::string entry;
  };
  // Parent climbs, an absolute path, drive letters with and without a slash, and a backslash
  // separator, tried in target, the working directory and logs.
  const std::vector<Case> cases = {
      {"target/t.zip", "../escaped.txt"},   {"target/t.zip", "ok/../../escaped.txt"},
      {"target/t.zip", "/tmp/escaped.txt"}, {"target/t.zip", "C:/escaped.txt"},
      {"target/t.zip", "c:escaped.txt"},    {"target/t.zip", "..\\escaped.txt"},
      {"t.zip", "../escaped.txt"},          {"logs/l.zip", "../escaped.txt"},
  };
  // Snapshot of the whole scratch tree, so writes in work or tmp_ itself would be caught.
  const auto before = tree(tmp_);
  for (const auto& c : cases) {
    auto r = writeZippedArtifact(c.artifact, makeZip({{c.entry, "evil"}}), "inv1");
    ASSERT_FALSE(r) << c.entry;
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr(c.entry));
  }
  // The artifact path itself must also stay inside the project.
  for (const std::string artifact : {"../t.zip", "/tmp/t.zip", "C:/t.zip", "a/../../t.zip"}) {
    auto r = writeZippedArtifact(artifact, makeZip({{"x.txt", "evil"}}), "inv1");
    ASSERT_FALSE(r) << artifact;
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr(artifact));
  }
  // Directories for the extraction itself may appear inside the project, nothing else anywhere.
  auto after = tree(tmp_);
  // Only the extraction directories created before the entry was rejected may be new.
  std::erase_if(
      after, [](const std::string& p) { return p == "work/proj/target" || p == "work/proj/logs"; });
  EXPECT_EQ(after, before);

  // Climbing out and back in stays inside.
  ASSERT_TRUE(writeZippedArtifact("target/t.zip", makeZip({{"a/../b.txt", "in"}}), "inv1"));
  EXPECT_EQ(readFile("target/b.txt"), "in");
}

TEST_F(ArtifactFilesTest, LogsArtifactAppendsFirstEntryUnderAHeader) {
  const std::string zip = makeZip({{"vyn.log", "line 1\nline 2"}, {"second.log", "ignored"}});
  // Two calls to the same logs artifact append; they do not overwrite.
  ASSERT_TRUE(writeZippedArtifact("logs/logs.zip", zip, "inv-1"));
  ASSERT_TRUE(writeZippedArtifact("logs/logs.zip", zip, "inv-2"));
  EXPECT_EQ(readFile("logs/vyn.log"),
            logBlock("inv-1", "line 1\nline 2") + logBlock("inv-2", "line 1\nline 2"));
  // Only the first entry is used; the rest are dropped.
  EXPECT_FALSE(fs::exists("logs/second.log"));
  EXPECT_EQ(permOf("logs/vyn.log"), 0644u);

  // Only the directory "logs" itself is special.
  ASSERT_TRUE(writeZippedArtifact("logs/sub/l.zip", zip, "inv-3"));
  // Under logs/sub the archive extracts as usual, with no header and every entry kept.
  EXPECT_EQ(readFile("logs/sub/vyn.log"), "line 1\nline 2");
  EXPECT_EQ(readFile("logs/sub/second.log"), "ignored");
}

TEST_F(ArtifactFilesTest, MalformedArchivesFail) {
  const std::string zip = makeZip({{"a.json", std::string(5000, 'a')}});
  std::string corrupt = zip;
  corrupt[40] ^= 0x55;  // inside the compressed data: the checksum no longer matches
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not a zip", "this is not a zip archive"},
      {"empty", ""},
      {"truncated", zip.substr(0, zip.size() / 2)},
      {"corrupt data", corrupt},
  };
  for (const auto& [label, bytes] : cases) {
    EXPECT_FALSE(writeZippedArtifact("target/t.zip", bytes, "inv1")) << label;
  }
  // A bad archive is reported as "open artifact <path>: zip: <libzip message>".
  EXPECT_EQ(writeZippedArtifact("target/t.zip", "junk", "inv1").error().message(),
            "open artifact target/t.zip: zip: not a valid zip file");
  // No failed case left a file behind.
  EXPECT_FALSE(fs::exists("target/a.json"));
}

// Archives that try to take the disk, or to write where the project's links point.
TEST_F(ArtifactFilesTest, HostileArchivesFailTheArtifactAndWriteNothingOutside) {
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "bashrc") << "original";
  // 12 MiB of zeros, declared below as 8 MiB, so the entry inflates past the declared size before
  // it ends.
  const std::string big(12 << 20, '\0');  // compresses to a few KiB
  struct Case {
    const char* name;
    std::function<void()> arrange;  // the project's links
    std::string artifact;
    std::string zip;
    uint64_t limit;
    std::string error;
  };
  // The size-limit case has two 600-byte entries under a 1000-byte limit: the first fits, and the
  // second would bring the total to 1200. The small 100000-byte entry declared as 1000 bytes fails
  // with the decompressor's own wording instead. The link cases point into outside and expect the
  // link's path in the error.
  const std::vector<Case> cases = {
      {"entry inflating past its declared size (streamed)", [] {}, "target/t.zip",
       withDeclaredSize(makeZip({{"bomb.bin", big}}), 8 << 20), kArtifactSizeLimit,
       "read bomb.bin: zip: entry inflates past its declared size of 8388608 bytes"},
      {"entry inflating past its declared size (whole)", [] {}, "target/t.zip",
       withDeclaredSize(makeZip({{"bomb.bin", std::string(100000, 'x')}}), 1000),
       kArtifactSizeLimit, "read bomb.bin: invalid compressed data"},
      {"artifact past the size limit", [] {}, "target/t.zip",
       makeZip({{"a.bin", std::string(600, 'a')}, {"b.bin", std::string(600, 'b')}}), 1000,
       "artifact target/t.zip unpacks to more than the limit of 1000 bytes"},
      {"extraction directory linked outside",
       [&] { fs::create_directory_symlink(outside, "target"); }, "target/t.zip",
       makeZip({{"manifest.json", "{}"}}), kArtifactSizeLimit,
       "target is a symbolic link; nothing is written through it"},
      {"subdirectory linked outside",
       [&] {
         fs::create_directories("target");
         fs::create_directory_symlink(outside, "target/compiled");
       },
       "target/t.zip", makeZip({{"compiled/m.sql", "select 1"}}), kArtifactSizeLimit,
       "target/compiled is a symbolic link; nothing is written through it"},
      {"file linked outside",
       [&] {
         fs::create_directories("target");
         fs::create_symlink(outside / "bashrc", "target/manifest.json");
       },
       "target/t.zip", makeZip({{"manifest.json", "{}"}}), kArtifactSizeLimit,
       "target/manifest.json is a symbolic link; nothing is written through it"},
      {"log file linked outside",
       [&] {
         fs::create_directories("logs");
         fs::create_symlink(outside / "bashrc", "logs/vyn.log");
       },
       "logs/logs.zip", makeZip({{"vyn.log", "echo owned"}}), kArtifactSizeLimit,
       "logs/vyn.log is a symbolic link; nothing is written through it"},
  };
  // Every case must hold both with openat2 and with the component-by-component walk.
  for (const bool openat2 : {true, false}) {
    platform::UseOpenat2ForTesting(openat2);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (openat2 ? "" : " (component walk)"));
      // Clears the previous case's links; remove_all removes a link itself, not its target.
      fs::remove_all("target");
      fs::remove_all("logs");
      c.arrange();
      auto r = writeZippedArtifact(c.artifact, c.zip, "inv1", c.limit);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // The link target directory and its file must be exactly as arranged.
      EXPECT_EQ(tree(outside), std::set<std::string>{"bashrc"});
      EXPECT_EQ(readFile(outside / "bashrc"), "original");
    }
  }
  // Restores the default mode for the following tests.
  platform::UseOpenat2ForTesting(true);
  // Files written before the limit was passed stay; nothing else was left behind.
  fs::remove_all("target");
  ASSERT_FALSE(writeZippedArtifact(
      "target/t.zip", makeZip({{"a.bin", std::string(600, 'a')}, {"b.bin", std::string(600, 'b')}}),
      "inv1", 1000));
  // a.bin (600 bytes) was written; b.bin, which would pass the limit, left no file or partial
  // file.
  EXPECT_EQ(tree("target"), std::set<std::string>{"a.bin"});
}

TEST_F(ArtifactFilesTest, UnixModesFromUnixAndMacArchivesOnly) {
  // Unix and OS X creators carry a Unix mode; the classic Macintosh creator's attributes are
  // ignored in favour of the default.
  const struct {
    uint8_t opsys;
    mode_t mode;
    mode_t want;
  } cases[] = {
      {ZIP_OPSYS_UNIX, 0100600, 0600},
      {ZIP_OPSYS_OS_X, 0100600, 0600},
      {ZIP_OPSYS_OS_X, 0100755, 0755},
      {ZIP_OPSYS_MACINTOSH, 0100600, 0644},  // the classic system stores no Unix mode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("creator {} mode {:o}", c.opsys, c.mode));
    fs::remove_all("target");
    ASSERT_TRUE(writeZippedArtifact("target/t.zip", makeZip({{"secret.txt", "s", c.mode, c.opsys}}),
                                    "inv1"));
    EXPECT_EQ(permOf("target/secret.txt"), c.want);
  }
}

TEST_F(ArtifactFilesTest, ConcurrentExtractionsOfTheSameTree) {
  std::vector<std::string> zips;
  for (int i = 0; i < 6; ++i) {
    // Each archive repeats shared/same.txt and adds its own 100000-byte file, so the threads race
    // on one shared path and several fresh directories.
    zips.push_back(makeZip({{"shared/same.txt", "same"},
                            {fmt::format("own/{}.txt", i), std::string(100000, char('a' + i))}}));
  }
  std::vector<std::thread> threads;
  // Sized up front so each thread writes only its own slot and the vector never reallocates.
  std::vector<Result<void>> results(zips.size());
  for (size_t i = 0; i < zips.size(); ++i) {
    threads.emplace_back(
        [&, i] { results[i] = writeZippedArtifact("target/t.zip", zips[i], "x"); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < zips.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().message();
    EXPECT_EQ(readFile(fmt::format("target/own/{}.txt", i)), std::string(100000, char('a' + i)));
  }
  EXPECT_EQ(readFile("target/shared/same.txt"), "same");
  // Nothing is left beside the shared file after six overlapping writes to it.
  EXPECT_EQ(tree("target/shared"), std::set<std::string>{"same.txt"});
}

}  // namespace
}  // namespace vyn::cli
