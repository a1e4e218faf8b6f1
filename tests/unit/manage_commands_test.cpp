// cancel, reattach, invocation list, debug and environment show/test run in-process on a
// recording client: which calls each makes, and its exact output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "in_process.h"

namespace vyn::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Builds one JSON event whose data.msg and info.msg both carry msg at level info; tests pair it
// with raw strings that do not parse as events.
std::string coreEvent(const std::string& msg) {
  return R"({"data":{"msg":")" + msg + R"("},"info":{"level":"info","msg":")" + msg +
         R"(","name":"Note","ts":"2024-05-01T10:00:00Z"}})";
}

// Names of all recorded client calls in order, so whole call sequences can be compared.
std::vector<std::string> ops(const FakeService& service) {
  std::vector<std::string> out;
  for (const auto& c : service.Calls()) out.push_back(c.op);
  return out;
}

TEST(Cancel, IdFromTheOptionOrTheCache) {
  TestBuilder byId;
  // The stray positional after the id does not fail the command.
  auto r = RunCommand(byId, {"cancel", "--id", "inv-9", "extra"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(byId.service->Calls(),
              ElementsAre(ClientCall{"CancelInvocation", {"inv-9"}, std::nullopt}));

  TestBuilder cached;
  // With no --id, the id is taken from the cached latest invocation.
  cached.state->latest = std::string("inv-7");
  EXPECT_EQ(RunCommand(cached, {"cancel"}).status, 0);
  EXPECT_THAT(cached.service->Calls(),
              ElementsAre(ClientCall{"CancelInvocation", {"inv-7"}, std::nullopt}));

  TestBuilder refused;
  // The service's error text goes to stderr as it is, plus a newline, with status 1.
  refused.service->cancel = Err("invocation inv-9 is not running");
  auto f = RunCommand(refused, {"cancel", "--id", "inv-9"});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, "invocation inv-9 is not running\n");
}

TEST(Reattach, FollowsFromTheLastFiftyEventsAndFetchesArtifactsOnlyWhenFinished) {
  struct Case {
    std::string name;
    std::vector<std::string> line;
    std::string state;
    std::int64_t count;
    std::vector<std::string> calls;
    std::string offset;  // of GetCommandEvents
  };
  // GetCommandEvents starts fifty events before the end, floored at zero: a count of 120 starts at
  // offset 70, while counts of 50 and 30 start at 0. A failed invocation stops after
  // GetVynInvocation, and only a finished one fetches artifacts.
  const std::vector<Case> table = {
      {"120 events so far",
       {"reattach", "--id", "inv-1"},
       "success",
       120,
       {"GetVynInvocation", "RegisterSignalHandler", "GetEventCount", "GetCommandEvents",
        "GetCommandArtifacts"},
       "70"},
      {"exactly fifty", {"reattach", "--id", "inv-1"}, "canceled", 50, {}, "0"},
      {"still running",
       {"reattach", "--id", "inv-1"},
       "running",
       30,
       {"GetVynInvocation", "RegisterSignalHandler", "GetEventCount", "GetCommandEvents"},
       "0"},
      {"failed", {"reattach", "--id", "inv-1"}, "failed", 30, {"GetVynInvocation"}, ""},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    TestBuilder b;
    cli::GetInvocationResponse inv;
    inv.State = c.state;
    b.service->invocation = inv;
    b.service->eventCount = cli::GetInvocationEventCountResponse{c.count};
    b.service->events = {{coreEvent("hello"), std::nullopt}};
    auto r = RunCommand(b, c.line);
    EXPECT_EQ(r.status, 0) << r.err;
    // An empty calls list means the call order is not checked for that row.
    if (!c.calls.empty()) {
      EXPECT_EQ(ops(*b.service), c.calls);
    }
    // args[1] of GetCommandEvents is the starting offset, as text.
    if (!c.offset.empty()) {
      ASSERT_THAT(b.service->Calls("GetCommandEvents"), SizeIs(1));
      EXPECT_EQ(b.service->Calls("GetCommandEvents")[0].args[1], c.offset);
    }
    // Only success and canceled print the finished line; running and failed do not.
    EXPECT_EQ(r.out.find("Invocation has finished") != std::string::npos,
              c.state == "success" || c.state == "canceled");
  }
}

TEST(Reattach, Messages) {
  TestBuilder failedDownloads;
  cli::GetInvocationResponse inv;
  inv.State = "success";
  failedDownloads.service->invocation = inv;
  // Each artifact error is printed as an Error line, followed by one summary line, while the
  // status stays 0.
  failedDownloads.service->artifactErrors = {Error("target.zip: 404"), Error("logs: 500")};
  failedDownloads.state->latest = std::string("inv-3");
  auto r = RunCommand(failedDownloads, {"reattach"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Found invocation inv-3\nGetting status of invocation\nStreaming invocation logs\n"
            "Invocation has finished\nError: target.zip: 404\nError: logs: 500\n"
            "Some errors occurred when downloading artifacts. Please see the logs.\n");
  // args[1] of GetCommandArtifacts is the download flag, which is true when no option is given.
  EXPECT_EQ(failedDownloads.service->Calls("GetCommandArtifacts")[0].args[1], "true");
  TestBuilder off;
  off.service->invocation = inv;
  // Turning downloads off still calls GetCommandArtifacts, now passing false.
  EXPECT_EQ(RunCommand(off, {"reattach", "--id", "x", "--download-artifacts=false"}).status, 0);
  EXPECT_EQ(off.service->Calls("GetCommandArtifacts")[0].args[1], "false");

  TestBuilder badEvent;
  badEvent.service->invocation = inv;
  badEvent.service->events = {{"not an event", std::nullopt}};
  auto bad = RunCommand(badEvent, {"reattach", "--id", "inv-1"});
  EXPECT_EQ(bad.status, 1);
  // The prefix of a bad-event error is followed by something other than a colon, unlike the
  // configuration errors below.
  EXPECT_THAT(bad.err, ::testing::StartsWith("Encountered an error "));
  EXPECT_THAT(bad.err, Not(::testing::StartsWith("Encountered an error:")));

  TestBuilder streamError;
  streamError.service->invocation = inv;
  // A stream error prints only its own message and exits 1.
  streamError.service->events = {{"", Error("server error getting events")}};
  auto s = RunCommand(streamError, {"reattach", "--id", "inv-1"});
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.err, "server error getting events\n");
}

TEST(InvocationList, RowsPerInvocation) {
  TestBuilder b;
  cli::ListInvocationResponse listed;
  cli::GetInvocationResponse one;
  one.Id = "inv-1";
  one.State = "running";
  one.Type = "cli";
  one.Args = {"run", "-s", "a"};
  // A default-constructed invocation still gets a block: empty fields, [] for Args and [N/A] for
  // the start time.
  listed.Invocations = {one, {}};
  b.service->invocations = listed;
  auto r = RunCommand(b, {"invocation", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Each label is padded to 31 columns after a two-space indent; "Personal access token name" is
  // 26 characters plus 5 spaces.
  EXPECT_EQ(r.out,
            "Active Invocations:\n"
            "  ID                             inv-1\n"
            "  Status                         running\n"
            "  Type                           cli\n"
            "  Args                           [run -s a]\n"
            "  Started At                     [N/A]\n"
            "\n"
            "  ID                             \n"
            "  Status                         \n"
            "  Type                           \n"
            "  Args                           []\n"
            "  Started At                     [N/A]\n"
            "\n");

  TestBuilder failing;
  // A failed list prints only the error and exits 1.
  failing.service->invocations = Err("project 1 not found");
  auto f = RunCommand(failing, {"invocation", "list"});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, "project 1 not found\n");
}

TEST(EnvironmentShow, MissingValuesShowNotAvailable) {
  TestBuilder b;
  cli::DevelopmentEnvironment env;
  env.ProjectID = 1;
  env.ProjectName = "bikeshare";
  env.Credentials.Type = "postgres";
  cli::Postgres pg;
  pg.Port = 5432;
  // The tunnel username is set but prints as [N/A], because the tunnel is disabled.
  pg.TunnelConfig.Username = "ignored while the tunnel is off";
  env.Credentials.Postgres = pg;
  b.service->developmentEnvironment = env;
  auto r = RunCommand(b, {"env", "show"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Local Configuration:\n"
            "  Active account ID              [N/A]\n"
            "  Active project ID              1\n"
            "  Active host name               127.0.0.1:1\n"
            "  vyn_cloud.yml file path        [N/A]\n"
            "  vyn_project.yml file path      [N/A]\n"
            "  vyn Cloud CLI version          0.0.0-test\n"
            "  OS info                        linux amd64\n"
            "\n"
            "Cloud Configuration:\n"
            "  Account ID                     [N/A]\n"
            "  Project ID                     1\n"
            "  Project name                   bikeshare\n"
            "  Environment ID                 [N/A]\n"
            "  Environment name               [N/A]\n"
            "  Defer environment ID           [N/A]\n"
            "  Personal access token name     test\n"
            "  vyn version                    [N/A]\n"
            "  Target name                    [N/A]\n"
            "  Connection type                postgres\n"
            "\n"
            "Postgres Connection Details:\n"
            "  ID                             [N/A]\n"
            "  Hostname                       [N/A]\n"
            "  Database                       [N/A]\n"
            "  Port                           5432\n"
            "  Username                       [N/A]\n"
            "  Schema                         [N/A]\n"
            "  SSH tunnel enabled             false\n"
            "  SSH tunnel username            [N/A]\n"
            "  SSH tunnel port                [N/A]\n"
            "  SSH tunnel hostname            [N/A]\n"
            "  SSH tunnel public key          [N/A]\n"
            "\n");
  // debug prints exactly the same report as env show.
  EXPECT_EQ(RunCommand(b, {"debug"}).out, r.out);

  // An enabled tunnel shows its settings as they are, empty or 0 included.
  pg.TunnelEnabled = true;
  pg.TunnelConfig = {};
  env.Credentials.Postgres = pg;
  b.service->developmentEnvironment = env;
  EXPECT_THAT(RunCommand(b, {"env", "show"}).out, HasSubstr("  SSH tunnel username            \n"
                                                            "  SSH tunnel port                0\n"
                                                            "  SSH tunnel hostname            \n"
                                                            "  SSH tunnel public key          \n"));

  // A type whose record is missing, or a type with another spelling, shows no section.
  for (const std::string type : {"snowflake", "Postgres"}) {
    // env still carries the Postgres record set above, so for "Postgres" it is the spelling alone
    // that hides the section.
    env.Credentials.Type = type;
    b.service->developmentEnvironment = env;
    EXPECT_THAT(RunCommand(b, {"env", "show"}).out, Not(HasSubstr("Connection Details")));
  }
}

TEST(EnvironmentTest, ResultLine) {
  // status defaults to 0, so only the row with no events sets it.
  struct Case {
    std::string name;
    std::string type;
    Result<std::string> created;
    std::vector<cli::Event> events;
    std::string tail;
    int status = 0;
  };
  // The result line pads "<Type> Connection Test:" to a fixed column. OK needs "All checks
  // passed!" anywhere in the last event, even a raw one; otherwise the last event's message, a
  // stream error or a creation error follows [ERROR] and a blank line. trino gets no result line,
  // and no events at all means status 1.
  const std::vector<Case> table = {
      {"passed anywhere in the last event",
       "snowflake",
       std::string("inv-1"),
       {{coreEvent("x"), std::nullopt}, {"... All checks passed! ...", std::nullopt}},
       "Snowflake Connection Test:       [OK]\n"},
      {"failure message of the last event",
       "databricks_spark",
       std::string("inv-1"),
       {{coreEvent("All checks passed!"), std::nullopt},
        {coreEvent("1 check failed"), std::nullopt}},
       "Databricks Spark Connection Test: [ERROR]\n\n1 check failed\n"},
      {"stream error",
       "athena",
       std::string("inv-1"),
       {{"", Error("server error getting events")}},
       "Athena Connection Test:          [ERROR]\n\nserver error getting events\n"},
      {"creation failure",
       "teradata",
       Err("request not authorized."),
       {},
       "Teradata Connection Test:        [ERROR]\n\nrequest not authorized.\n"},
      {"no line for trino",
       "trino",
       std::string("inv-1"),
       {{coreEvent("All checks passed!"), std::nullopt}},
       "Connection type                trino\n\n"},
      {"no events at all", "postgres", std::string("inv-1"), {}, "", 1},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    TestBuilder b;
    cli::DevelopmentEnvironment env;
    env.Credentials.Type = c.type;
    b.service->developmentEnvironment = env;
    b.service->created = c.created;
    b.service->events = c.events;
    auto r = RunCommand(b, {"environment", "test"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.out, EndsWith(c.tail));
    // A failed check prints no result line and explains itself on stderr instead.
    if (c.status != 0) {
      EXPECT_THAT(r.out, Not(HasSubstr("Connection Test:")));
      EXPECT_NE(r.err, "");
    }
    // Even when creation fails, the single RunVynCoreCommand call is recorded, with exactly debug
    // --no-use-colors.
    ASSERT_THAT(b.service->Calls("RunVynCoreCommand"), SizeIs(1));
    EXPECT_THAT(b.service->Calls("RunVynCoreCommand")[0].args,
                ElementsAre("debug", "--no-use-colors"));
    // The check's invocation is not cached.
    EXPECT_THAT(b.state->cached, IsEmpty());
  }
}

// environment test prints the local section before loading the cloud environment, so a cloud
// failure leaves only that section, status 1 and a prefixed error.
TEST(EnvironmentShow, CloudFailureAfterTheLocalSection) {
  TestBuilder b;
  b.service->developmentEnvironment =
      Err("vyn Cloud development environment misconfigured or not found");
  auto r = RunCommand(b, {"environment", "test"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Local Configuration:"));
  EXPECT_THAT(r.out, Not(HasSubstr("Cloud Configuration:")));
  EXPECT_EQ(r.err,
            "Encountered an error loading cloud configuration: vyn Cloud development environment "
            "misconfigured or not found\n");

  TestBuilder noConfig;
  // A local configuration failure stops debug with its own prefix; an extra argument to debug also
  // fails.
  noConfig.configuration = Err("vyn_project.yml file not found");
  auto c = RunCommand(noConfig, {"debug"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err,
            "Encountered an error loading local configuration: vyn_project.yml file not found\n");
  EXPECT_EQ(RunCommand(noConfig, {"debug", "extra"}).status, 1);
}

}  // namespace
}  // namespace vyn::testing
