// Every service operation (invocation service and semantic layer) against every fault the
// emulator can inject, as one table: the error each combination yields, and what must hold
// whatever happens — no crash, no temporary file left, nothing written outside the project, no
// partial artifact under its name. The last fault, a reply that is slow while the user presses
// Ctrl-C, runs each operation's command as a real process.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <regex>

#include "client_fixture.h"
#include "process.h"
#include "sl/client.h"
#include "state/manager.h"

namespace vyn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Expected whole message for every 401 or 403 fault in the invocation-service matrix, compared
// with EXPECT_EQ, so it must match the client's text exactly.
constexpr const char* kNotAuthorized =
    "request not authorized. This is often due to a corporate proxy or firewall blocking traffic "
    "to vyn Cloud. Less commonly, your vyn API key may be malformed or does not have the required "
    "permissions to perform the request.";

// All semantic-layer operations post to this one path; requests are filtered by it and then by the
// body's operationName to learn which operation met its fault.
constexpr const char* kGraphQLPath = "/api/private/graphql";
// Every semantic-layer error must begin with this prefix; the test strips its length and compares
// the rest with Fault::slError.
constexpr const char* kSlPrefix = "error querying against the semantic layer: ";
// Looked for in standard output, after Ctrl-C, of commands whose Command::detaches is true.
constexpr const char* kDetached =
    "Interactivity is disabled, detaching from invocation. The invocation will continue running "
    "in the background and can be reattached to or canceled";

// What Ctrl-C during the operation's slow reply does to the command that sends it: before an
// invocation is followed the process ends as the signal's default would (128 + SIGINT); while
// one is followed, a piped client detaches and exits with 0.
struct Command {
  // Only an element that is exactly "%s" is replaced by the id; "%s" inside a longer argument
  // stays as written.
  std::vector<std::string> args;  // %s: invocation id
  // True expects exit status 0 and kDetached in the output; false expects 128 + SIGINT, which is
  // 130 where SIGINT is 2.
  bool detaches = false;
};

struct Operation {
  const char* name;
  const char* method;
  // Only the first "%s" is replaced, by the escaped id; literal parts built from the project id go
  // through Escape because the whole string is matched as a regex.
  std::string route;        // regular expression for the operation's path; %s: invocation id
  // Compared exactly for kServerError faults, and required to differ from the error for kFailure
  // and kBadBody faults.
  const char* serverError;  // the operation's message for 500 and above
  bool readsBody;           // false: a success reply's body is not used (cancel)
  // Runs the operation; the error message, or nullopt on success.
  std::function<std::optional<std::string>(cli::VynClient&, const std::string& id)> run;
  // Used only by the Ctrl-C test.
  Command command;
};

// A semantic-layer operation: all of them share one endpoint, told apart by "operationName".
struct GraphQLOperation {
  const char* name;
  // Runs the operation (after any unfaulted operation it needs first); the error, or nullopt.
  std::function<std::optional<std::string>(sl::Client&)> run;
  Command command;
};

// Chooses which check the invocation-service matrix applies; the semantic-layer matrix ignores it
// and uses slError instead.
enum class Expect {
  kNotAuthorized,  // the fixed not-authorized message
  kServerError,    // the operation's server-error message
  kFailure,        // some error: a decoder's, a transport's or an archive's own text
  kBadBody,        // a success status with a broken body: a failure where the body is read
};

struct Fault {
  const char* name;
  // Injected with no limit on how often it fires, so any retry meets it again.
  emulator::Fault fault;
  Expect expect;
  // The semantic layer's whole message after kSlPrefix; nullptr: any text of the decoder's or
  // the transport's.
  const char* slError;
};

class FaultMatrix : public ClientTest {
 public:
  // Made public for the operation table's lambdas.
  using ClientTest::Drain;
  using ClientTest::DrainErrors;
};

