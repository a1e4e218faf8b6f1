/*
 * Exercises configuration loading against a throwaway home and project tree. The fixture writes a
 * credentials file with five project entries under home/.vyn and a minimal project file under
 * proj, points HOME at the tree, and moves into the project directory. Tests then call Load, or
 * the builder, while varying the project file's cloud block and the three cloud environment
 * variables. They check which project, host, token and defer id win, which values are derived,
 * which errors end a load, and that loading leaves files untouched while SetActiveProject rewrites
 * the credentials file. ProcessState puts the environment and working directory back afterwards.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/cli.h"
#include "config/environment.h"
#include "config_test_support.h"
#include "dep/builder.h"

namespace vyn::config {
namespace {

using testing::ProcessState;
using testing::TempTree;

// Shared credentials: the context selects project 1 with defer id 100. Project 2 appears twice
// with different tokens, so the first-entry rule can be seen. Project 3 has an empty token, which
// leads to the deprecation error. Only project 1 carries an account id, and only project 4 a test
// semantic-layer URL.
constexpr const char* kCredentials =
    "version: \"1\"\n"
    "context:\n"
    "  active-project: \"1\"\n"
    "  active-host: a.vyn.cloud\n"
    "  defer-env-id: \"100\"\n"
    "projects:\n"
    "  - {project-id: \"1\", account-id: \"9\", account-host: a.vyn.cloud, token-value: t1, "
    "token-name: n1}\n"
    "  - {project-id: \"2\", account-host: a.vyn.cloud, token-value: t2, token-name: n2}\n"
    "  - {project-id: \"2\", account-host: a.vyn.cloud, token-value: t2b, token-name: n2b}\n"
    "  - {project-id: \"3\", account-host: b.example.com, token-value: \"\", token-name: old}\n"
    "  - {project-id: \"4\", account-host: \"127.0.0.1:8443\", token-value: t4, token-name: n4,\n"
    "     test-only-sl-url: \"http://127.0.0.1:9/gql\"}\n";

// Members are built in declaration order, t_ before state_, so the tree exists before the
// constructor body points HOME at it. Destruction runs in reverse: the environment and working
// directory are restored before the tree is removed.
class ConfigLoad : public ::testing::Test {
 protected:
  // state_ saves and unsets these seven variables, so each test starts with no cloud overrides and
  // no colour or terminal settings inherited from the shell that runs the tests.
  ConfigLoad()
      : state_({"HOME", "VYN_CLOUD_PROJECT_ID", "VYN_CLOUD_ACCOUNT_HOST", "VYN_CLOUD_DEFER_ENV_ID",
                "TERM", "NO_COLOR", "VYN_NO_COLOR"}) {
    ProcessState::Set("HOME", t_.path("home"));
    t_.write("home/.vyn/vyn_cloud.yml", kCredentials);
    // The default project file has no cloud block, so selection falls back to the credentials
    // context unless a test rewrites the file.
    project("name: shop\n");
    // Starts each test inside the project; the previous directory is restored by state_ at
    // teardown.
    std::filesystem::current_path(t_.path("proj"));
  }
  // Overwrites the project file in place; tests call it repeatedly to switch the cloud block
  // between cases.
  void project(const std::string& yaml) { t_.write("proj/vyn_project.yml", yaml); }
  // Uses fixed version, commit and build-time strings, which DerivedValuesAndNothingWritten
  // expects to see unchanged on the CLI.
  Result<CLI> load() {
    return Load(t_.path("proj"), t_.path("home/.vyn"), "0.40.0", "abc", "2026-01-01T00:00:00Z");
  }

  TempTree t_;
  ProcessState state_;
};

// Table of how the environment, the project file's cloud block and the credentials context
// combine. Each case rewrites the project file and clears the three cloud variables before
// loading, so earlier cases leave nothing behind.
TEST_F(ConfigLoad, ThreeLayersSelectTheProject) {
  struct Case {
    const char* name;
    const char* block;  // the project file's vyn-cloud block, or nullptr
    std::vector<std::pair<const char*, const char*>> env;
    const char* id;
    const char* host;
    // An engaged empty string differs from an empty optional: in the duplicates case, an explicit
    // empty defer-env-id in the block yields "" instead of the context's 100.
    std::optional<std::string> defer;
    const char* token;
    // When set, a format string that receives id and host; the success fields are not checked for
    // such a case.
    const char* error;
  };
  // Expected when the chosen id and host match no credentials entry; the case's id and host fill
  // the two placeholders.
  const char* kNotIn =
      "vyn_cloud.yml does not contain a project definition with project-id: `{}` and "
      "account-host: `{}`";
  // Worked case: in "environment wins over both files" the block selects project 2 with defer 5,
  // but the variables give 1 and 7. The result is project 1 with the context host, its token t1,
  // and defer 7. The "set but empty" case shows that an empty variable behaves as if unset. An
  // upper-cased host matches nothing, so host matching is case-sensitive.
  const Case cases[] = {
      {"credentials only", nullptr, {}, "1", "a.vyn.cloud", "100", "t1", nullptr},
      {"set but empty variables keep lower layers",
       "vyn-cloud: {project-id: \"2\"}\n",
       {{"VYN_CLOUD_PROJECT_ID", ""},
        {"VYN_CLOUD_ACCOUNT_HOST", ""},
        {"VYN_CLOUD_DEFER_ENV_ID", ""}},
       "2",
       "a.vyn.cloud",
       "100",
       "t2",
       nullptr},
      {"duplicates: first entry wins",
       "vyn-cloud: {project-id: \"2\", defer-env-id: \"\"}\n",
       {},
       "2",
       "a.vyn.cloud",
       "",
       "t2",
       nullptr},
      {"environment wins over both files",
       "vyn-cloud: {project-id: \"2\", defer-env-id: \"5\"}\n",
       {{"VYN_CLOUD_PROJECT_ID", "1"}, {"VYN_CLOUD_DEFER_ENV_ID", "7"}},
       "1",
       "a.vyn.cloud",
       "7",
       "t1",
       nullptr},
      {"null keys in the block are absent",
       "vyn-cloud: {project-id: ~, account-host: ~}\n",
       {},
       "1",
       "a.vyn.cloud",
       "100",
       "t1",
       nullptr},
      {"empty project id in the block",
       "vyn-cloud: {project-id: \"\"}\n",
       {},
       "",
       "a.vyn.cloud",
       {},
       nullptr,
       kNotIn},
      {"host from the environment without a match",
       nullptr,
       {{"VYN_CLOUD_ACCOUNT_HOST", "A.vyn.cloud"}},
       "1",
       "A.vyn.cloud",
       {},
       nullptr,
       kNotIn},
      {"empty token",
       "vyn-cloud: {project-id: \"3\", account-host: b.example.com}\n",
       {},
       "",
       "",
       {},
       nullptr,
       "user API Keys are deprecated as of September 18th, 2024 in favor of Personal Access "
       "Tokens - to upgrade, download your vyn_cloud.yml file again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Appends the case's block to the fixed name line, or writes only the name when the case has
    // none.
    project(c.block ? std::string("name: shop\n") + c.block : "name: shop\n");
    // Cleared per case because ProcessState restores only at fixture teardown, not between loop
    // iterations.
    for (const char* v :
         {"VYN_CLOUD_PROJECT_ID", "VYN_CLOUD_ACCOUNT_HOST", "VYN_CLOUD_DEFER_ENV_ID"}) {
      ::unsetenv(v);
    }
    for (const auto& [k, v] : c.env) ProcessState::Set(k, v);
    auto cli = load();
    if (c.error) {
      ASSERT_FALSE(cli);
      // fmt::runtime is needed because the format comes from the table at run time. The
      // deprecation message has no placeholders, so id and host go unused there.
      EXPECT_EQ(cli.error().message(), fmt::format(fmt::runtime(c.error), c.id, c.host));
      continue;
    }
    ASSERT_TRUE(cli) << cli.error().message();
    EXPECT_EQ(cli->ProjectID, c.id);
    EXPECT_EQ(cli->CloudHost, c.host);
    // Compares optionals, so an absent defer id and an empty one are told apart.
    EXPECT_EQ(cli->DeferEnvironmentID, c.defer);
    EXPECT_EQ(cli->TokenValue, c.token);
  }
}

// The first load uses an empty cloud block and a dumb terminal. It checks copied and derived
// values and that nothing was created or changed. The reload uses no block and variables selecting
// project 4, covering the opposite branches.
TEST_F(ConfigLoad, DerivedValuesAndNothingWritten) {
  // An empty vyn-cloud mapping selects nothing, yet still counts as an override, as
  // DoesVynProjectYmlCloudOverrideExist confirms below.
  project("name: shop\nmodel-paths: [m]\nclean-targets: []\nvyn-cloud: {}\n");
  ProcessState::Set("TERM", "dumb");
  // Byte snapshot taken before loading, to prove afterwards that loading did not rewrite the
  // credentials file.
  const std::string before = t_.read("home/.vyn/vyn_cloud.yml");
  auto cli = load();
  ASSERT_TRUE(cli) << cli.error().message();
  EXPECT_EQ(cli->Version, "0.40.0");
  EXPECT_EQ(cli->Commit, "abc");
  EXPECT_EQ(cli->Date, "2026-01-01T00:00:00Z");
  EXPECT_EQ(cli->ProjectName, "shop");
  // Taken from project 1's entry, the only one with an account id.
  EXPECT_EQ(cli->AccountID, std::optional<std::string>("9"));
  EXPECT_EQ(cli->TokenName, "n1");
  EXPECT_EQ(cli->CloudCLIURL, "https://a.vyn.cloud");
  // Derived by formulateSemanticLayerURL from the selected host, because project 1 has no
  // test-only URL.
  EXPECT_EQ(cli->SemanticLayerURL, "https://semantic-layer.a.vyn.cloud");
  EXPECT_EQ(cli->ModelPaths, std::vector<std::string>{"m"});
  EXPECT_TRUE(cli->CleanTargets.empty());
  // Absent from the project file, so a default is expected.
  EXPECT_EQ(cli->SeedPaths, std::vector<std::string>{"seeds"});
  // Fifteen entries are expected, with the project file first.
  ASSERT_EQ(cli->ProjectArchiveFileList.size(), 15u);
  EXPECT_EQ(cli->ProjectArchiveFileList.front(), t_.path("proj/vyn_project.yml"));
  EXPECT_EQ(cli->VynCloudYmlPath, t_.path("home/.vyn/vyn_cloud.yml"));
  EXPECT_EQ(cli->VynProjectYmlPath, t_.path("proj/vyn_project.yml"));
  EXPECT_TRUE(cli->InteractivityDisabled);
  EXPECT_TRUE(cli->ColorsDisabled);
  EXPECT_TRUE(cli->DoesVynProjectYmlCloudOverrideExist());
  const auto projects = cli->CloudProjects();
  // CloudProjects keeps all five entries in file order, including the duplicate id 2; index 2 is
  // the second project-2 entry with token t2b.
  ASSERT_EQ(projects.size(), 5u);
  EXPECT_EQ(projects[2].TokenValue, "t2b");
  EXPECT_EQ(t_.read("home/.vyn/vyn_cloud.yml"), before);
  // Exactly one entry per directory means no backup, lock or temporary file was left beside either
  // file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t_.path("home/.vyn")), {}), 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t_.path("proj")), {}), 1);

  project("name: shop\n");
  ::unsetenv("TERM");
  ProcessState::Set("VYN_CLOUD_PROJECT_ID", "4");
  ProcessState::Set("VYN_CLOUD_ACCOUNT_HOST", "127.0.0.1:8443");
  cli = load();
  ASSERT_TRUE(cli) << cli.error().message();
  EXPECT_FALSE(cli->DoesVynProjectYmlCloudOverrideExist());
  // Project 4's entry has no account-id, so the optional stays empty.
  EXPECT_FALSE(cli->AccountID.has_value());
  EXPECT_FALSE(cli->ColorsDisabled);
  EXPECT_EQ(cli->CloudCLIURL, "https://127.0.0.1:8443");
  // Project 4's test-only URL replaces the derived semantic-layer URL verbatim, while CloudCLIURL
  // still uses the host.
  EXPECT_EQ(cli->SemanticLayerURL, "http://127.0.0.1:9/gql");
}

// Three failures in turn: unparsable credentials, a missing credentials file, and an invalid
// colour variable. Each one ends the load with its own message.
TEST_F(ConfigLoad, FileErrorsEndTheLoad) {
  // The unclosed flow sequence makes the YAML unparsable.
  t_.write("home/.vyn/vyn_cloud.yml", "projects: [\n");
  auto cli = load();
  ASSERT_FALSE(cli);
  EXPECT_THAT(cli.error().message(), ::testing::StartsWith("config file parsing error: "));
  std::filesystem::remove(t_.path("home/.vyn/vyn_cloud.yml"));
  cli = load();
  ASSERT_FALSE(cli);
  // The message names the credentials directory passed to Load.
  EXPECT_EQ(cli.error().message(),
            "vyn_cloud.yml credentials file for vyn Cloud not found. Download your credentials "
            "file from vyn Cloud to `" +
                t_.path("home/.vyn") + "`");
  t_.write("home/.vyn/vyn_cloud.yml", kCredentials);
  // Even with valid credentials restored, a non-integer NO_COLOR fails the whole load instead of
  // being ignored.
  ProcessState::Set("NO_COLOR", "yes");
  cli = load();
  ASSERT_FALSE(cli);
  EXPECT_EQ(cli.error().message(),
            "error reading environment variables: parsing field NoColor env NO_COLOR: parsing "
            "\"yes\": invalid syntax");
}

// NO_COLOR and VYN_NO_COLOR are parsed as integers. Empty counts as unset, a positive value turns
// colours off, and zero or negative values leave them on. Text, a bare sign, a leading space or a
// value too large for the integer type fails with the field's name.
TEST(ConfigEnvironment, IntegerVariablesAndTerminalTests) {
  ProcessState state({"TERM", "NO_COLOR", "VYN_NO_COLOR"});
  struct Case {
    const char* noColor;
    const char* appNoColor;
    bool colorsOff;
    const char* error;
  };
  // The case with a valid NO_COLOR and an invalid VYN_NO_COLOR shows that both fields are parsed,
  // and that the second error is reported.
  const Case cases[] = {
      {nullptr, nullptr, false, nullptr},
      {"", "", false, nullptr},
      {"0", "-3", false, nullptr},
      {"1", nullptr, true, nullptr},
      {nullptr, "+2", true, nullptr},
      {"yes", nullptr, false,
       "parsing field NoColor env NO_COLOR: parsing \"yes\": invalid syntax"},
      {"1", " 1", false,
       "parsing field AppNoColor env VYN_NO_COLOR: parsing \" 1\": invalid syntax"},
      {"-", nullptr, false, "parsing field NoColor env NO_COLOR: parsing \"-\": invalid syntax"},
      {"99999999999999999999", nullptr, false,
       "parsing field NoColor env NO_COLOR: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    // Unset variables print as "-", so every trace label is distinct.
    SCOPED_TRACE(
        fmt::format("{} {}", c.noColor ? c.noColor : "-", c.appNoColor ? c.appNoColor : "-"));
    ::unsetenv("NO_COLOR");
    ::unsetenv("VYN_NO_COLOR");
    if (c.noColor) ProcessState::Set("NO_COLOR", c.noColor);
    if (c.appNoColor) ProcessState::Set("VYN_NO_COLOR", c.appNoColor);
    auto env = LoadEnvironment();
    if (c.error) {
      ASSERT_FALSE(env);
      // LoadEnvironment errors carry this prefix; the load test sees the same full message.
      EXPECT_EQ(env.error().message(),
                std::string("error reading environment variables: ") + c.error);
      continue;
    }
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_EQ(env->TerminalColorsDisabled(), c.colorsOff);
  }
  ::unsetenv("NO_COLOR");
  ::unsetenv("VYN_NO_COLOR");
  // A dumb TERM turns off both colours and interactivity, whatever the colour variables say.
  ProcessState::Set("TERM", "dumb");
  auto env = LoadEnvironment();
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->TerminalColorsDisabled());
  EXPECT_TRUE(env->InteractivityDisabled());
  // Changing the Terminal field directly flips the result, so the colour check reads the loaded
  // field rather than the live environment.
  env->Terminal = "xterm";
  EXPECT_FALSE(env->TerminalColorsDisabled());
  // Under the test runner stdin and stdout are not both consoles unless run by hand.
  EXPECT_EQ(env->InteractivityDisabled(), !(::isatty(0) && ::isatty(1)));
}

// Pins the host-to-URL mapping. For "ab123.us1.vyn.cloud" the leading label stays in front and
// "semantic-layer." goes after it. For hosts that fit no pattern, such as other domains, changed
// case, extra labels or an empty host, "semantic-layer." is simply prepended after the scheme.
TEST(ConfigSemanticLayerURL, FromHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"ab123.us1.vyn.cloud", "https://ab123.semantic-layer.us1.vyn.cloud"},
      {"ab123.vyn.cloud", "https://ab123.semantic-layer.vyn.cloud"},
      {"x.us1.vyn.cloud", "https://us1.semantic-layer.vyn.cloud"},
      {"ab.emea.vyn.cloud", "https://semantic-layer.ab.emea.vyn.cloud"},
      {"ab.au.vyn.cloud", "https://semantic-layer.ab.au.vyn.cloud"},
      {"ab.eu.vyn.cloud", "https://ab.semantic-layer.eu.vyn.cloud"},
      {"emea.vyn.cloud", "https://semantic-layer.emea.vyn.cloud"},
      {"vyn.cloud", "https://semantic-layer.vyn.cloud"},
      {"ab.us1.VYN.cloud", "https://semantic-layer.ab.us1.VYN.cloud"},
      {"a.b.vyn.cloud", "https://semantic-layer.a.b.vyn.cloud"},
      {"ab.vyn.cloud.example.com", "https://semantic-layer.ab.vyn.cloud.example.com"},
      {"127.0.0.1:8443", "https://semantic-layer.127.0.0.1:8443"},
      {"ab-.c-d--e.vyn.cloud", "https://ab.semantic-layer.c-d--e.vyn.cloud"},
      {"", "https://semantic-layer."},
  };
  for (const auto& [host, want] : cases) {
    CloudProject p;
    p.AccountHost = host;
    EXPECT_EQ(formulateSemanticLayerURL(p), want) << host;
  }
  // Labels are at most 63 characters; a longer run splits into two labels.
  CloudProject p;
  p.AccountHost = std::string(70, 'a') + ".vyn.cloud";
  EXPECT_EQ(formulateSemanticLayerURL(p), "https://" + std::string(63, 'a') + ".semantic-layer." +
                                              std::string(7, 'a') + ".vyn.cloud");
  // A host of 200000 letters ending in a hyphen fits no pattern, so it is only prefixed; the call
  // must also finish on input this long.
  p.AccountHost = std::string(200000, 'a') + "-";
  EXPECT_EQ(formulateSemanticLayerURL(p), "https://semantic-layer." + p.AccountHost);
  // A set TestOnlySLURL is returned verbatim, even without a scheme, ignoring the host.
  p.TestOnlySLURL = "127.0.0.1:1/graphql";
  EXPECT_EQ(formulateSemanticLayerURL(p), "127.0.0.1:1/graphql");
}

// Loading from two levels down finds the project file above and leaves the process in the project
// root, as the current_path check shows.
TEST_F(ConfigLoad, ProjectRootFromSubdirectory) {
  t_.mkdir("proj/models/staging");
  std::filesystem::current_path(t_.path("proj/models/staging"));
  // Version, commit and date, in that order; Version comes back on the CLI.
  auto builder = dep::NewBuilder({"0.40.0", "abc", "now"});
  auto cli = builder->LoadConfiguration();
  ASSERT_TRUE(cli) << cli.error().message();
  EXPECT_EQ(std::filesystem::current_path().string(), t_.path("proj"));
  EXPECT_EQ(cli->VynProjectYmlPath, t_.path("proj/vyn_project.yml"));
  EXPECT_EQ(cli->ProjectArchiveFileList.front(), t_.path("proj/vyn_project.yml"));
  EXPECT_EQ(cli->Version, "0.40.0");

  // A directory named like the project file counts as found; reading it then fails.
  t_.mkdir("other/vyn_project.yml");
  t_.mkdir("other/sub");
  std::filesystem::current_path(t_.path("other/sub"));
  // Called directly so the found root can be checked, even though the full load below fails.
  auto root = setWorkingDirectoryToProjectRoot();
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, t_.path("other"));
  // The builder finds the directory named like the project file and cannot read it as a file.
  EXPECT_FALSE(builder->LoadConfiguration());
}

// Skipped when the file-system root holds a project file, because the upward search would stop
// there.
TEST(ConfigProjectRoot, OutsideAnyProject) {
  if (std::filesystem::exists("/vyn_project.yml")) GTEST_SKIP() << "file-system root is a project";
  TempTree t;
  // No variables listed, so this only restores the working directory.
  ProcessState state({});
  t.mkdir("a/b");
  std::filesystem::current_path(t.path("a/b"));
  auto root = setWorkingDirectoryToProjectRoot();
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(),
            "vyn_project.yml file not found in current directory (or any parent directory). "
            "This command must be run from within a vyn project");
  // A failed search leaves the working directory where it started.
  EXPECT_EQ(std::filesystem::current_path().string(), t.path("a/b"));
}

// Switching the active project rewrites only the credentials context. An unknown id fails and
// leaves the file byte for byte. A known id updates the context id and host but keeps the version,
// the defer id and every entry with its optional fields, and the file ends up with owner-only
// permissions.
TEST_F(ConfigLoad, SetActiveProjectRewritesCredentialsOnly) {
  auto cli = load();
  ASSERT_TRUE(cli) << cli.error().message();
  const std::string before = t_.read("home/.vyn/vyn_cloud.yml");
  auto missing = cli->SetActiveProject("77");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "project with ID 77 not found. Please ensure that the project exists in your "
            "`vyn_cloud.yml` configuration file");
  EXPECT_EQ(t_.read("home/.vyn/vyn_cloud.yml"), before);

  // The CLI already loaded keeps its selection; only a later load sees the change.
  ASSERT_TRUE(cli->SetActiveProject("4"));
  EXPECT_EQ(cli->ProjectID, "1");
  EXPECT_EQ(cli->CloudHost, "a.vyn.cloud");
  EXPECT_EQ(cli->TokenValue, "t1");
  // Reading back through LoadVynCloudYml shows that the rewritten file still parses.
  auto file = LoadVynCloudYml(t_.path("home/.vyn"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Version, "1");
  EXPECT_EQ(file->Context.ActiveProjectID, "4");
  // The host comes from project 4's entry, not from the old context.
  EXPECT_EQ(file->Context.ActiveAccountHost, "127.0.0.1:8443");
  EXPECT_EQ(file->Context.DeferEnvID, std::optional<std::string>("100"));
  ASSERT_EQ(file->Projects.size(), 5u);
  EXPECT_EQ(file->Projects[2].TokenValue, "t2b");
  EXPECT_EQ(file->Projects[4].TestOnlySLURL, std::optional<std::string>("http://127.0.0.1:9/gql"));
  EXPECT_FALSE(file->Projects[1].AccountID.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(t_.path("home/.vyn/vyn_cloud.yml").c_str(), &st), 0);
  // Owner read and write only, so the tokens are not readable by other users.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next load follows the new context and picks project 4 with its own token.
  auto next = load();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->ProjectID, "4");
  EXPECT_EQ(next->TokenValue, "t4");
}

}  // namespace
}  // namespace vyn::config
