// `vyn project use` on the built binary: by id, with input redirected, and the interactive list
// under a pseudo-terminal (typed keys, the credentials file left behind).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "emulator/emulator.h"
#include "emulator_suite.h"
#include "process.h"

namespace vyn::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Reads the whole file as bytes; a missing file yields an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class ProjectUse : public EmulatorSuite {
 protected:
  static void SetUpTestSuite() { StartEmulator(emulator::Options{}); }

  // Each test gets a project folder and a cloud file listing the emulator's project plus 81111 and
  // 92222. before_ keeps the file's original bytes so tests can restore it or check it was left
  // unchanged.
  void SetUp() override {
    MakeRoot("project-use");
    project_ = root_ / "project";
    fs::create_directories(project_);
    std::ofstream(project_ / "vyn_project.yml") << "name: bikeshare\n";
    emulator::CloudYmlOptions o;
    o.extra_projects = {{"81111", "other.example:8443", "second", "token-2"},
                        {"92222", "third.example:8443", "third", "token-3"}};
    cloudYml_ = server_->WriteCloudYml(home_, o);
    before_ = readFile(cloudYml_);
  }

  // A shorter limit than the 60 s default: a screen that never ends is killed sooner, and its
  // status 137 fails the status check.
  RunOptions options() const {
    RunOptions o = ChildOptions(project_);
    o.timeoutSeconds = 20;
    return o;
  }
  // The keys are written only once the list's prompt has appeared in the terminal output.
  ProcResult inTerminal(const std::string& keys) {
    RunOptions o = options();
    o.input = keys;
    return RunInTerminal(VYN_BINARY, {"project", "use"}, o, "Select a new active project");
  }

  fs::path project_, cloudYml_;
  std::string before_;
};

TEST_F(ProjectUse, ListChoosesWithTheKeysTyped) {
  struct Case {
    std::string name;
    std::string keys;
    std::string message;        // the closing screen; empty: none
    std::string activeProject;  // empty: the file is unchanged
    std::string activeHost;
  };
  // The escape sequences are cursor keys: down, down, up nets one step, landing on 81111, and \x03
  // is ctrl-c. Every case exits 0. Those that end without a choice must leave the file byte for
  // byte unchanged.
  const std::vector<Case> table = {
      {"move down and choose", "j\r", "Set project with ID 81111 as the active project", "81111",
       "other.example:8443"},
      {"filter and choose", "/922\r", "Set project with ID 92222 as the active project", "92222",
       "third.example:8443"},
      {"arrow keys", "\x1b[B\x1b[B\x1b[A\r", "Set project with ID 81111 as the active project",
       "81111", "other.example:8443"},
      {"ctrl-c aborts", "j\x03", "Exiting without setting a new active project", "", ""},
      {"filter matching nothing", "/zzz\r", "", "", ""},
      {"q quits", "q", "", "", ""},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    // Restoring the original bytes makes every case start with the emulator's project active,
    // whatever the previous case chose.
    std::ofstream(cloudYml_, std::ios::binary | std::ios::trunc) << before_;
    auto r = inTerminal(c.keys);
    EXPECT_EQ(r.status, 0) << r.out;
    // The list shows the current project and the other entries before any key matters.
    EXPECT_THAT(r.out, HasSubstr("Current active project: " + server_->options().project_id));
    EXPECT_THAT(r.out, HasSubstr("81111"));
    EXPECT_THAT(r.out, HasSubstr("other.example:8443"));
    if (!c.message.empty()) {
      EXPECT_THAT(r.out, HasSubstr(c.message));
    }
    // The cursor is shown again at the end, whatever ended the screen.
    EXPECT_THAT(r.out, HasSubstr("\x1b[?25l"));
    EXPECT_THAT(r.out, EndsWith("\x1b[?25h"));
    const std::string after = readFile(cloudYml_);
    if (c.activeProject.empty()) {
      EXPECT_EQ(after, before_);
    } else {
      EXPECT_THAT(after, HasSubstr("active-project: \"" + c.activeProject + "\""));
      EXPECT_THAT(after, HasSubstr("active-host: " + c.activeHost + "\n"));
      // A written cloud file must be readable and writable by its owner only, mode 0600.
      EXPECT_EQ(fs::status(cloudYml_).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
  }
}

TEST_F(ProjectUse, WithoutTheList) {
  RunOptions redirected = options();
  // An empty input still makes stdin a pipe rather than a terminal, so the command prints a hint
  // instead of the list.
  redirected.input = "";
  auto hint = RunVyn({"project", "use"}, redirected);
  EXPECT_EQ(hint.status, 0);
  EXPECT_EQ(hint.out,
            "Terminal interactivity disabled. If you wish to set an active project without "
            "interactivity, please provide a project ID using the --id flag.\n");

  auto unknown = RunVyn({"project", "use", "--id", "123"}, options());
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err,
            "Encountered an error project with ID 123 not found. Please ensure that the project "
            "exists in your `vyn_cloud.yml` configuration file\n");
  EXPECT_EQ(readFile(cloudYml_), before_);

  auto byId = RunVyn({"project", "use", "--id", "92222"}, options());
  EXPECT_EQ(byId.status, 0) << byId.err;
  EXPECT_EQ(byId.out, "Set project with ID 92222 as the active project\n");
  EXPECT_THAT(readFile(cloudYml_), HasSubstr("active-project: \"92222\""));

  // A vyn-cloud block in the project file wins over any choice.
  std::ofstream(project_ / "vyn_project.yml", std::ios::app)
      << "vyn-cloud:\n  project-id: \"81111\"\n  account-host: other.example:8443\n";
  // pinned holds the file with 92222 active. Neither the by-id nor the list form may change it
  // while the override exists.
  const std::string pinned = readFile(cloudYml_);
  for (const auto& args : std::vector<std::vector<std::string>>{{"project", "use", "--id", "81111"},
                                                                {"project", "use"}}) {
    auto r = RunVyn(args, options());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "WARNING: `vyn-cloud` configuration override in `vyn_project.yml` "
              "detected. Unable to set a new active project while this override exists.\n");
    EXPECT_EQ(readFile(cloudYml_), pinned);
  }
}

}  // namespace
}  // namespace vyn::testing
