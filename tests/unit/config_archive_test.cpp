/*
 * Tests how the archive file list for a project is built. GenerateProjectArchiveFileList reads the
 * project file and lists a fixed set of configuration files plus every resource directory. It then
 * follows the local packages named in packages.yml or dependencies.yml and appends the same
 * listing for each package project. getProjectLocalPackages, LoadPackagesYml and
 * LoadDependenciesYml read those package files and report their errors. ArchiveBoundary::Resolve
 * takes the project roots gathered during the walk, and Check decides whether a path lies inside
 * them.
 */
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/archive.h"
#include "config_test_support.h"

namespace vyn::config {
namespace {

using testing::ProcessState;
using testing::TempTree;

// The eight configuration files come first, in this order, followed by each resource path joined
// to dir.
std::vector<std::string> FilesOf(const std::string& dir, std::vector<std::string> resources) {
  std::vector<std::string> out;
  for (const char* f : {"vyn_project.yml", "packages.yml", "package-lock.yml", "dependencies.yml",
                        "selectors.yml", ".vynignore", ".sqlfluff", ".sqlfluffignore"}) {
    out.push_back(dir + "/" + f);
  }
  for (const auto& r : resources) out.push_back(dir + "/" + r);
  return out;
}

// Default resource directories, in the order the list gives them when a project sets none.
const std::vector<std::string> kDefaults = {"analyses", "docs",      "macros", "models",
                                            "seeds",    "snapshots", "tests"};

TEST(ConfigArchive, ProjectWithoutPackagesListsFixedFilesAndResources) {
  TempTree t;
  ProcessState state({});
  // "./m//x/" is cleaned to m/x and "../up" points at the project's parent. clean-targets is not
  // part of the list, and an empty seed-paths drops seeds entirely.
  t.write("vyn_project.yml",
          "name: p\nmodel-paths: [\"./m//x/\", \"../up\"]\nclean-targets: [tgt]\n"
          "seed-paths: []\n");
  std::filesystem::current_path(t.root());
  auto list = GenerateProjectArchiveFileList("");
  ASSERT_TRUE(list) << list.error().message();
  const std::string parent = std::filesystem::path(t.root()).parent_path().string();
  // Model paths sit between macros and snapshots: analyses, docs, macros, m/x, ../up, snapshots,
  // tests.
  auto want = FilesOf(t.root(), {"analyses", "docs", "macros", "m/x"});
  want.push_back(parent + "/up");
  want.push_back(t.root() + "/snapshots");
  want.push_back(t.root() + "/tests");
  EXPECT_EQ(*list, want);

  // The same project named by its absolute path gives the same list.
  auto again = GenerateProjectArchiveFileList(t.root());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, want);
}

TEST(ConfigArchive, LocalPackagesFromEitherFile) {
  struct Case {
    const char* name;
    const char* packages;      // nullptr: no packages.yml
    const char* dependencies;  // nullptr: no dependencies.yml
    std::vector<std::string> locals;
    const char* error;  // "%P" stands for the packages.yml path
  };
  // The conflict is raised whenever both files carry the packages key, even if packages.yml lists
  // only hub packages or the key has no value. An empty packages.yml has no key, so
  // dependencies.yml is used alone.
  const char* kBoth =
      "the 'packages' key cannot be specified in both packages.yml and dependencies.yml";
  // Only local entries come back, in file order, and "local: ~" is skipped. Absolute and jinja
  // locals are refused, and malformed text, a non-mapping entry and invalid bytes all give the
  // same could-not-open error.
  const Case cases[] = {
      {"neither file", nullptr, nullptr, {}, nullptr},
      {"hub and git only",
       "packages:\n  - package: x/y\n    version: 1\n  - git: g\n",
       nullptr,
       {},
       nullptr},
      {"hub-only packages.yml still counts for both-files",
       "packages:\n  - package: x/y\n",
       "packages:\n  - local: b\n",
       {},
       kBoth},
      {"empty packages.yml has no key", "", "packages:\n  - local: b\n", {"b"}, nullptr},
      {"key without value in packages.yml", "packages:\n", "packages:\n  - local: b\n", {}, kBoth},
      {"locals kept in order",
       "packages:\n  - local: a\n  - package: h\n  - local: ~\n  - local: ../c\n",
       nullptr,
       {"a", "../c"},
       nullptr},
      {"dependencies.yml alone", nullptr, "packages: [{local: d}]\nother: 1\n", {"d"}, nullptr},
      {"absolute local",
       "packages:\n  - local: /abs/pkg\n",
       nullptr,
       {},
       "absolute paths are not supported for local packages. Local package with absolute path: "
       "'/abs/pkg"},
      {"jinja local",
       nullptr,
       "packages:\n  - local: \"{{ env_var('P') }}\"\n",
       {},
       "jinja not supported for local packages. Local package with jinja: '{{ env_var('P') }}'"},
      {"malformed packages.yml", "packages: [\n", nullptr, {}, "could not open %P for reading"},
      {"entry not a mapping",
       "packages:\n  - just-a-name\n",
       nullptr,
       {},
       "could not open %P for reading"},
      {"non-UTF-8",
       "packages:\n  - local: \xc0\xaf\n",
       nullptr,
       {},
       "could not open %P for reading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    if (c.packages) t.write("packages.yml", c.packages);
    if (c.dependencies) t.write("dependencies.yml", c.dependencies);
    auto got = getProjectLocalPackages(t.root());
    if (c.error) {
      ASSERT_FALSE(got);
      std::string want = c.error;
      // The expected text holds a path known only once the tree exists, so it is filled in per
      // case.
      if (auto at = want.find("%P"); at != std::string::npos) {
        want.replace(at, 2, t.path("packages.yml"));
      }
      EXPECT_EQ(got.error().message(), want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> locals;
    for (const auto& p : *got) locals.push_back(p.Local);
    EXPECT_EQ(locals, c.locals);
  }
}

TEST(ConfigArchive, PackageFileThatIsADirectoryCannotBeOpened) {
  TempTree t;
  // A directory with the package file's name fails the same way as unreadable text.
  t.mkdir("dependencies.yml");
  auto got = getProjectLocalPackages(t.root());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "could not open " + t.path("dependencies.yml") + " for reading");
}

// An absent packages key leaves Packages empty as an optional, while a key with no value gives an
// empty list. A missing dependencies.yml is an open error from the loader itself.
TEST(ConfigArchive, PackagesKeyPresenceIsKept) {
  TempTree t;
  t.write("packages.yml", "");
  auto empty = LoadPackagesYml(t.root());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Packages.has_value());
  t.write("packages.yml", "packages:\n");
  auto keyOnly = LoadPackagesYml(t.root());
  ASSERT_TRUE(keyOnly);
  ASSERT_TRUE(keyOnly->Packages.has_value());
  EXPECT_TRUE(keyOnly->Packages->empty());
  auto missing = LoadDependenciesYml(t.root());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + t.path("dependencies.yml") + ": no such file or directory");
}

// root -> pkgs/a -> (../b, shared), pkgs/b -> ../a (a cycle), plus a package directory
// without a project file. `shared` exists both under pkgs/a and under the root.
TEST(ConfigArchive, BreadthFirstWalkOverLocalPackages) {
  TempTree t;
  ProcessState state({});
  t.write("vyn_project.yml", "name: root\n");
  t.write("packages.yml",
          "packages:\n  - local: pkgs/a\n  - local: pkgs/none\n  - package: hub/x\n");
  t.mkdir("pkgs/none/models");
  t.write("pkgs/a/vyn_project.yml", "name: a\nmodel-paths: [m]\n");
  t.write("pkgs/a/dependencies.yml", "packages:\n  - local: ../b\n  - local: shared\n");
  t.write("pkgs/b/vyn_project.yml", "name: b\n");
  t.write("pkgs/b/packages.yml", "packages:\n  - local: ../a\n");
  t.write("pkgs/a/shared/vyn_project.yml", "name: shared-a\n");
  t.write("shared/vyn_project.yml", "name: shared-root\n");
  std::filesystem::current_path(t.root());

  // The root comes first, then pkgs/a with its own m in the models slot. pkgs/b and pkgs/a/shared
  // follow from a's dependencies, and the root-level shared comes last. pkgs/none and the hub
  // package add nothing, and a is not listed again when b points back to it.
  auto list = GenerateProjectArchiveFileList("");
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> want;
  for (auto part :
       {FilesOf(t.root(), kDefaults),
        FilesOf(t.path("pkgs/a"),
                {"analyses", "docs", "macros", "m", "seeds", "snapshots", "tests"}),
        FilesOf(t.path("pkgs/b"), kDefaults), FilesOf(t.path("pkgs/a/shared"), kDefaults),
        FilesOf(t.path("shared"), kDefaults)}) {
    want.insert(want.end(), part.begin(), part.end());
  }
  EXPECT_EQ(*list, want);
}

TEST(ConfigArchive, BoundaryIsTheProjectAndItsPackagesAfterLinks) {
  TempTree t;
  ProcessState state({});
  t.write("work/p/vyn_project.yml", "name: p\n");
  t.write("work/p/packages.yml", "packages:\n  - local: ../lib\n  - local: missing\n");
  t.write("work/lib/vyn_project.yml", "name: lib\n");
  t.write("work/p2/secret.yml", "x\n");
  t.write("home/.vyn/vyn_cloud.yml", "x\n");
  std::filesystem::create_symlink(t.path("home/.vyn"), t.path("work/p/out"));
  std::filesystem::create_symlink(t.path("work/lib"), t.path("work/p/in"));
  std::filesystem::current_path(t.path("work/p"));

  std::vector<std::string> roots;
  // The roots pointer collects each project directory the walk reached, resolved through ".."; the
  // missing package adds none.
  auto list = GenerateProjectArchiveFileList("", &roots);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(roots, (std::vector<std::string>{t.path("work/p"), t.path("work/lib")}));
  auto boundary = ArchiveBoundary::Resolve(roots);
  ASSERT_TRUE(boundary) << boundary.error().message();

  // Paths inside a root pass even when they do not exist yet, and so does a link that leads into
  // lib. A path that leaves through "..", or one that only shares a text prefix with work/p, is
  // outside. A link that leads elsewhere is reported together with its resolved target.
  const struct {
    std::string path;
    std::string error;  // empty: inside
  } cases[] = {
      {t.path("work/p/models/x.sql"), ""},
      {t.path("work/p/not/there/yet"), ""},
      {t.path("work/lib/macros"), ""},
      {t.path("work/p/in/macros"), ""},  // a link to a package stays inside
      {t.path("work/p/../p2/secret.yml"), t.path("work/p/../p2/secret.yml") + " is outside"},
      {t.path("work/p2/secret.yml"), t.path("work/p2/secret.yml") + " is outside"},  // a prefix
      {t.path("home/.vyn"), t.path("home/.vyn") + " is outside"},
      {t.path("work/p/out/vyn_cloud.yml"), t.path("work/p/out/vyn_cloud.yml") + " resolves to " +
                                               t.path("home/.vyn/vyn_cloud.yml") +
                                               ", outside the project"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto checked = boundary->Check(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_THAT(checked.error().message(), ::testing::StartsWith(c.error));
    }
  }
}

TEST(ConfigArchive, InvalidPackageProjectFileFailsTheList) {
  TempTree t;
  t.write("vyn_project.yml", "name: root\n");
  t.write("dependencies.yml", "packages:\n  - local: p\n");
  // A package's project file is checked like the root's, so jinja in its docs-paths fails the
  // whole list.
  t.write("p/vyn_project.yml", "docs-paths: [\"{{ d }}\"]\n");
  auto list = GenerateProjectArchiveFileList(t.root());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(),
            "jinja not supported in 'docs-paths'. Path with jinja: '{{ d }}'");

  t.write("p/vyn_project.yml", "name: p\n");
  // An absolute local in a package's own packages.yml also stops the walk.
  t.write("p/packages.yml", "packages:\n  - local: /etc\n");
  list = GenerateProjectArchiveFileList(t.root());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(),
            "absolute paths are not supported for local packages. Local package with absolute "
            "path: '/etc");
}

}  // namespace
}  // namespace vyn::config
