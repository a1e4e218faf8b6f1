// Every invocation-service operation against every fault the emulator can inject, as one table:
// the error each combination yields, and what must hold whatever happens — no crash, no
// temporary file left, nothing written outside the project, no partial artifact under its name.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "client_fixture.h"

namespace vyn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kNotAuthorized =
    "request not authorized. This is often due to a corporate proxy or firewall blocking traffic "
    "to vyn Cloud. Less commonly, your vyn API key may be malformed or does not have the required "
    "permissions to perform the request.";

struct Operation {
  const char* name;
  const char* method;
  std::string route;        // regular expression for the operation's path; %s: invocation id
  const char* serverError;  // the operation's message for 500 and above
  bool readsBody;           // false: a success reply's body is not used (cancel)
  // Runs the operation; the error message, or nullopt on success.
  std::function<std::optional<std::string>(cli::VynClient&, const std::string& id)> run;
};

enum class Expect {
  kNotAuthorized,  // the fixed not-authorized message
  kServerError,    // the operation's server-error message
  kFailure,        // some error: a decoder's, a transport's or an archive's own text
  kBadBody,        // a success status with a broken body: a failure where the body is read
};

struct Fault {
  const char* name;
  emulator::Fault fault;
  Expect expect;
};

class FaultMatrix : public ClientTest {
 public:
  // Made public for the operation table's lambdas.
  using ClientTest::Drain;
  using ClientTest::DrainErrors;
};

std::string Escape(const std::string& s) {
  return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

std::vector<Operation> Operations(const std::string& projectId) {
  auto result = [](const auto& r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return r.error().message();
  };
  return {
      {"create", "POST", "/api/private/cli/v1/invocations",
       "server error creating invocation. Please try again or contact support", true,
       [result](cli::VynClient& c, const std::string&) {
         return result(c.RunVynCoreCommand({"run"}, cli::RequestType::CLI));
       }},
      {"get", "GET", "/api/private/cli/v1/invocations/%s",
       "server error getting invocation. Please try again or contact support", true,
       [result](cli::VynClient& c, const std::string& id) {
         return result(c.GetVynInvocation(id));
       }},
      {"list", "GET", "/api/private/cli/v1/sessions/" + Escape(projectId) + "/invocations",
       "server error getting invocation. Please try again or contact support", true,
       [result, projectId](cli::VynClient& c, const std::string&) {
         return result(c.ListVynInvocations(projectId));
       }},
      {"events", "GET", "/api/private/cli/v1/invocations/%s/events",
       "server error. Please try again or contact support", true,
       [](cli::VynClient& c, const std::string& id) {
         return FaultMatrix::Drain(c.GetCommandEvents(id, 0)).error;
       }},
      {"count", "GET", "/api/private/cli/v1/invocations/%s/count_events",
       "server error. Please try again or contact support", true,
       [result](cli::VynClient& c, const std::string& id) { return result(c.GetEventCount(id)); }},
      {"artifact", "GET", "/api/private/cli/v1/invocations/%s/artifact",
       "server error downloading invocation artifacts. Please try again or contact support", true,
       [](cli::VynClient& c, const std::string& id) -> std::optional<std::string> {
         auto errors = FaultMatrix::DrainErrors(c.GetCommandArtifacts(id, true));
         if (errors.empty()) return std::nullopt;
         return errors.front();
       }},
      {"cancel", "POST", "/api/private/cli/v1/invocations/%s/cancel",
       "server error canceling invocation. Please try again or contact support", false,
       [result](cli::VynClient& c, const std::string& id) {
         return result(c.CancelInvocation(id));
       }},
      {"development environment", "GET",
       "/api/private/cli/v1/resources/" + Escape(projectId) + "/development_environment",
       "server error. Please try again or contact support", true,
       [result, projectId](cli::VynClient& c, const std::string&) {
         return result(c.GetDevelopmentEnvironment(projectId));
       }},
  };
}

std::vector<Fault> Faults() {
  using emulator::Fault;
  return {
      {"401", Fault::Status(401, R"({"detail":"token expired"})"), Expect::kNotAuthorized},
      {"403", Fault::Status(403, R"({"detail":"forbidden"})"), Expect::kNotAuthorized},
      {"500", Fault::Status(500, R"({"detail":"boom"})"), Expect::kServerError},
      {"502 with HTML", Fault::Status(502, "<html><body>Bad gateway</body></html>", "text/html"),
       Expect::kServerError},
      {"404 not JSON", Fault::Status(404, "<html>Not Found</html>", "text/html"), Expect::kFailure},
      {"malformed JSON", Fault::Status(200, R"({"id": "x", "events": [)"), Expect::kBadBody},
      {"reset before the reply", Fault::DropConnection(), Expect::kFailure},
      {"reset mid-body", Fault::CloseMidReply(), Expect::kFailure},
      {"truncated body", Fault::TruncateBody(), Expect::kBadBody},
  };
}

TEST_F(FaultMatrix, EveryOperationUnderEveryFault) {
  const std::string target = emulator::MakeZip(
      {{"target/manifest.json", "{}"}, {"target/run_results.json", "{\"results\":[]}"}});
  for (const auto& op : Operations(server_->options().project_id)) {
    for (const auto& f : Faults()) {
      SCOPED_TRACE(fmt::format("{} × {}", op.name, f.name));
      emulator::ScriptedInvocation script;
      script.state = "running";  // cancel has something to stop
      script.events = {R"({"info":{"msg":"one"}})"};
      script.dir_artifacts = {"target.zip"};
      script.artifacts = {{"target.zip", target}};
      const std::string id = server_->AddInvocation(script);
      std::string route = op.route;
      if (auto at = route.find("%s"); at != std::string::npos) route.replace(at, 2, Escape(id));
      server_->InjectFault(op.method, route, f.fault, emulator::kUnlimited);

      auto client = NewClient();
      auto error = op.run(*client, id);
      server_->ClearFaults();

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
      EXPECT_GE(server_->Requests(op.method, route).size(), 1u) << "the fault was never met";

      // Whatever happened: no temporary file, nothing beside the project, no partial artifact.
      EXPECT_TRUE(fs::is_empty(tmp_)) << "temporary file left behind";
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
  unreachable.CloudCLIURL = "https://127.0.0.1:1";
  for (const auto& op : Operations(server_->options().project_id)) {
    SCOPED_TRACE(op.name);
    auto client = NewClient(unreachable);
    auto error = op.run(*client, "00000000-0000-4000-8000-000000000000");
    ASSERT_TRUE(error.has_value());
    EXPECT_THAT(*error, HasSubstr("127.0.0.1:1"));
    EXPECT_TRUE(fs::is_empty(tmp_));
  }
}

}  // namespace
}  // namespace vyn::testing
