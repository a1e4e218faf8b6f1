/*
 * Implements the in-process test harness: a client that logs each call into a shared FakeService
 * and answers from its fields, an in-memory state manager, a GraphQL client that replays queued
 * replies per operation, and RunCommand, which runs the real command tree with the logger's
 * output, clock, environment and exit redirected. TestBuilder ties these together. Every client,
 * manager and semantic-layer client it hands out reads and writes the same shared FakeService,
 * FakeState and FakeSemanticLayer, so a test sets them before RunCommand and inspects them after.
 * Event and artifact channels are fed from threads the client owns.
 */
#include "in_process.h"

#include <cstdlib>
#include <thread>

#include "cmd/root.h"
#include "terminal/dlog/dlog.h"
#include "terminal/dlog/testing.h"

namespace vyn::testing {
namespace {

// Each method first records its name and arguments as text (bools as "true"/"false", numbers via
// to_string) and then returns the matching FakeService field, so a field changed by the test
// changes what every later call answers.
class recordingClient final : public cli::Client {
 public:
  explicit recordingClient(std::shared_ptr<FakeService> service) : service_(std::move(service)) {}
  recordingClient(const recordingClient&) = delete;
  recordingClient& operator=(const recordingClient&) = delete;

  // Closes every channel before joining the feeder threads. A feeder blocked in Send on a channel
  // nobody reads then gets a failed Send and returns; joining first could wait forever.
  ~recordingClient() override {
    for (auto& close : closers_) close();
    for (auto& task : tasks_) task.join();
  }

  Result<void> CancelInvocation(const std::string& invocationId) override {
    service_->Record({"CancelInvocation", {invocationId}});
    return service_->cancel;
  }
  std::shared_ptr<cli::ErrorChannel> GetCommandArtifacts(const std::string& invocationId,
                                                         bool download) override {
    service_->Record({"GetCommandArtifacts", {invocationId, download ? "true" : "false"}});
    // Without download the artifact channel carries nothing and is closed as soon as its feeder
    // runs; only downloads replay artifactErrors.
    return feed<Error>(download ? service_->artifactErrors : std::vector<Error>{});
  }
  std::shared_ptr<cli::EventChannel> GetCommandEvents(const std::string& invocationId,
                                                      std::int64_t offset) override {
    service_->Record({"GetCommandEvents", {invocationId, std::to_string(offset)}});
    // The offset is recorded but not used: every call replays the whole events list from its
    // start.
    return feed<cli::Event>(service_->events);
  }
  Result<cli::GetInvocationResponse> GetVynInvocation(const std::string& invocationId) override {
    service_->Record({"GetVynInvocation", {invocationId}});
    return service_->invocation;
  }
  Result<cli::DevelopmentEnvironment> GetDevelopmentEnvironment(
      const std::string& projectId) override {
    service_->Record({"GetDevelopmentEnvironment", {projectId}});
    return service_->developmentEnvironment;
  }
  Result<cli::GetInvocationEventCountResponse> GetEventCount(
      const std::string& invocationId) override {
    service_->Record({"GetEventCount", {invocationId}});
    return service_->eventCount;
  }
  Result<cli::ListInvocationResponse> ListVynInvocations(const std::string& projectId) override {
    service_->Record({"ListVynInvocations", {projectId}});
    return service_->invocations;
  }
  void RegisterSignalHandler(const std::string& invocationId, bool interactivityDisabled) override {
    service_->Record(
        {"RegisterSignalHandler", {invocationId, interactivityDisabled ? "true" : "false"}});
  }
  Result<std::string> RunVynCoreCommand(const std::vector<std::string>& args,
                                        cli::RequestType type) override {
    // The only call whose ClientCall carries a request type; the engine arguments are stored
    // exactly as given.
    service_->Record({"RunVynCoreCommand", args, type});
    return service_->created;
  }

