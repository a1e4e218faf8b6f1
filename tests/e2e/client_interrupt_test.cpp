// The interrupt handler driven in-process through the client's hooks (how it is armed, how it
// reads the answer, how it ends the process), against the in-process emulator: what the event
// stream does while the handler works, and a silent peer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client_fixture.h"
#include "cmd/util/invoke.h"
#include "state/manager.h"
#include "terminal/dlog/testing.h"

namespace vyn::testing {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

class ClientInterrupt : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    dlog::ResetForTesting({.writeStdout = out_.Writer(),
                           .writeStderr = err_.Writer(),
                           .stdoutIsTerminal = [] { return false; }});
    dlog::DisableInteractivity();
  }
  void TearDown() override {
    dlog::ResetForTesting();
    dlog::DisableInteractivity();
    ClientTest::TearDown();
  }

  // A client whose handler is captured instead of armed, whose prompt reads `answer` and whose
  // exit is recorded; real waits, polling every 20 ms.
  std::unique_ptr<cli::VynClient> HookedClient(std::string answer, bool interactive,
                                               cli::ClientOptions options = {}) {
    options.pollInterval = milliseconds(20);
    options.onTerminationSignal = [this](std::function<void(platform::TerminationSignal)> h) {
      handler_ = std::move(h);
    };
    options.readAnswer = [answer] { return answer; };
    options.exit = [this](int status) { exitStatus_ = status; };
    config::CLI config = config_;
    config.InteractivityDisabled = !interactive;
    return std::make_unique<cli::VynClient>(config, "cloud-cli", options);
  }

  std::string RunningInvocation() {
    emulator::ScriptedInvocation script;
    script.state = "running";
    script.pages = {{0, {}, 0}};  // polls forever
    return server_->AddInvocation(script);
  }

  void AwaitPolls(const std::string& id, std::size_t count) {
    while (server_->Requests("GET", EventsPath(id)).size() < count) {
      std::this_thread::sleep_for(milliseconds(2));
    }
  }

  std::size_t Cancels(const std::string& id) {
    return server_->Requests("POST", "/api/private/cli/v1/invocations/" + id + "/cancel").size();
  }

  dlog::testing::Capture out_, err_;
  std::function<void(platform::TerminationSignal)> handler_;
  std::atomic<int> exitStatus_{-1};
};

// After the answer the handler ends the process; until it has, the stream must neither request
// nor close its queue (a closed queue would let the command go on to download artifacts).
TEST_F(ClientInterrupt, AnswerDecidesAndTheStreamStaysOpen) {
  struct Case {
    const char* answer;
    const char* says;
    bool cancels;
  };
  for (const Case& c : {Case{" Y", "Canceling invocation\nInvocation canceled\n", true},
                        Case{"yes", "Detaching from invocation\n", false},
                        Case{"", "Detaching from invocation\n", false}}) {
    SCOPED_TRACE(c.answer);
    exitStatus_ = -1;
    const std::string id = RunningInvocation();
    auto client = HookedClient(c.answer, true);
    auto events = client->GetCommandEvents(id, 0);
    client->RegisterSignalHandler(id, false);
    AwaitPolls(id, 1);
    handler_(platform::TerminationSignal::Interrupt);
    EXPECT_EQ(exitStatus_, 0);
    EXPECT_THAT(out_.Take(), HasSubstr(std::string("reattached to\n") + c.says));
    EXPECT_EQ(Cancels(id), c.cancels ? 1u : 0u);

    const auto polls = server_->Requests("GET", EventsPath(id)).size();
    EXPECT_FALSE(events->ReceiveFor(milliseconds(100)).has_value());
    EXPECT_FALSE(events->Closed()) << "the stream ended while the handler was ending the process";
    EXPECT_EQ(server_->Requests("GET", EventsPath(id)).size(), polls);
    client.reset();  // stops and joins the stream task
    EXPECT_TRUE(events->Closed());
  }
}

// A pause request reaches a stream that is retrying or stuck in a request: the prompt appears at
// once instead of after the retry budget or never.
TEST_F(ClientInterrupt, PromptAppearsWhileARequestIsRetriedOrStalled) {
  struct Case {
    const char* name;
    emulator::Fault fault;
  };
  for (const Case& c : {Case{"503 answers", emulator::Fault::Status(503, "{}")},
                        Case{"no answer", emulator::Fault::Delay(std::chrono::minutes(10))}}) {
    SCOPED_TRACE(c.name);
    const std::string id = RunningInvocation();
    server_->InjectFault("GET", EventsPath(id), c.fault, emulator::kUnlimited);
    auto client = HookedClient("n", true);
    auto events = client->GetCommandEvents(id, 0);
    client->RegisterSignalHandler(id, false);
    AwaitPolls(id, 1);
    handler_(platform::TerminationSignal::Interrupt);
    EXPECT_EQ(exitStatus_, 0);
    EXPECT_THAT(out_.Take(), HasSubstr("Detaching from invocation\n"));
    server_->ClearFaults();
  }
}

// The logger's invocation id is set by the command's thread after the handler is armed and read
// by the handler's thread as it prints; ThreadSanitizer checks the hand-over.
TEST_F(ClientInterrupt, InterruptRightAfterCreation) {
  std::thread interrupter;
  cli::ClientOptions options;
  options.onTerminationSignal = [&](std::function<void(platform::TerminationSignal)> h) {
    interrupter = std::thread([h = std::move(h)] { h(platform::TerminationSignal::Interrupt); });
  };
  options.exit = [this](int status) { exitStatus_ = status; };
  config::CLI config = config_;
  auto client = std::make_unique<cli::VynClient>(config, "cloud-cli", options);
  auto manager = state::NewManager((root_ / "state.json").string(), config);
  dlog::SetFormat(dlog::LogFormat::JSON);
  cmd::util::InvokeVYN(*client, *manager, {"run"}, true, false, cli::RequestType::CLI);
  interrupter.join();
  EXPECT_EQ(exitStatus_, 0);
  EXPECT_THAT(out_.Take(), HasSubstr("Interactivity is disabled, detaching from invocation"));
}

// A peer that accepts the request and then says nothing becomes a transport error.
TEST_F(ClientInterrupt, SilentPeerTimesOut) {
  const std::string id = RunningInvocation();
  server_->InjectFault("GET", "/api/private/cli/v1/invocations/" + id,
                       emulator::Fault::Delay(std::chrono::minutes(10)));
  cli::ClientOptions options;
  options.limits.lowSpeedSeconds = 1;
  options.retry.budget = milliseconds(0);
  auto client = std::make_unique<cli::VynClient>(config_, "cloud-cli", options);
  auto invocation = client->GetVynInvocation(id);
  ASSERT_FALSE(invocation.has_value());
  EXPECT_THAT(invocation.error().message(), HasSubstr("too slow"));
  server_->ClearFaults();
}

}  // namespace
}  // namespace vyn::testing