// Puts a backslash before each regex metacharacter so an id or project id matches only itself
// inside a route; "$&" reinserts the matched character, so "a.b" becomes "a\.b".
std::string Escape(const std::string& s) {
  return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// The project id is captured by value by the list and environment lambdas and is baked, escaped,
// into their routes.
std::vector<Operation> Operations(const std::string& projectId) {
  // Generic, so it serves every operation's result type: nullopt when the result converts to true,
  // otherwise the error's message.
  auto result = [](const auto& r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return r.error().message();
  };
  return {
      {"create",
       "POST",
       "/api/private/cli/v1/invocations",
       "server error creating invocation. Please try again or contact support",
       true,
       [result](cli::VynClient& c, const std::string&) {
         // Ignores the id: creating an invocation needs none.
         return result(c.RunVynCoreCommand({"run"}, cli::RequestType::CLI));
       },
       {{"run"}}},
      {"get",
       "GET",
       "/api/private/cli/v1/invocations/%s",
       "server error getting invocation. Please try again or contact support",
       true,
       [result](cli::VynClient& c, const std::string& id) {
         return result(c.GetVynInvocation(id));
       },
       {{"reattach", "--id", "%s"}}},
      {"list",
       "GET",
       "/api/private/cli/v1/sessions/" + Escape(projectId) + "/invocations",
       "server error getting invocation. Please try again or contact support",
       true,
       [result, projectId](cli::VynClient& c, const std::string&) {
         return result(c.ListVynInvocations(projectId));
       },
       {{"invocation", "list"}}},
      {"events",
       "GET",
       "/api/private/cli/v1/invocations/%s/events",
       "server error. Please try again or contact support",
       true,
       [](cli::VynClient& c, const std::string& id) {
         // Drains the stream from event 0 and keeps only the error it ended with.
         return FaultMatrix::Drain(c.GetCommandEvents(id, 0)).error;
       },
       {{"reattach", "--id", "%s"}, true}},
      {"count",
       "GET",
       "/api/private/cli/v1/invocations/%s/count_events",
       "server error. Please try again or contact support",
       true,
       [result](cli::VynClient& c, const std::string& id) { return result(c.GetEventCount(id)); },
       {{"reattach", "--id", "%s"}, true}},
      {"artifact",
       "GET",
       "/api/private/cli/v1/invocations/%s/artifact",
       "server error downloading invocation artifacts. Please try again or contact support",
       true,
       [](cli::VynClient& c, const std::string& id) -> std::optional<std::string> {
         // Only the first error collected while draining the download is checked; any later ones
         // are ignored.
         auto errors = FaultMatrix::DrainErrors(c.GetCommandArtifacts(id, true));
         if (errors.empty()) return std::nullopt;
         return errors.front();
       },
       {{"reattach", "--id", "%s"}, true}},
      {"cancel",
       "POST",
       "/api/private/cli/v1/invocations/%s/cancel",
       "server error canceling invocation. Please try again or contact support",
       false,
       [result](cli::VynClient& c, const std::string& id) {
         // A broken success body must not fail cancel, because readsBody is false for it.
         return result(c.CancelInvocation(id));
       },
       {{"cancel", "--id", "%s"}}},
      {"development environment",
       "GET",
       "/api/private/cli/v1/resources/" + Escape(projectId) + "/development_environment",
       "server error. Please try again or contact support",
       true,
       [result, projectId](cli::VynClient& c, const std::string&) {
         return result(c.GetDevelopmentEnvironment(projectId));
       },
       {{"environment", "show"}}},
  };
}

std::vector<GraphQLOperation> GraphQLOperations() {
  auto result = [](const auto& r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return r.error().message();
  };
  // Copied into the [=] lambdas, so each keeps its own list.
  const sl::Names metrics = {"trips"};
  return {
      {"ListMetric",
       [result](sl::Client& c) { return result(c.ListMetrics()); },
       {{"sl", "list", "metrics"}}},
      {"ListDimensions",
       [=](sl::Client& c) { return result(c.ListDimensions(metrics)); },
       {{"sl", "list", "dimensions", "--metrics", "trips"}}},
      {"ListEntities",
       [=](sl::Client& c) { return result(c.ListEntities(metrics)); },
       {{"sl", "list", "entities", "--metrics", "trips"}}},
      {"ListSavedQueries",
       [result](sl::Client& c) { return result(c.ListSavedQueries()); },
       {{"sl", "list", "saved-queries"}}},
      {"BuildQueryRequest",
       [=](sl::Client& c) { return result(c.MakeQuery(metrics, {}, "", {}, 0, {})); },
       {{"sl", "query", "--metrics", "trips"}}},
      {"CompileSqlRequest",
       [=](sl::Client& c) { return result(c.CompileSql(metrics, {}, "", {}, 0, {})); },
       {{"sl", "query", "--metrics", "trips", "--compile"}}},
      {"BuildDimensionValuesQueryRequest",
       [=](sl::Client& c) {
         return result(c.MakeDimensionValuesQuery(metrics, "trip__user_type"));
       },
       {{"sl", "list", "dimension-values", "--dimension", "trip__user_type"}}},
      {"GetQueryResult",
       [=](sl::Client& c) -> std::optional<std::string> {
         // The query is made first with no fault on it, because the fault is injected only on
         // GetQueryResult; an error here gets a prefix other than kSlPrefix, so the StartsWith
         // assertion fails instead of passing by accident.
         auto id = c.MakeQuery(metrics, {}, "", {}, 0, {});
         if (!id) return "the query was not made: " + id.error().message();
         return result(c.PollForQueryResult(*id));
       },
       {{"sl", "query", "--metrics", "trips"}}},
      {"ExecuteExportRequest",
       [result](sl::Client& c) {
         return result(c.ExecuteExport("daily_trips", {}, {}, "", "", ""));
       },
       {{"sl", "export", "--saved-query", "daily_trips"}}},
      {"GetExportResult",
       [result](sl::Client& c) -> std::optional<std::string> {
         // The same pattern as GetQueryResult: the export must start before its status can be
         // faulted.
         auto id = c.ExecuteExport("daily_trips", {}, {}, "", "", "");
         if (!id) return "the export was not started: " + id.error().message();
         return result(c.GetExportJobStatus(*id));
       },
       {{"sl", "export", "--saved-query", "daily_trips"}}},
  };
}

// Each row pairs one injected fault with the check for invocation-service operations and the exact
// semantic-layer message expected after kSlPrefix.
std::vector<Fault> Faults() {
  using emulator::Fault;
  return {
      {"401", Fault::Status(401, R"({"detail":"token expired"})"), Expect::kNotAuthorized,
       R"(returned error 401 Unauthorized: {"detail":"token expired"})"},
      {"403", Fault::Status(403, R"({"detail":"forbidden"})"), Expect::kNotAuthorized,
       R"(returned error 403 Forbidden: {"detail":"forbidden"})"},
      {"500", Fault::Status(500, R"({"detail":"boom"})"), Expect::kServerError,
       R"(returned error 500 Internal Server Error: {"detail":"boom"})"},
      {"502 with HTML", Fault::Status(502, "<html><body>Bad gateway</body></html>", "text/html"),
       Expect::kServerError,
       "returned error 502 Bad Gateway: <html><body>Bad gateway</body></html>"},
      {"404 not JSON", Fault::Status(404, "<html>Not Found</html>", "text/html"), Expect::kFailure,
       "returned error 404 Not Found: <html>Not Found</html>"},
      {"malformed JSON", Fault::Status(200, R"({"id": "x", "events": [)"), Expect::kBadBody,
       "the semantic layer's reply is not valid JSON"},
      {"reset before the reply", Fault::DropConnection(), Expect::kFailure, nullptr},
      {"reset mid-body", Fault::CloseMidReply(), Expect::kFailure, nullptr},
      {"truncated body", Fault::TruncateBody(), Expect::kBadBody,
       "the semantic layer's reply is not valid JSON"},
  };
}

// The invocation id cache of a project that has run before.
class OneInvocation final : public state::Manager {
 public:
  // Drops the id and reports success, so nothing is written to a cache on disk.
  Result<void> CacheInvocationID(const std::string&) override { return {}; }
  // Always the id also written to the invocations file in the Ctrl-C test.
  Result<std::string> GetLatestInvocationID() override { return std::string("inv-matrix"); }
};

// Files under a directory (relative paths) with their sizes.
std::map<std::string, std::uintmax_t> Tree(const fs::path& dir) {
  // Directories map to size 0, so two trees compare unequal when a file appears, disappears or
  // changes size, but not when only same-size contents change.
  std::map<std::string, std::uintmax_t> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? e.file_size() : 0;
  }
  return out;
}