 private:
  // Channels have no buffer, so each is fed by a task of its own.
  template <class T>
  std::shared_ptr<util::Channel<T>> feed(std::vector<T> items) {
    auto channel = std::make_shared<util::Channel<T>>();
    // Kept for the destructor, so a channel can be closed even when its reader stopped before the
    // end.
    closers_.emplace_back([channel] { channel->Close(); });
    tasks_.emplace_back([channel, items = std::move(items)]() mutable {
      for (auto& item : items) {
        // A failed Send ends the feeder without sending the remaining items.
        if (!channel->Send(std::move(item))) return;
      }
      // Closing after the last item is how the reader learns the list has ended.
      channel->Close();
    });
    return channel;
  }

  std::shared_ptr<FakeService> service_;
  std::vector<std::function<void()>> closers_;
  std::vector<std::thread> tasks_;
};

// Keeps the invocation-id cache in the shared FakeState, so ids cached during a run are visible to
// the test afterwards.
class fakeManager final : public state::Manager {
 public:
  explicit fakeManager(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}
  Result<void> CacheInvocationID(const std::string& invocationId) override {
    // A set cacheError fails the call and leaves cached unchanged.
    if (state_->cacheError) return Err(*state_->cacheError);
    state_->cached.push_back(invocationId);
    return {};
  }
  // latest defaults to an error, so commands that need a previous invocation fail unless the test
  // sets it.
  Result<std::string> GetLatestInvocationID() override { return state_->latest; }

