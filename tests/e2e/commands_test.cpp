// The remote project and linter commands on the built binary against the in-process emulator:
// what each command line sends, what is refused before anything is sent, and how a run ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "emulator/emulator.h"
#include "emulator_suite.h"
#include "process.h"

namespace vyn::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kCreate = "/api/private/cli/v1/invocations";
const std::string kEvents = "/api/private/cli/v1/invocations/[^/]+/events";
const std::string kArtifacts = "/api/private/cli/v1/invocations/[^/]+/artifact";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// One emulator for the suite; each test gets a fresh HOME and a copy of the example project.
class Commands : public EmulatorSuite {
 protected:
  void SetUp() override {
    MakeRoot("commands");
    project_ = CopyExample();
    server_->WriteCloudYml(home_);
  }

  void TearDown() override {
    // Strict: every override was used and the client made no request the emulator has no
    // route for.
    EXPECT_THAT(server_->FinishTest(), ::testing::IsEmpty());
    EmulatorSuite::TearDown();
  }

  // Colours on (a colour-capable TERM, no NO_COLOR), no project overrides from the environment.
  ProcResult vyn(const std::vector<std::string>& args,
                 std::map<std::string, std::string> env = {}) {
    return RunVyn(args, options(std::move(env)));
  }

  RunOptions options(const std::map<std::string, std::string>& env = {}) {
    RunOptions o = ChildOptions(project_);
    for (const auto& [k, v] : env) o.env[k] = v;
    return o;
  }