TEST_F(FaultMatrix, EveryOperationUnderEveryFault) {
  // Its two entries must afterwards be absent from project_/target, which shows a failed download
  // extracted nothing.
  const std::string target = emulator::MakeZip(
      {{"target/manifest.json", "{}"}, {"target/run_results.json", "{\"results\":[]}"}});
  // Every operation crossed with every fault; each pass adds its own invocation and builds a new
  // client.
  for (const auto& op : Operations(server_->options().project_id)) {
    for (const auto& f : Faults()) {
      SCOPED_TRACE(fmt::format("{} × {}", op.name, f.name));
      emulator::ScriptedInvocation script;
      // A running state also gives events, count and artifact an invocation in progress.
      script.state = "running";  // cancel has something to stop
      script.events = {R"({"info":{"msg":"one"}})"};
      script.dir_artifacts = {"target.zip"};
      script.artifacts = {{"target.zip", target}};
      const std::string id = server_->AddInvocation(script);
      std::string route = op.route;
      // The id is escaped because the route is a regex.
      if (auto at = route.find("%s"); at != std::string::npos) route.replace(at, 2, Escape(id));
      server_->InjectFault(op.method, route, f.fault, emulator::kUnlimited);

      auto client = NewClient();
      auto error = op.run(*client, id);
      // Cleared straight after the run so the fault cannot reach the next pair's requests.
      server_->ClearFaults();

      // For example, cancel × truncated body must succeed; streaming *error is evaluated only when
      // the expectation fails, and that happens only when an error is present.
      if (f.expect == Expect::kBadBody && !op.readsBody) {
        EXPECT_FALSE(error.has_value()) << *error;
      } else if (!error.has_value()) {
        ADD_FAILURE() << "the fault went unnoticed";
      } else if (f.expect == Expect::kNotAuthorized) {
        EXPECT_EQ(*error, kNotAuthorized);
      } else if (f.expect == Expect::kServerError) {
        EXPECT_EQ(*error, op.serverError);
      } else if (std::string(op.name) == "development environment" &&
                 std::string(f.name) == "404 not JSON") {
        EXPECT_EQ(*error, "vyn Cloud development environment misconfigured or not found");
      } else {
        EXPECT_THAT(*error, Not(::testing::IsEmpty()));
        EXPECT_NE(*error, op.serverError);
      }
      // At least one matching request proves the operation reached the faulted route rather than
      // failing before sending.
      EXPECT_GE(server_->Requests(op.method, route).size(), 1u) << "the fault was never met";

      // Whatever happened: no temporary file, nothing beside the project, no partial artifact.
      EXPECT_TRUE(fs::is_empty(tmp_)) << "temporary file left behind";
      // Directly under root_, only project_ and tmp_ may exist.
      for (const auto& entry : fs::directory_iterator(root_)) {
        EXPECT_TRUE(entry.path() == project_ || entry.path() == tmp_)
            << "written outside the project: " << entry.path();
      }
      EXPECT_FALSE(fs::exists(project_ / "target" / "manifest.json"))
          << "artifact extracted although its download failed";
      EXPECT_FALSE(fs::exists(project_ / "target" / "run_results.json"));
    }
  }
}

