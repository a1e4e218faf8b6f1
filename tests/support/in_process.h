// Running commands inside a test: a dependency builder that hands out a recording service
// client, and a runner that executes the real command tree on an argv with the logger's output
// and exit captured.
//
//   testing::TestBuilder builder;
//   builder.service->invocation.ExitCode = 2;
//   auto r = testing::RunCommand(builder, {"run", "-s", "a"});
//   EXPECT_EQ(r.status, 0);
//   EXPECT_THAT(builder.service->Calls("RunVynCoreCommand")[0].args, ElementsAre("run", ...));
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <deque>

#include <nlohmann/json.hpp>

#include "cli/client.h"
#include "dep/builder.h"
#include "net/graphql.h"
#include "sl/client.h"
#include "state/manager.h"

namespace vyn::testing {

// One call a command made on the service client.
struct ClientCall {
  std::string op;                 // the method's name, e.g. "RunVynCoreCommand"
  std::vector<std::string> args;  // the engine arguments, or the call's parameters as text
  std::optional<cli::RequestType> requestType;  // RunVynCoreCommand only

  bool operator==(const ClientCall&) const = default;
};

// What the recording client answers (the defaults make a run succeed: one invocation "inv-1",
// no events, no artifact failures, exit code 0) and every call it was asked, in order. Shared by
// all clients one TestBuilder hands out.
struct FakeService {
  Result<std::string> created = std::string("inv-1");  // RunVynCoreCommand
  std::vector<cli::Event> events;                      // GetCommandEvents, then closed
  std::vector<Error> artifactErrors;                   // GetCommandArtifacts, then closed
  Result<cli::GetInvocationResponse> invocation = cli::GetInvocationResponse{};
  Result<void> cancel;
  Result<cli::DevelopmentEnvironment> developmentEnvironment = cli::DevelopmentEnvironment{};
  Result<cli::GetInvocationEventCountResponse> eventCount = cli::GetInvocationEventCountResponse{};
  Result<cli::ListInvocationResponse> invocations = cli::ListInvocationResponse{};

  std::vector<ClientCall> Calls() const;
  std::vector<ClientCall> Calls(const std::string& op) const;
  void Record(ClientCall call);

 private:
  mutable std::mutex mu_;
  std::vector<ClientCall> calls_;
};

// A cli::Client that records each call in its FakeService and answers from it. Channels are fed
// by tasks the client owns; destroying it closes the channels and joins the tasks.
std::unique_ptr<cli::Client> NewRecordingClient(std::shared_ptr<FakeService> service);

// The invocation-id cache in memory.
struct FakeState {
  std::vector<std::string> cached;  // CacheInvocationID, in order
  std::optional<Error> cacheError;  // returned by CacheInvocationID when set
  Result<std::string> latest = Err("no invocation id found");  // GetLatestInvocationID
};

// The semantic-layer service behind the test builder's sl::Client (the real client on a
// recording GraphQL client): "data" replies or errors per operation, used in order (an operation
// with none left gets "data": null), every request in order, and the pauses between polls.
struct FakeSemanticLayer {
  std::map<std::string, std::deque<Result<nlohmann::json>>> replies;
  std::vector<net::GraphQLRequest> requests;
  std::vector<std::chrono::milliseconds> sleeps;

  // The variables of each request of one operation, as sent ("" when it has none).
  std::vector<std::string> Variables(const std::string& op) const;
};

// A dep::Builder for in-process command tests: a fixed configuration, an in-memory cache and a
// recording client. LoadConfiguration does not change the working directory.
class TestBuilder final : public dep::Builder {
 public:
  TestBuilder();

  std::string CLICommit() const override { return "0123456789abcdef"; }
  std::string CLIDate() const override { return "2024-05-01T10:00:00Z"; }
  std::string CLIVersion() const override { return "0.0.0-test"; }
  void CheckForNewCLIVersion() const override { ++versionChecks; }
  std::unique_ptr<cli::Client> CreateVYNClient(const config::CLI& config) const override;
  Result<std::unique_ptr<state::Manager>> GetStateManager(const config::CLI& config) const override;
  // Fails as the real one does when the state or the latest invocation id is missing.
  Result<std::unique_ptr<sl::Client>> CreateSemanticLayerClient(
      const config::CLI& config) const override;
  Result<config::CLI> LoadConfiguration() const override { return configuration; }
  std::string OSInfo() const override { return "linux amd64"; }
  void SetRequestSource(std::string source) override { requestSource = std::move(source); }
  std::string RequestSource() const override { return requestSource; }

  Result<config::CLI> configuration;  // project "1" on host "127.0.0.1:1" by default
  std::optional<Error> stateError;    // GetStateManager fails with it when set
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  std::shared_ptr<FakeSemanticLayer> semanticLayer = std::make_shared<FakeSemanticLayer>();
  std::string requestSource = "cloud-cli";
  mutable int clientsCreated = 0;
  mutable int versionChecks = 0;
};

struct CommandResult {
  int status = 0;   // the exit status the program would end with
  std::string out;  // standard output, byte for byte
  std::string err;  // standard error
};

struct RunOptions {
  // The environment the command sees: these are set and every other variable the client reads
  // (VYN_CLOUD_*, TERM, NO_COLOR, VYN_NO_COLOR) is unset for the run.
  std::map<std::string, std::string> env = {{"TERM", "xterm-256color"}};
  // The logger's clock (JSON lines carry it).
  std::chrono::system_clock::time_point now =
      std::chrono::system_clock::time_point(std::chrono::seconds(1714557600));
};

// Builds CreateRootCommand(builder), executes argv (without the program name) on it and returns
// what the process would have shown. A fatal log call ends the run with its status, as it ends
// the process. Not interactive: no live status line, no prompts. Changes the process
// environment while it runs, so it is for single-threaded tests only.
CommandResult RunCommand(dep::Builder& builder, const std::vector<std::string>& argv,
                         const RunOptions& options = {});

}  // namespace vyn::testing