  static std::vector<emulator::RecordedRequest> creates() {
    return server_->Requests("POST", kCreate);
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  fs::path project_;
};

struct Sent {
  std::vector<std::string> line;
  std::vector<std::string> args;  // the multipart "args" fields, in order
  std::string type = "cli";
  std::map<std::string, std::string> env = {};
};

// Smoke runs of the whole binary; the full table of command lines runs in-process
// (tests/unit/project_commands_test.cpp).
TEST_F(Commands, EachCommandLineSendsItsArguments) {
  const std::vector<Sent> table = {
      {{"--quiet", "run", "-s", "a", "-s", "b", "--threads", "4", "--no-color", "--log-level",
        "debug"},
       {"--quiet", "run", "--select", "a b", "--threads", "4", "--no-use-colors", "--log-level",
        "debug"}},
      // Paths that exist in the project are sent with forward slashes.
      {{"run", "-s", "models\\staging\\stg_trips.sql+", "--exclude", "path:models\\marts"},
       {"run", "--select", "models/staging/stg_trips.sql+", "--exclude", "path:models/marts"}},
      {{"run"}, {"run", "--no-use-colors"}, "cli", {{"NO_COLOR", "1"}}},
      {{"source", "freshness", "-s", "source:raw"},
       {"source", "freshness", "--select", "source:raw"}},
      // An existing path is sent in its cleaned form.
      {{"sqlfluff", "lint", "-vvv", "--dialect", "snowflake", "models/"},
       {"lint", "-vvv", "--dialect", "snowflake", "--format", "human", "models"},
       "sqlfluff"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    server_->ClearRequestLog();
    // --detach is never forwarded; it keeps the table quick (following a run is tested below).
    auto line = c.line;
    if (c.type == "cli") line.push_back("--detach");
    auto r = vyn(line, c.env);
    if (c.type == "cli") {
      EXPECT_EQ(r.status, 0) << r.err;
    }
    auto sent = creates();
    ASSERT_EQ(sent.size(), 1u) << r.out << r.err;
    EXPECT_THAT(sent[0].FormValues("args"), ElementsAreArray(c.args));
    EXPECT_THAT(sent[0].FormValues("type"), ElementsAre(c.type));
  }
}

struct Refused {
  std::vector<std::string> line;
  std::string message;  // on standard error
};

TEST_F(Commands, BadInputStopsBeforeAnythingIsSent) {
  const std::vector<Refused> table = {
      {{"run", "--target", "prod"},
       "Encountered an error validating flags: unsupported flag: \"target\""},
      {{"build", "--vars", "{a: 1"}, "Encountered an error parsing yaml: "},
      {{"build", "--vars", "{a: 1, a: 2}"},
       "Encountered an error parsing yaml: line 1: mapping key \"a\" repeated"},
      {{"run", "--nope"}, "Error: unknown flag: --nope"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    auto r = vyn(c.line);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
  EXPECT_THAT(server_->RequestLog(), IsEmpty());
}

TEST_F(Commands, OutsideAProjectTheConfigurationErrorComesFirst) {
  fs::remove(project_ / "vyn_project.yml");
  auto r = vyn({"run", "--target", "prod"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Encountered an error loading configuration: "));
  EXPECT_THAT(server_->RequestLog(), IsEmpty());
}

TEST_F(Commands, DetachReturnsOnceTheInvocationExists) {
  auto r = vyn({"run", "--detach"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto ids = server_->InvocationIds();
  ASSERT_FALSE(ids.empty());
  const std::string id = ids.back();
  EXPECT_THAT(r.out, HasSubstr("Created invocation id " + id + "\n"));
  EXPECT_THAT(lines(r.out).back(), HasSubstr("Running in detached mode"));
  EXPECT_THAT(server_->Requests("GET", kEvents), IsEmpty());
  EXPECT_THAT(server_->Requests("GET", kArtifacts), IsEmpty());
  // The id is cached for reattach and cancel.
  const fs::path cache = home_ / ".vyn" / "cloud-cli" / server_->host() /
                         server_->options().project_id / "invocations";
  EXPECT_EQ(readFile(cache), id + "\n");
}

TEST_F(Commands, RunFollowsEventsAndDownloadsArtifacts) {
  auto r = vyn({"run"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto out = lines(r.out);
  std::vector<std::string> statuses;
  for (const char* text :
       {"Sending project to vyn cloud", "Created invocation id", "Waiting for response",
        "Streaming invocation logs", "Downloading artifacts", "Invocation has finished"}) {
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    ASSERT_NE(it, out.end()) << text << "\n" << r.out;
    statuses.push_back(std::to_string(it - out.begin()));
  }
  EXPECT_TRUE(std::is_sorted(statuses.begin(), statuses.end(), [](auto& a, auto& b) {
    return std::stoi(a) < std::stoi(b);
  })) << r.out;
  EXPECT_FALSE(server_->Requests("GET", kEvents).empty());
  EXPECT_FALSE(server_->Requests("GET", kArtifacts).empty());
  EXPECT_TRUE(fs::exists(project_ / "target")) << r.out;
}

TEST_F(Commands, NoDownloadMakesNoArtifactRequest) {
  auto r = vyn({"run", "--download-artifacts=false"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Downloading artifacts"));
  EXPECT_FALSE(server_->Requests("GET", kEvents).empty());
  EXPECT_THAT(server_->Requests("GET", kArtifacts), IsEmpty());
}

std::string printEvent(const std::string& msg) {
  return R"({"data":{"msg":")" + msg +
         R"("},"info":{"category":"","code":"Z052","extra":{},"invocation_id":"","level":"info",)"
         R"("msg":")" +
         msg +
         R"(","name":"PrintEvent","pid":1,"thread":"MainThread",)"
         R"("ts":"2024-05-01T10:00:00.000000Z"}})";
}

std::string logEvent(const std::string& msg) {
  return R"({"data":{"msg":")" + msg +
         R"("},"info":{"category":"","code":"Q001","extra":{},"invocation_id":"","level":"info",)"
         R"("msg":")" +
         msg +
         R"(","name":"LogLine","pid":1,"thread":"MainThread",)"
         R"("ts":"2024-05-01T10:00:00.000000Z"}})";
}

TEST_F(Commands, ExitCodeOfTheInvocationIsTheLinterStatusOnly) {
  struct Case {
    std::vector<std::string> line;
    std::string type;
    int exitCode;
    int status;
  };
  const std::vector<Case> cases = {
      {{"run"}, "cli", 1, 0},
      {{"build"}, "cli", 2, 0},
      {{"sqlfluff", "lint"}, "sqlfluff", 0, 0},
      {{"sqlfluff", "lint"}, "sqlfluff", 1, 1},
      {{"sqlfluff", "fix"}, "sqlfluff", 2, 2},
      // 256 would wrap to a successful status.
      {{"sqlfluff", "format"}, "sqlfluff", 256, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line) + " exit " + std::to_string(c.exitCode));
    emulator::ScriptedInvocation script;
    script.type = c.type;
    script.exit_code = c.exitCode;
    script.events = {logEvent("done")};
    server_->ScriptNextInvocation(script);
    auto r = vyn(c.line);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Exit code is")));
  }
}

TEST_F(Commands, QuietLeavesTheIdLineAndPrintEvents) {
  emulator::ScriptedInvocation script;
  script.events = {logEvent("Running with vyn"), printEvent("hello from the macro"),
                   logEvent("Finished")};
  server_->ScriptNextInvocation(script);
  auto r = vyn({"--quiet", "run-operation", "say_hello"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = server_->InvocationIds().back();
  // Print events keep the time of day of the engine's event.
  EXPECT_EQ(r.out, "Created invocation id " + id + "\n10:00:00 hello from the macro\n");
}

TEST_F(Commands, JsonLinesCarryTheInvocationIdOnceCreated) {
  auto r = vyn({"--log-format", "json", "run", "--detach"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = server_->InvocationIds().back();
  auto out = lines(r.out);
  ASSERT_GE(out.size(), 3u) << r.out;
  EXPECT_THAT(out[0], HasSubstr("Sending project to vyn cloud"));
  EXPECT_THAT(out[0], HasSubstr(R"("invocation_id":"")"));
  for (size_t i = 1; i < out.size(); ++i) {
    EXPECT_THAT(out[i], HasSubstr(R"("invocation_id":")" + id + "\"")) << out[i];
  }
}

TEST_F(Commands, UnparseableEventStopsTheCommand) {
  emulator::ScriptedInvocation script;
  script.events = {logEvent("first"), "not an event"};
  server_->ScriptNextInvocation(script);
  auto r = vyn({"run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Encountered an error: "));
  EXPECT_THAT(server_->Requests("GET", kArtifacts), IsEmpty());
}

// A signal while the project is uploaded (before the interrupt handler is armed) ends the process
// as it would by default, but neither the temporary archive nor a hidden cursor survives it.
TEST_F(Commands, SignalDuringUploadLeavesNoArchiveAndShowsTheCursor) {
  struct Case {
    const char* name;
    int signal;
    bool terminal;
  };
  for (const Case& c :
       {Case{"SIGTERM, piped", SIGTERM, false}, Case{"SIGINT, in a terminal", SIGINT, true}}) {
    SCOPED_TRACE(c.name);
    const fs::path tmp = root_ / ("tmp-" + std::to_string(c.signal));
    fs::create_directories(tmp);
    // Shared with the override, which may still be returning when this iteration ends.
    struct Hold {
      std::atomic<int> pid{0};
      std::mutex mu;
      std::condition_variable cv;
      bool ended = false;
    };
    auto hold = std::make_shared<Hold>();
    // The upload is held until the child has gone: the signal arrives while it waits.
    server_->SetOverride("POST", kCreate, [hold, sig = c.signal](const emulator::RecordedRequest&) {
      if (hold->pid.load() > 0) kill(hold->pid.load(), sig);
      std::unique_lock lock(hold->mu);
      hold->cv.wait_for(lock, std::chrono::seconds(30), [&] { return hold->ended; });
      return std::optional<emulator::Reply>(emulator::Reply::Detail(500, "gone"));
    });
    RunOptions o = options({{"TMPDIR", tmp.string()}});
    o.started = [hold](int p) { hold->pid = p; };
    ProcResult r = c.terminal ? RunInTerminal(VYN_BINARY, {"run"}, o) : RunVyn({"run"}, o);
    {
      std::lock_guard lock(hold->mu);
      hold->ended = true;
    }
    hold->cv.notify_all();
    EXPECT_EQ(r.status, 128 + c.signal) << r.out << r.err;
    EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
    if (c.terminal) {
      const auto hidden = r.out.rfind("\x1b[?25l");
      ASSERT_NE(hidden, std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\x1b[?25h", hidden), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace vyn::testing