// A service that cannot be reached fails every operation with the transport's message, which
// names the address.
TEST_F(FaultMatrix, ConnectionRefusedForEveryOperation) {
  config::CLI unreachable = config_;
  // Port 1 on the loopback address, where the connection is expected to be refused.
  unreachable.CloudCLIURL = "https://127.0.0.1:1";
  for (const auto& op : Operations(server_->options().project_id)) {
    SCOPED_TRACE(op.name);
    auto client = NewClient(unreachable);
    // No invocation is added for this id; the request never reaches a server.
    auto error = op.run(*client, "00000000-0000-4000-8000-000000000000");
    ASSERT_TRUE(error.has_value());
    EXPECT_THAT(*error, HasSubstr("127.0.0.1:1"));
    EXPECT_TRUE(fs::is_empty(tmp_));
  }
}

TEST_F(FaultMatrix, EveryGraphQLOperationUnderEveryFault) {
  // Reset to nullopt at the end, but a failing ASSERT below leaves the test before that line runs.
  server_->SetSemanticManifestAvailable(true);
  config::CLI config = config_;
  config.SemanticLayerURL = server_->url();
  OneInvocation cache;
  for (const auto& op : GraphQLOperations()) {
    for (const auto& f : Faults()) {
      SCOPED_TRACE(fmt::format("{} × {}", op.name, f.name));
      // Cleared each pass so the count of met requests covers only this pass.
      server_->ClearRequestLog();
      server_->InjectGraphQLFault(op.name, f.fault, emulator::kUnlimited);
      auto client = sl::NewSemanticLayerClient(config, cache, "cloud-cli");
      ASSERT_TRUE(client) << client.error().message();
      auto error = op.run(**client);
      server_->ClearFaults();

      ASSERT_TRUE(error.has_value()) << "the fault went unnoticed";
      // A fatal assertion, so substr below only runs on a string at least as long as the prefix.
      ASSERT_THAT(*error, ::testing::StartsWith(kSlPrefix));
      if (f.slError != nullptr) {
        EXPECT_EQ(error->substr(std::strlen(kSlPrefix)), f.slError);
      } else {
        EXPECT_GT(error->size(), std::strlen(kSlPrefix));
      }
      size_t met = 0;
      for (const auto& r : server_->Requests("POST", kGraphQLPath)) {
        // Counts only requests whose operationName equals this operation; a body without that
        // field yields "" and does not count.
        met += nlohmann::json::parse(r.body).value("operationName", "") == op.name;
      }
      EXPECT_GE(met, 1u) << "the fault was never met";
      EXPECT_TRUE(fs::is_empty(tmp_)) << "temporary file left behind";
    }
  }
  server_->SetSemanticManifestAvailable(std::nullopt);
}

