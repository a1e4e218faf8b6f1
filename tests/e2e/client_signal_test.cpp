// Ctrl-C and SIGTERM while an invocation is followed. The test binary runs itself as the child
// (ClientSignalChild.Follow, selected by an environment variable), so the signal thread, the
// prompt on stdin and the exit status are those of a real process.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "client_fixture.h"
#include "platform/platform.h"
#include "terminal/dlog/dlog.h"

namespace vyn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kChildEnv = "VYN_SIGNAL_CHILD_INVOCATION";
constexpr const char* kPrompt =
    "\nCancel the invocation? \nY: Cancel the invocation and exit \nN: Detach from the invocation "
    "and exit. The invocation will continue running in the background and can be reattached to\n";
constexpr const char* kDetachNonInteractive =
    "Interactivity is disabled, detaching from invocation. The invocation will continue running "
    "in the background and can be reattached to or canceled\n";

// The child: follows the invocation forever; only the signal handler ends it.
TEST(ClientSignalChild, Follow) {
  const char* id = std::getenv(kChildEnv);
  if (id == nullptr) GTEST_SKIP() << "runs only as the child of ClientSignal tests";
  platform::BlockTerminationSignals();
  dlog::DisableInteractivity();  // stdout is a pipe, as the pre-run would find
  config::CLI config;
  config.Version = "0.40.0";
  config.ProjectID = std::getenv("VYN_SIGNAL_CHILD_PROJECT");
  config.CloudCLIURL = std::getenv("VYN_SIGNAL_CHILD_URL");
  config.TokenValue = std::getenv("VYN_SIGNAL_CHILD_TOKEN");
  cli::ClientOptions options;
  options.pollInterval = std::chrono::milliseconds(20);
  cli::VynClient client(config, "cloud-cli", options);
  client.RegisterSignalHandler(id, std::getenv("VYN_SIGNAL_CHILD_NONINTERACTIVE") != nullptr);
  auto events = client.GetCommandEvents(id, 0);
  std::cout << "ready" << std::endl;
  while (events->Receive()) {
  }
  // A cancel ends the invocation, so the stream may close while the handler is still on its way
  // to ending the process; only a handler that never ends it fails.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  FAIL() << "the signal handler did not end the process";
}

struct ChildResult {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

class ClientSignal : public ClientTest {
 protected:
  // Starts the child following `id`, waits until it streams, sends `sig`, then writes `answer`
  // (nullopt: closes stdin) and collects everything.
  ChildResult RunChild(const std::string& id, int sig, bool nonInteractive,
                       std::optional<std::string> answer) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildEnv) + "=" + id);
    env.push_back("VYN_SIGNAL_CHILD_PROJECT=" + config_.ProjectID);
    env.push_back("VYN_SIGNAL_CHILD_URL=" + config_.CloudCLIURL);
    env.push_back("VYN_SIGNAL_CHILD_TOKEN=" + config_.TokenValue);
    if (nonInteractive) env.push_back("VYN_SIGNAL_CHILD_NONINTERACTIVE=1");
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* argv[] = {"/proc/self/exe", "--gtest_filter=ClientSignalChild.Follow",
                          "--gtest_brief=1", nullptr};

    const pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      execve("/proc/self/exe", const_cast<char**>(argv), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);

    // Wait for "ready", then for the stream to have polled at least once.
    std::string out0;
    char c;
    while (out0.find("ready\n") == std::string::npos && read(out[0], &c, 1) == 1) out0 += c;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server_->Requests("GET", EventsPath(id)).empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, sig);
    if (answer) {
      // Answer only once the prompt is there, as a user would.
      std::string seen;
      while (seen.find("reattached to\n") == std::string::npos && read(out[0], &c, 1) == 1) {
        seen += c;
      }
      out0 += seen;
      EXPECT_EQ(write(in[1], answer->data(), answer->size()), static_cast<ssize_t>(answer->size()));
    }
    close(in[1]);

    ChildResult result;
    result.out = out0 + ReadAll(out[0]);
    result.err = ReadAll(err[0]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }

  std::string RunningInvocation() {
    emulator::ScriptedInvocation script;
    script.state = "running";
    script.pages = {{0, {}, 0}};  // polls forever
    return server_->AddInvocation(script);
  }

  std::size_t Cancels(const std::string& id) {
    return server_->Requests("POST", "/api/private/cli/v1/invocations/" + id + "/cancel").size();
  }
};

TEST_F(ClientSignal, InterruptAsksAndTheAnswerDecides) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    bool cancels;
  };
  const std::vector<Case> cases = {
      {"y cancels", "y\n", true},           {"Y cancels", "  Y\n", true},
      {"yes detaches", "yes\n", false},     {"n detaches", "n\n", false},
      {"empty line detaches", "\n", false}, {"end of input detaches", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = RunningInvocation();
    ChildResult r = RunChild(id, SIGINT, false, c.answer);
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(kPrompt));
    if (c.cancels) {
      EXPECT_THAT(r.out, HasSubstr("Canceling invocation\nInvocation canceled\n"));
      EXPECT_EQ(Cancels(id), 1u);
    } else {
      EXPECT_THAT(r.out, HasSubstr("Detaching from invocation\n"));
      EXPECT_EQ(Cancels(id), 0u);
    }
  }
}

TEST_F(ClientSignal, NonInteractiveInterruptDetachesWithoutReadingInput) {
  const std::string id = RunningInvocation();
  ChildResult r = RunChild(id, SIGINT, true, std::nullopt);
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(kDetachNonInteractive));
  EXPECT_THAT(r.out, Not(HasSubstr("Cancel the invocation?")));
  EXPECT_EQ(Cancels(id), 0u);
}

TEST_F(ClientSignal, TerminationCancelsWithoutAskingEvenWhenTheCancelFails) {
  const std::string id = RunningInvocation();
  ChildResult r = RunChild(id, SIGTERM, false, std::nullopt);
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("Cancel the invocation?")));
  EXPECT_THAT(r.out, HasSubstr("Invocation canceled\n"));
  EXPECT_EQ(Cancels(id), 1u);

  const std::string failing = RunningInvocation();
  server_->SetOverride("POST", "/api/private/cli/v1/invocations/" + failing + "/cancel",
                       emulator::Reply::Detail(500, "down"));
  r = RunChild(failing, SIGTERM, false, std::nullopt);
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_THAT(r.err,
              HasSubstr("server error canceling invocation. Please try again or contact support"));
}

TEST_F(ClientSignal, FailedCancelAfterYesIsFatal) {
  const std::string id = RunningInvocation();
  server_->SetOverride("POST", "/api/private/cli/v1/invocations/" + id + "/cancel",
                       emulator::Reply::Detail(500, "down"));
  ChildResult r = RunChild(id, SIGINT, false, "y\n");
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_THAT(r.err,
              HasSubstr("server error canceling invocation. Please try again or contact support"));
}

}  // namespace
}  // namespace vyn::testing