 private:
  std::shared_ptr<FakeState> state_;
};

// Thrown by the logger's exit hook so a fatal call ends the command, not the test.
struct exited {
  int status;
};

// Each of these is unset for a run even when the test's env omits it, so the shell running the
// tests cannot change results.
constexpr const char* kClientVariables[] = {
    "VYN_CLOUD_PROJECT_ID", "VYN_CLOUD_ACCOUNT_HOST", "VYN_CLOUD_DEFER_ENV_ID", "TERM", "NO_COLOR",
    "VYN_NO_COLOR"};

// Sets the client's variables to exactly `env` and restores them afterwards.
class scopedEnvironment {
 public:
  // Saves each client variable's old value (nullopt when unset) before unsetting it, then saves
  // and sets each requested one. A name in both lists is saved twice: first with its real value,
  // then as unset.
  explicit scopedEnvironment(const std::map<std::string, std::string>& env) {
    for (const char* name : kClientVariables) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
      ::unsetenv(name);
    }
    for (const auto& [name, value] : env) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  scopedEnvironment(const scopedEnvironment&) = delete;
  scopedEnvironment& operator=(const scopedEnvironment&) = delete;
  // Restores in reverse so a double save unwinds correctly: with TERM=xterm and env {TERM: dumb},
  // the later save (unset) is applied first and the earlier one (xterm) last, leaving xterm.
  ~scopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

// Returns a copy taken under the lock, so callers never hold the lock or read a vector being
// appended to.
std::vector<ClientCall> FakeService::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<ClientCall> FakeService::Calls(const std::string& op) const {
  std::lock_guard lock(mu_);
  std::vector<ClientCall> out;
  for (const auto& call : calls_) {
    if (call.op == op) out.push_back(call);
  }
  return out;
}

// Called from every client method; the lock lets calls arrive from any thread.
void FakeService::Record(ClientCall call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

std::unique_ptr<cli::Client> NewRecordingClient(std::shared_ptr<FakeService> service) {
  return std::make_unique<recordingClient>(std::move(service));
}

// Version, commit and date come from this class's own overrides, so the configuration and the
// version output agree; every host is a loopback address.
TestBuilder::TestBuilder() {
  config::CLI c;
  c.Version = CLIVersion();
  c.Commit = CLICommit();
  c.Date = CLIDate();
  c.ProjectID = "1";
  c.ProjectName = "bikeshare";
  c.CloudHost = "127.0.0.1:1";
  c.CloudCLIURL = "https://127.0.0.1:1/api/private/cli/v1";
  c.SemanticLayerURL = "https://semantic-layer.127.0.0.1:1";
  c.TokenValue = "test-token";
  c.TokenName = "test";
  configuration = std::move(c);
}

// Every client shares the one service, so calls from several clients land in a single ordered log;
// clientsCreated counts the clients.
std::unique_ptr<cli::Client> TestBuilder::CreateVYNClient(const config::CLI&) const {
  ++clientsCreated;
  return NewRecordingClient(service);
}

// Each manager wraps the same FakeState, so the cache persists across managers within one test.
Result<std::unique_ptr<state::Manager>> TestBuilder::GetStateManager(const config::CLI&) const {
  if (stateError) return Err(*stateError);
  return std::unique_ptr<state::Manager>(std::make_unique<fakeManager>(state));
}

namespace {

class recordingGraphQL final : public net::GraphQLClient {
 public:
  explicit recordingGraphQL(std::shared_ptr<FakeSemanticLayer> sl) : sl_(std::move(sl)) {}
  // Records every request, then answers with the next queued reply for its operation name.
  // operator[] creates an empty queue for an unknown name, which counts as having no reply.
  Result<void> MakeRequest(const net::GraphQLRequest& request, nlohmann::json* data) override {
    sl_->requests.push_back(request);
    *data = nullptr;
    auto& queue = sl_->replies[request.OpName];
    if (queue.empty()) return {};
    Result<nlohmann::json> next = std::move(queue.front());
    queue.pop_front();
    // An error reply returns that error and leaves data null.
    if (!next) return Err(next.error());
    *data = std::move(*next);
    return {};
  }

 private:
  std::shared_ptr<FakeSemanticLayer> sl_;
};

}  // namespace

// Each body is serialized with dump(), which yields compact JSON, so expected strings must have no
// spaces.
std::vector<std::string> FakeSemanticLayer::Variables(const std::string& op) const {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    if (r.OpName == op) out.push_back(r.Variables ? r.Variables->dump() : "");
  }
  return out;
}

Result<std::unique_ptr<sl::Client>> TestBuilder::CreateSemanticLayerClient(
    const config::CLI&) const {
  // Checked before latest, so a state error wins over a missing invocation id.
  if (stateError) return Errf("error loading state: {}", stateError->message());
  if (!state->latest) {
    return Err(
        "error initializing configuration: error: No recent invocations found, please run a "
        "manifest generating command");
  }
  // The pause function holds its own copy of the shared pointer and only appends each duration to
  // sleeps, so polling takes no real time and the test can check the delays.
  auto sleeps = semanticLayer;
  return std::unique_ptr<sl::Client>(std::make_unique<sl::SemanticLayerClient>(
      std::make_unique<recordingGraphQL>(semanticLayer),
      [sleeps](std::chrono::milliseconds d) { sleeps->sleeps.push_back(d); }));
}

// The captures are declared first so they outlive the command and its teardown.
CommandResult RunCommand(dep::Builder& builder, const std::vector<std::string>& argv,
                         const RunOptions& options) {
  dlog::testing::Capture out;
  dlog::testing::Capture err;
  scopedEnvironment environment(options.env);
  dlog::Hooks hooks;
  hooks.writeStdout = out.Writer();
  hooks.writeStderr = err.Writer();
  // The clock is fixed at options.now, so timestamps in JSON lines do not vary between runs.
  hooks.now = [now = options.now] { return now; };
  hooks.stdoutIsTerminal = [] { return false; };
  // The logger's getenv sees exactly options.env, the same variables the scoped environment set
  // for the rest of the program.
  hooks.getenv = [env = options.env](const char* name) -> std::optional<std::string> {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return std::nullopt;
  };
  // A fatal log call throws instead of ending the process; the catch below turns it into the run's
  // status.
  hooks.exit = [](int status) { throw exited{status}; };
  dlog::ResetForTesting(std::move(hooks));
  dlog::DisableInteractivity();

  CommandResult result;
  {
    // The inner block destroys root before the logger is reset and the output is taken, so
    // anything written during its destruction is still captured.
    auto root = cmd::CreateRootCommand(builder);
    root->SetOutput({out.Writer(), err.Writer()});
    try {
      result.status = cmd::ExecuteCommand(*root, argv);
    } catch (const exited& e) {
      result.status = e.status;
    }
  }
  dlog::ResetForTesting();
  result.out = out.Take();
  result.err = err.Take();
  return result;
}

}  // namespace vyn::testing
