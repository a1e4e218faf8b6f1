/*
 * Tests reading and writing vyn_project.yml and the vyn_cloud.yml credentials file.
 * LoadVynProjectYml and LoadVynCloudYml take a folder, read the file there and parse it strictly.
 * They fill defaults for absent path lists and keep absent optional keys apart from empty ones.
 * Every failure comes back as an Error whose message is compared word for word. MarshalVynCloudYml
 * fixes the text layout, and WriteVynCloudYml writes that text over the old file with owner-only
 * permissions. The last test covers the path helpers in util/files.h and the home folder lookup.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/files.h"
#include "config_test_support.h"
#include "util/files.h"

namespace vyn::config {
namespace {

using ::testing::HasSubstr;
using testing::ProcessState;
using ::testing::StartsWith;
using testing::TempTree;

using Paths = std::vector<std::string>;

TEST(ConfigFiles, PathListDefaultsOnlyWhenAbsentOrNull) {
  struct Case {
    const char* yaml;
    Paths models;
    Paths analysis;
  };
  // A list falls back to its default only when its key is absent or null; an empty list stays
  // empty. A null item becomes "", a number becomes its text, and unknown keys with nested values
  // are ignored.
  const Case cases[] = {
      {"name: p\n", {"models"}, {"analyses"}},
      {"", {"models"}, {"analyses"}},
      {"model-paths: ~\nanalysis-paths:\n", {"models"}, {"analyses"}},
      {"model-paths: []\nanalysis-paths: []\n", {}, {}},
      {"model-paths: [a, b/c]\n", {"a", "b/c"}, {"analyses"}},
      {"model-paths:\n  - x\n  -\n  - 12\n", {"x", "", "12"}, {"analyses"}},
      {"model-paths: [m]\nunknown-key: {deep: [1, 2]}\nvars: {a: b}\n", {"m"}, {"analyses"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    TempTree t;
    t.write("vyn_project.yml", c.yaml);
    auto p = LoadVynProjectYml(t.root());
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->ModelPaths, c.models);
    EXPECT_EQ(p->AnalysisPaths, c.analysis);
    // clean-targets is absent in every case, so it always reads as its default.
    EXPECT_EQ(p->CleanTargets, Paths{"target"});
  }
  TempTree t;
  t.write("vyn_project.yml", "name: shop\n");
  auto p = LoadVynProjectYml(t.root());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "shop");
  EXPECT_FALSE(p->VynCloud.has_value());
  EXPECT_EQ(p->DocsPaths, Paths{"docs"});
  EXPECT_EQ(p->MacroPaths, Paths{"macros"});
  EXPECT_EQ(p->SeedPaths, Paths{"seeds"});
  EXPECT_EQ(p->SnapshotPaths, Paths{"snapshots"});
  EXPECT_EQ(p->TestPaths, Paths{"tests"});
}

TEST(ConfigFiles, JinjaInAnyPathListFailsInKeyOrder) {
  // The braces are doubled for fmt, so each file holds the text x/{{ var }}.
  for (const char* key : {"analysis-paths", "clean-targets", "docs-paths", "macro-paths",
                          "model-paths", "seed-paths", "snapshot-paths", "test-paths"}) {
    SCOPED_TRACE(key);
    TempTree t;
    t.write("vyn_project.yml", fmt::format("{}: [ok, \"x/{{{{ var }}}}\"]\n", key));
    auto p = LoadVynProjectYml(t.root());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(),
              fmt::format("jinja not supported in '{}'. Path with jinja: 'x/{{{{ var }}}}'", key));
  }
  // The order of checking is fixed, not the order of the file.
  TempTree t;
  // test-paths comes first in the file, yet seed-paths is reported because it is checked earlier.
  // A lone "{{" already counts as jinja.
  t.write("vyn_project.yml", "test-paths: [\"{{ t }}\"]\nseed-paths: [\"s{{\"]\n");
  auto p = LoadVynProjectYml(t.root());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "jinja not supported in 'seed-paths'. Path with jinja: 's{{'");
}

TEST(ConfigFiles, VynCloudBlockKeysPresentWhenNotNull) {
  TempTree t;
  // Inside vyn-cloud, "" is a present value and ~ is absent. A null block means no block, and the
  // number 7 is read as the text "7".
  t.write("vyn_project.yml", "vyn-cloud:\n  project-id: \"\"\n  account-host: ~\n");
  auto p = LoadVynProjectYml(t.root());
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(p->VynCloud.has_value());
  EXPECT_EQ(p->VynCloud->ProjectID, std::optional<std::string>(""));
  EXPECT_FALSE(p->VynCloud->AccountHost.has_value());
  EXPECT_FALSE(p->VynCloud->DeferEnvID.has_value());

  t.write("vyn_project.yml", "vyn-cloud: ~\n");
  p = LoadVynProjectYml(t.root());
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->VynCloud.has_value());

  t.write("vyn_project.yml", "vyn-cloud: {defer-env-id: 7}\n");
  p = LoadVynProjectYml(t.root());
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->VynCloud.has_value());
  EXPECT_EQ(p->VynCloud->DeferEnvID, std::optional<std::string>("7"));
}

TEST(ConfigFiles, CredentialsOptionalKeysTellAbsentFromEmpty) {
  TempTree t;
  t.write(
      "vyn_cloud.yml",
      "# comment\nversion: \"1\"\ncontext:\n  active-project: \"10\"\n  active-host: a.vyn.cloud\n"
      "  defer-env-id: \"\"\nprojects:\n"
      "  - project-id: \"10\"\n    account-host: a.vyn.cloud\n    token-value: tok\n"
      "    token-name: n\n    account-id: \"\"\n    extra: ignored\n"
      "  - project-id: 11\n    account-host: b\n    test-only-sl-url: http://127.0.0.1:1/x\n");
  // Comments and unknown keys are skipped. An empty string stays present in optional fields, a
  // missing token-value reads as "", and the unquoted project-id 11 becomes the text "11".
  auto c = LoadVynCloudYml(t.root());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Version, "1");
  EXPECT_EQ(c->Context.ActiveProjectID, "10");
  EXPECT_EQ(c->Context.ActiveAccountHost, "a.vyn.cloud");
  EXPECT_EQ(c->Context.DeferEnvID, std::optional<std::string>(""));
  ASSERT_EQ(c->Projects.size(), 2u);
  EXPECT_EQ(c->Projects[0].AccountID, std::optional<std::string>(""));
  EXPECT_EQ(c->Projects[0].TokenValue, "tok");
  EXPECT_FALSE(c->Projects[0].TestOnlySLURL.has_value());
  EXPECT_EQ(c->Projects[1].ProjectID, "11");
  EXPECT_FALSE(c->Projects[1].AccountID.has_value());
  EXPECT_EQ(c->Projects[1].TokenValue, "");
  EXPECT_EQ(c->Projects[1].TestOnlySLURL, std::optional<std::string>("http://127.0.0.1:1/x"));
}

TEST(ConfigFiles, MalformedDocumentsAreParsingErrors) {
  // 5000 nested brackets must come back as a parsing error. So must scalars where a list or
  // mapping belongs, unclosed collections, bad bytes, tabs in indentation and anchors that refer
  // to themselves.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::pair<const char*, std::string> cases[] = {
      {"vyn_cloud.yml", "projects: [\n"},
      {"vyn_cloud.yml", "projects: [1, 2]\n"},
      {"vyn_cloud.yml", "projects:\n  - [a]\n"},
      {"vyn_cloud.yml", "projects: here\n"},
      {"vyn_cloud.yml", "context: [a]\n"},
      {"vyn_cloud.yml", "context:\n  active-host: {a: b}\n"},
      {"vyn_cloud.yml", "- a\n- b\n"},
      {"vyn_cloud.yml", "version: \"1\nx"},
      {"vyn_cloud.yml", "version: \xff\xfe\n"},
      {"vyn_project.yml", "name: [a]\n"},
      {"vyn_project.yml", "model-paths: models\n"},
      {"vyn_project.yml", "model-paths: [[a]]\n"},
      {"vyn_project.yml", "vyn-cloud: yes\n"},
      {"vyn_project.yml", "{a: b\n"},
      {"vyn_project.yml", "name: caf\xc3\n"},
      {"vyn_project.yml", "name: \xed\xa0\x80\n"},
      {"vyn_project.yml", "just text"},
      {"vyn_project.yml", "a: b\n\tc: d\n"},
      {"vyn_project.yml", deep},
      {"vyn_project.yml", "model-paths: &x [*x]\n"},
      {"vyn_cloud.yml", "projects: &p [{project-id: *p}]\n"},
  };
  for (const auto& [file, content] : cases) {
    SCOPED_TRACE(content.substr(0, 40));
    TempTree t;
    t.write(file, content);
    Error err;
    // The file name picks the loader, since each returns a different type.
    if (std::string(file) == "vyn_cloud.yml") {
      auto r = LoadVynCloudYml(t.root());
      ASSERT_FALSE(r);
      err = r.error();
    } else {
      auto r = LoadVynProjectYml(t.root());
      ASSERT_FALSE(r);
      err = r.error();
    }
    EXPECT_THAT(err.message(), StartsWith("config file parsing error: "));
  }
}

// Text a strict YAML 1.1 parser refuses, and repeated keys, are refused with the parser's
// message; a repeated key never silently replaces (or hides) the first.
TEST(ConfigFiles, StrictYamlRefusals) {
  struct Case {
    const char* file;
    std::string text;
    std::string message;  // after "config file parsing error: "
  };
  // The parser's line and column text is passed through unchanged, and a repeated key names both
  // lines. A key holding a control character is printed with it escaped as \x1b.
  const Case cases[] = {
      {"vyn_project.yml", "name: \"abc",
       "line 1, column 11: found unexpected end of stream (while scanning a quoted scalar at "
       "line 1, column 7)"},
      {"vyn_project.yml", "name: p\nmodel-paths: [models]\nmodel-paths: [\"{{ x }}\"]\n",
       "line 3: mapping key \"model-paths\" repeated (first at line 2)"},
      {"vyn_project.yml", "vyn-cloud:\n  project-id: '1'\n  \"project-id\": '2'\n",
       "line 3: mapping key \"project-id\" repeated (first at line 2)"},
      {"vyn_project.yml", "name: a\n---\nname: b\n",
       "line 2: expected a single document in the stream, but found another"},
      {"vyn_project.yml", "- a\nb: c\n",
       "line 2, column 1: did not find expected '-' indicator (while parsing a block collection "
       "at line 1, column 1)"},
      {"vyn_project.yml", "\"\\e[2J\": 1\n\"\\e[2J\": 2\n",
       "line 2: mapping key \"\\x1b[2J\" repeated (first at line 1)"},
      {"vyn_cloud.yml", "context:\n  active-project: '1'\ncontext:\n  active-project: '2'\n",
       "line 3: mapping key \"context\" repeated (first at line 1)"},
      {"vyn_cloud.yml", "projects:\n  - project-id: '1'\n    token-value: a\n    token-value: b\n",
       "line 4: mapping key \"token-value\" repeated (first at line 3)"},
      {"vyn_cloud.yml", "projects: &p [*p]\n",
       "line 1: alias to an anchor that is not defined before it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempTree t;
    t.write(c.file, c.text);
    const auto err = std::string(c.file) == "vyn_cloud.yml"
                         ? LoadVynCloudYml(t.root()).error().message()
                         : LoadVynProjectYml(t.root()).error().message();
    EXPECT_EQ(err, "config file parsing error: " + c.message);
  }
}

// Keys that only look alike are different keys: a plain number or boolean is not its quoted
// text; aliases share the anchored node.
TEST(ConfigFiles, DistinctKeysAndAliasesAreAccepted) {
  // 1 and "1", and yes and "yes", are distinct keys, and *m reuses the list anchored by base.
  TempTree t;
  t.write("vyn_project.yml",
          "name: p\n1: a\n\"1\": b\nyes: c\n\"yes\": d\nbase: &m [x, y]\nmodel-paths: *m\n");
  auto p = LoadVynProjectYml(t.root());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Name, "p");
  EXPECT_EQ(p->ModelPaths, (Paths{"x", "y"}));
}

TEST(ConfigFiles, MissingAndUnreadableFiles) {
  TempTree t;
  // The credentials message names the folder without its trailing slash. The project message names
  // no path, and a directory in place of the file fails at read.
  auto c = LoadVynCloudYml(t.path("home/.vyn/"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "vyn_cloud.yml credentials file for vyn Cloud not found. Download your credentials "
            "file from vyn Cloud to `" +
                t.path("home/.vyn") + "`");
  auto p = LoadVynProjectYml(t.root());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "vyn_project.yml file not found in current directory (or any parent directory). "
            "This command must be run from within a vyn project");
  t.mkdir("vyn_project.yml");
  p = LoadVynProjectYml(t.root());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "read " + t.path("vyn_project.yml") + ": is a directory");
}

// A configuration file that is a device, a FIFO or huge is refused instead of read until memory
// runs out or waited on for ever.
TEST(ConfigFiles, OnlyRegularFilesOfSaneSize) {
  // Each kind builds a bad file at the given path. Non-regular files are refused at open and the
  // oversized one at read.
  struct Kind {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string error;  // after the path
  };
  const std::vector<Kind> kinds = {
      {"link to /dev/zero",
       [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       ": not a regular file"},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       ": not a regular file"},
      {"16 MB and a byte",
       [](const std::string& p) {
         { std::ofstream(p) << "name: x\n"; }
         // 16u << 20 is 16777216 bytes, so one byte more crosses the limit.
         std::filesystem::resize_file(p, (16u << 20) + 1);
       },
       ": larger than 16 MB"},
  };
  for (const Kind& k : kinds) {
    // Both loaders must apply the same checks to both file names.
    for (const char* file : {"vyn_cloud.yml", "vyn_project.yml"}) {
      SCOPED_TRACE(std::string(k.name) + " as " + file);
      TempTree t;
      const std::string path = t.path(file);
      k.make(path);
      const bool cloud = std::string(file) == "vyn_cloud.yml";
      auto messageOf = [](const auto& r) {
        return r ? std::string("loaded") : r.error().message();
      };
      const std::string message =
          cloud ? messageOf(LoadVynCloudYml(t.root())) : messageOf(LoadVynProjectYml(t.root()));
      const char* op = k.error == ": not a regular file" ? "open " : "read ";
      EXPECT_EQ(message, op + path + k.error);
    }
  }
}

TEST(ConfigFiles, EmptyFolderMeansWorkingDirectory) {
  TempTree t;
  ProcessState state({});
  t.write("vyn_project.yml", "name: here\n");
  std::filesystem::current_path(t.root());
  auto p = LoadVynProjectYml("");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Name, "here");
}

// One entry has an account ID and no test URL; the other lacks an account ID and holds values that
// need quoting.
VynCloudYml Representative() {
  VynCloudYml f;
  f.Version = "1";
  f.Context = {"70", "ab123.us1.vyn.cloud", std::nullopt};
  f.Projects = {
      {"70", "12", "ab123.us1.vyn.cloud", "vynu_abc", "laptop token", std::nullopt},
      {"71", std::nullopt, "127.0.0.1:8443", "t: #x", "", "https://127.0.0.1:9/api/graphql"},
  };
  return f;
}

TEST(ConfigFiles, WrittenLayoutIsExact) {
  // Nesting is four spaces, and list fields line up at six. Optional fields left unset are
  // skipped, but an empty defer-env-id and an empty projects list are still written. Digit
  // strings, host:port, ": #" and the empty string are quoted, while plain hosts and the URL are
  // not.
  EXPECT_EQ(MarshalVynCloudYml(Representative()),
            "version: \"1\"\n"
            "context:\n"
            "    active-project: \"70\"\n"
            "    active-host: ab123.us1.vyn.cloud\n"
            "projects:\n"
            "    - project-id: \"70\"\n"
            "      account-id: \"12\"\n"
            "      account-host: ab123.us1.vyn.cloud\n"
            "      token-value: vynu_abc\n"
            "      token-name: laptop token\n"
            "    - project-id: \"71\"\n"
            "      account-host: \"127.0.0.1:8443\"\n"
            "      token-value: \"t: #x\"\n"
            "      token-name: \"\"\n"
            "      test-only-sl-url: https://127.0.0.1:9/api/graphql\n");
  VynCloudYml empty;
  empty.Context.DeferEnvID = "";
  EXPECT_EQ(MarshalVynCloudYml(empty),
            "version: \"\"\ncontext:\n    active-project: \"\"\n    active-host: \"\"\n"
            "    defer-env-id: \"\"\nprojects: []\n");
}

TEST(ConfigFiles, WrittenFileReadsBackTheSameTexts) {
  // Each text could be read back as another type, an indicator, or something needing escapes.
  // Every one goes into every field and must return unchanged.
  const std::string tricky[] = {
      "true",  "No",     "null", "~",      "12",          "-3",    "0x1f", ".inf", "1e3",
      "a: b",  "a #b",   "#c",   "- x",    "[x]",         "{y}",   "*ref", "&a",   "!tag",
      " lead", "trail ", "q\"",  "back\\", "line\nbreak", "tab\t", "\x01", "ünï",  "a:",
      "%p",    "@at",    "`b",   "'s",     "|",           ">",     "?",    "",     "plain-text_1",
  };
  TempTree t;
  VynCloudYml f;
  // The braces fill all six project fields, in declaration order, with the same text.
  for (const auto& s : tricky) f.Projects.push_back({s, s, s, s, s, s});
  f.Version = "2";
  f.Context = {"a", "b", "c"};
  ASSERT_TRUE(WriteVynCloudYml(t.path("vyn_cloud.yml"), f));
  auto back = LoadVynCloudYml(t.root());
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->Projects.size(), std::size(tricky));
  for (size_t i = 0; i < std::size(tricky); ++i) {
    EXPECT_EQ(back->Projects[i].ProjectID, tricky[i]);
    EXPECT_EQ(back->Projects[i].TestOnlySLURL, std::optional<std::string>(tricky[i]));
  }
}

TEST(ConfigFiles, WriteReplacesFileOwnerOnly) {
  TempTree t;
  // The file starts as 0644 with a comment. Afterwards it holds exactly the marshalled text, so
  // the comment is gone, and its mode is 0600.
  const std::string path = t.write("vyn_cloud.yml", "# old comment\nversion: \"0\"\n");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(WriteVynCloudYml(path, Representative()));
  EXPECT_EQ(t.read("vyn_cloud.yml"), MarshalVynCloudYml(Representative()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.root()), {}), 1);
}

// A write that fails part-way (here: the file-size limit standing in for a full disk) must
// leave the previous credentials untouched and no temporary file behind.
TEST(ConfigFiles, FailedWriteKeepsOldFile) {
  TempTree t;
  const std::string old = "version: \"1\"\nprojects: []\n";
  const std::string path = t.write("vyn_cloud.yml", old);

  // Lowering RLIMIT_FSIZE to 16 bytes makes the write fail part-way. SIGXFSZ is ignored so the
  // process is not ended and the write fails with file too large. Limit and handler are restored
  // before any assertion can return early.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = WriteVynCloudYml(path, Representative());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), HasSubstr("file too large"));
  EXPECT_EQ(t.read("vyn_cloud.yml"), old);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.root()), {}), 1);

  // A missing directory fails without creating anything.
  EXPECT_FALSE(WriteVynCloudYml(t.path("absent/vyn_cloud.yml"), Representative()));
}

TEST(UtilFiles, PathsAndExistence) {
  // Empty parts are dropped and the result is cleaned. ".." cancels an earlier part or is kept
  // when nothing is left to cancel, but it never climbs above "/".
  const std::tuple<const char*, const char*, const char*> joins[] = {
      {"", "", ""},
      {"", "a", "a"},
      {"a", "", "a"},
      {"a/", "b/", "a/b"},
      {"a", "../b", "b"},
      {"", "../b", "../b"},
      {"a/b", "../../..", ".."},
      {"/", "..", "/"},
      {"/x//y/.", "./z", "/x/y/z"},
      {"pkgs/a", "../b", "pkgs/b"},
  };
  for (const auto& [a, b, want] : joins) EXPECT_EQ(util::JoinPath(a, b), want) << a << " + " << b;
  // An empty or "./" path cleans to ".".
  EXPECT_EQ(util::CleanPath(""), ".");
  EXPECT_EQ(util::CleanPath("./"), ".");

  TempTree t;
  t.write("f", "x");
  EXPECT_EQ(util::DoesExist(t.path("f")).value(), true);
  EXPECT_EQ(util::DoesExist(t.root()).value(), true);
  EXPECT_EQ(util::DoesExist(t.path("missing")).value(), false);
  // A missing path is false, but a path through a regular file is an error carrying stat's
  // message.
  auto notDir = util::DoesExist(t.path("f/x"));
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message(), "stat " + t.path("f/x") + ": not a directory");

  ProcessState state({"HOME"});
  // A trailing slash on HOME does not produce a double slash in the folder.
  ProcessState::Set("HOME", "/home/u/");
  EXPECT_EQ(config::GetVYNFolderInUserHomeDir().value(), "/home/u/.vyn");
}

}  // namespace
}  // namespace vyn::config