// The last fault: the reply is slow and the user presses Ctrl-C meanwhile. Each operation's
// command runs as a process; the emulator holds the operation's reply, interrupts the process
// and answers only once it has gone.
TEST_F(FaultMatrix, CtrlCWhileTheReplyIsSlow) {
  server_->SetSemanticManifestAvailable(true);
  const fs::path home = root_ / "home";
  // The config goes under a home directory of its own, which the process gets as HOME.
  server_->WriteCloudYml(home);
  {
    // The cached-id file the process reads: home/.vyn/cloud-cli/<host>/<project id>/invocations,
    // holding one id.
    const fs::path cache =
        home / ".vyn" / "cloud-cli" / server_->host() / server_->options().project_id;
    fs::create_directories(cache);
    std::ofstream(cache / "invocations") << "inv-matrix\n";
  }
  const std::string target = emulator::MakeZip(
      {{"target/manifest.json", "{}"}, {"target/run_results.json", "{\"results\":[]}"}});

  // Held replies outlive a loop pass when the emulator's thread is still returning.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    int pid = 0;
    bool ended = false;
    std::atomic<int> interrupts{0};
  };
  // Waits for the pid, sends SIGINT only on the first call, so retries are not signalled again,
  // then blocks until the process has ended; both waits give up after 30 seconds, so a hang fails
  // the row instead of blocking the suite.
  auto interruptAndHold = [](const std::shared_ptr<Hold>& hold) {
    std::unique_lock lock(hold->mu);
    hold->cv.wait_for(lock, std::chrono::seconds(30), [&] { return hold->pid > 0; });
    if (hold->pid > 0 && hold->interrupts++ == 0) kill(hold->pid, SIGINT);
    hold->cv.wait_for(lock, std::chrono::seconds(30), [&] { return hold->ended; });
  };

  struct Row {
    std::string name;
    Command command;
    const char* method;
    std::string route;
    const char* graphql;  // operation name on the GraphQL endpoint, or nullptr
  };
  // Both tables merged into one list of commands, each with the route to hold.
  std::vector<Row> rows;
  for (const auto& op : Operations(server_->options().project_id)) {
    rows.push_back({op.name, op.command, op.method, op.route, nullptr});
  }
  for (const auto& op : GraphQLOperations()) {
    // Every GraphQL row holds the same method and path; the graphql name narrows the hold to one
    // operation.
    rows.push_back({op.name, op.command, "POST", kGraphQLPath, op.name});
  }

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    emulator::ScriptedInvocation script;
    script.events = {R"({"info":{"msg":"one","level":"info","ts":"2026-01-02T03:04:05Z"}})"};
    script.dir_artifacts = {"target.zip"};
    script.artifacts = {{"target.zip", target}};
    const std::string id = server_->AddInvocation(script);
    std::string route = row.route;
    if (auto at = route.find("%s"); at != std::string::npos) route.replace(at, 2, Escape(id));
    std::vector<std::string> args = row.command.args;
    for (auto& a : args) {
      if (a == "%s") a = id;
    }

    auto hold = std::make_shared<Hold>();
    const std::string graphql = row.graphql != nullptr ? row.graphql : "";
    // The handler runs for each request matching the method and route; after the hold it returns
    // nullopt, and the emulator replies only then.
    int override = server_->SetOverride(
        row.method, route,
        [hold, graphql,
         interruptAndHold](const emulator::RecordedRequest& r) -> std::optional<emulator::Reply> {
          // On the shared endpoint, other operations, such as a query made before an export or
          // result call, pass through unheld.
          if (graphql.empty() ||
              nlohmann::json::parse(r.body, nullptr, false).value("operationName", "") == graphql) {
            interruptAndHold(hold);
          }
          return std::nullopt;
        },
        emulator::kUnlimited);

    // Snapshot taken before the run, so any file the command adds, removes or resizes shows up.
    const auto before = Tree(project_);
    RunOptions o;
    o.cwd = project_.string();
    // TMPDIR sends the process's temporary files into tmp_, so the emptiness check covers them.
    o.env = {{"HOME", home.string()}, {"TMPDIR", tmp_.string()}, {"NO_COLOR", "1"}};
    // Unset so the process takes project and host from the written config alone.
    o.unsetEnv = {"VYN_CLOUD_PROJECT_ID", "VYN_CLOUD_ACCOUNT_HOST", "VYN_CLOUD_DEFER_ENV_ID",
                  "HTTPS_PROXY", "https_proxy"};
    // Publishes the pid and wakes the handler waiting for it.
    o.started = [hold](int pid) {
      std::lock_guard lock(hold->mu);
      hold->pid = pid;
      hold->cv.notify_all();
    };
    // Blocks until the process exits.
    ProcResult r = RunVyn(args, o);
    {
      // Set under the lock and then notified, so the held handler's wait wakes and the emulator
      // can answer.
      std::lock_guard lock(hold->mu);
      hold->ended = true;
    }
    hold->cv.notify_all();
    server_->RemoveOverride(override);

    // Exactly one interrupt: zero means the held request never arrived.
    EXPECT_EQ(hold->interrupts.load(), 1) << "the slow reply was never asked for\n" << r.err;
    if (row.command.detaches) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_THAT(r.out, HasSubstr(kDetached));
    } else {
      EXPECT_EQ(r.status, 128 + SIGINT) << r.out << r.err;
    }
    // A sanitizer report on stderr fails the row even when the exit status matches.
    EXPECT_THAT(r.err, Not(HasSubstr("Sanitizer")));
    EXPECT_TRUE(fs::is_empty(tmp_)) << "temporary file left behind";
    // Equal trees mean no partial artifact or stray file was left in the project.
    EXPECT_EQ(Tree(project_), before) << "the project changed: a partial artifact or a stray file";
    for (const auto& entry : fs::directory_iterator(root_)) {
      EXPECT_TRUE(entry.path() == project_ || entry.path() == tmp_ || entry.path() == home)
          << "written outside the project: " << entry.path();
    }
  }
  // Restores the manifest setting, as the GraphQL matrix does.
  server_->SetSemanticManifestAvailable(std::nullopt);
}

}  // namespace
}  // namespace vyn::testing
