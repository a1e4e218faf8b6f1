// Commands that manage existing invocations and show the environment, on the built binary
// against the in-process emulator: cancel, reattach, invocation list, debug, environment show
// and environment test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "emulator/emulator.h"
#include "emulator_suite.h"
#include "process.h"

namespace vyn::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Drives the built binary through the Manage fixture against the in-process emulator. Each test
// seeds invocations, overrides or faults, runs one command with TZ=UTC, then checks the exact
// stdout and stderr and the requests the emulator recorded. The only local state is the invocation
// cache under home_, one id per line; the tests show that commands given no --id use its last
// line. Helpers build core log events as JSON lines and cut a titled section out of the printed
// report. TearDown fails any test that set an override the binary never used.
const std::string kInvocations = "/api/private/cli/v1/invocations";

// Builds one JSON event line with msg in both data.msg and info.msg. msg goes in unescaped, so
// callers pass text that is already valid inside a JSON string. The fixed timestamp prints as
// 10:00:00 under TZ=UTC.
std::string coreEvent(const std::string& msg, const std::string& level = "info") {
  return R"({"data":{"msg":")" + msg + R"("},"info":{"category":"","code":"Z001","extra":{},)" +
         R"("invocation_id":"","level":")" + level + R"(","msg":")" + msg +
         R"(","name":"Note","ts":"2026-03-01T10:00:00Z"}})";
}

// Event i carries the message "event i", so the output shows which offsets were replayed.
std::vector<std::string> numberedEvents(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(coreEvent("event " + std::to_string(i)));
  return out;
}

// The text between a section header and the empty line that ends it.
std::string section(const std::string& out, const std::string& header) {
  // Returns the text from the header through the newline just before the blank line, so it ends
  // with exactly one \n. With out "A:\n  x\n\nB" and header "A:", the blank line starts at index 6
  // and the result is "A:\n  x\n". A missing header gives "", and a missing blank line gives the
  // rest of the output.
  auto start = out.find(header + "\n");
  if (start == std::string::npos) return "";
  auto end = out.find("\n\n", start);
  return out.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

class Manage : public EmulatorSuite {
 protected:
  // Every test starts with a postgres connection, the tunnel off, a fresh copy of the example
  // project and a cloud config in home_.
  void SetUp() override {
    MakeRoot("manage");
    server_->SetConnectionType("postgres");
    server_->SetTunnelEnabled(false);
    project_ = CopyExample();
    server_->WriteCloudYml(home_);
  }

  void TearDown() override {
    // Each override a test sets must have been used up by the binary.
    EXPECT_THAT(server_->UnusedOverrides(), IsEmpty());
    EmulatorSuite::TearDown();
  }

  ProcResult vyn(const std::vector<std::string>& args) {
    RunOptions o = ChildOptions(project_);
    // UTC makes event times and start timestamps print the same on every machine.
    o.env["TZ"] = "UTC";
    return RunVyn(args, o);
  }

  // The cache is keyed by emulator host and project id.
  fs::path cacheFile() const {
    return home_ / ".vyn" / "cloud-cli" / server_->host() / server_->options().project_id /
           "invocations";
  }
  // Appends, so the id cached last becomes the latest invocation.
  void cache(const std::string& id) {
    fs::create_directories(cacheFile().parent_path());
    std::ofstream(cacheFile(), std::ios::app) << id << "\n";
  }

  static std::vector<emulator::RecordedRequest> requests(const std::string& method,
                                                         const std::string& id,
                                                         const std::string& what) {
    // An empty `what` gives the invocation's own path.
    return server_->Requests(method, kInvocations + "/" + id + (what.empty() ? "" : "/" + what));
  }

  fs::path project_;
};

TEST_F(Manage, CancelUsesTheIdOrTheLatestCachedInvocation) {
  // With no cache file and no --id there is nothing to cancel, and the error names the project id.
  auto fresh = vyn({"cancel"});
  EXPECT_EQ(fresh.status, 1);
  EXPECT_EQ(fresh.err,
            "Encountered an error: cannot cancel the most recent invocation - there aren't any "
            "previous invocations for project-id: `" +
                server_->options().project_id + "`\n");

  // --id needs no cache at all.
  const std::string given = server_->AddInvocation({.state = "running"});
  auto byId = vyn({"cancel", "--id", given});
  EXPECT_EQ(byId.status, 0) << byId.err;
  EXPECT_EQ(byId.out, "Invocation canceled\n");
  // Cancelling by id neither reads nor creates the cache.
  EXPECT_FALSE(fs::exists(cacheFile()));
  EXPECT_EQ(requests("POST", given, "cancel").size(), 1u);

  const std::string older = server_->AddInvocation({.state = "running"});
  const std::string latest = server_->AddInvocation({.state = "running"});
  cache(older);
  cache(latest);
  // With two ids cached, cancel without --id picks the one appended last.
  auto byCache = vyn({"cancel"});
  EXPECT_EQ(byCache.status, 0) << byCache.err;
  EXPECT_EQ(requests("POST", latest, "cancel").size(), 1u);
  EXPECT_THAT(requests("POST", older, "cancel"), IsEmpty());

  auto unknown = vyn({"cancel", "--id", "no-such-invocation"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "invocation no-such-invocation not found\n");
}

// Replay starts at offset max(0, events - 50). Thirty events start at 0. With 130 events it starts
// at 80, so event 79 must be absent while event 129 is shown.
TEST_F(Manage, ReattachReplaysAtMostTheLastFiftyEvents) {
  struct Case {
    int events;
    std::string firstOffset;
    std::string firstShown;
  };
  for (const Case& c : {Case{30, "0", "event 0"}, Case{130, "80", "event 80"}}) {
    SCOPED_TRACE(c.events);
    server_->ClearRequestLog();
    const std::string id = server_->AddInvocation({.events = numberedEvents(c.events)});
    auto r = vyn({"reattach", "--id", id, "--download-artifacts=false"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto pages = requests("GET", id, "events");
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(pages[0].Param("offset"), c.firstOffset);
    // "10:00:00 " is the event time printed under TZ=UTC.
    EXPECT_THAT(r.out, HasSubstr("10:00:00 " + c.firstShown + "\n"));
    EXPECT_THAT(r.out, HasSubstr("event " + std::to_string(c.events - 1) + "\n"));
    if (c.events > 50) {
      EXPECT_THAT(r.out, Not(HasSubstr("event 79\n")));
    }
  }
}

TEST_F(Manage, ReattachDependsOnTheStateItFindsFirst) {
  // The sub-path the artifact requests use.
  const std::string artifactsPath = "artifact";

  // A failed invocation is not followed at all.
  const std::string failed =
      server_->AddInvocation({.state = "failed", .exit_code = 1, .events = numberedEvents(3)});
  // reattach without --id finds the cached failed invocation, exits 0 with a message, and fetches
  // no events.
  cache(failed);
  auto f = vyn({"reattach"});
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out,
            "Found invocation " + failed +
                "\nGetting status of invocation\nUnable to reattach to the previous invocation due "
                "to it failing to complete. Please try running a new invocation\n");
  EXPECT_THAT(requests("GET", failed, "events"), IsEmpty());

  // Still running when reattach looked: stream to the end, no finish message, no artifacts.
  const std::string running =
      server_->AddInvocation({.events = numberedEvents(2), .file_artifacts = {"logs/vyn.log.zip"}});
  // Pins the status reply to running. The CLI then streams the events but prints no finish message
  // and requests no artifacts.
  server_->SetOverride(
      "GET", kInvocations + "/" + running,
      emulator::Reply::Json(200, R"({"id":")" + running + R"(","state":"running","exit_code":0})"));
  auto r = vyn({"reattach", "--id", running});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("event 1\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Invocation has finished")));
  EXPECT_THAT(requests("GET", running, artifactsPath), IsEmpty());

  // Finished: artifacts unless turned off.
  const std::string done = server_->AddInvocation(
      {.events = numberedEvents(2),
       .file_artifacts = {"logs/vyn.log.zip"},
       .artifacts = {{"logs/vyn.log.zip", emulator::MakeZip({{"vyn.log", "log\n"}})}}});
  // Once finished, the zip artifact is downloaded and unpacked into the project as logs/vyn.log.
  auto d = vyn({"reattach", "--id", done});
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_THAT(d.out, HasSubstr("Invocation has finished\n"));
  EXPECT_EQ(requests("GET", done, artifactsPath).size(), 1u);
  EXPECT_TRUE(fs::exists(project_ / "logs" / "vyn.log"));

  server_->ClearRequestLog();
  // Turning downloads off still prints the finish message, but no artifact request is made.
  auto n = vyn({"reattach", "--id", done, "--download-artifacts=false"});
  EXPECT_EQ(n.status, 0) << n.err;
  EXPECT_THAT(n.out, HasSubstr("Invocation has finished\n"));
  EXPECT_THAT(requests("GET", done, artifactsPath), IsEmpty());
}

TEST_F(Manage, ReattachErrors) {
  auto fresh = vyn({"reattach"});
  EXPECT_EQ(fresh.status, 1);
  EXPECT_EQ(fresh.err,
            "Encountered an error: cannot reattach to the most recent invocation - there aren't "
            "any previous invocations for project-id: `" +
                server_->options().project_id + "`\n");

  auto unknown = vyn({"reattach", "--id", "no-such-invocation"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "invocation no-such-invocation not found\n");

  // An event the logger cannot read: no colon after "error".
  const std::string id = server_->AddInvocation({.events = {"{not json"}});
  auto bad = vyn({"reattach", "--id", id});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, ::testing::StartsWith("Encountered an error "));
  EXPECT_THAT(bad.err, Not(::testing::StartsWith("Encountered an error:")));
}

TEST_F(Manage, InvocationListPlainQuietAndJson) {
  const std::string listPath =
      "/api/private/cli/v1/sessions/" + server_->options().project_id + "/invocations";
  // The second entry has no exit_code and a null start time, which prints as [N/A]. Args print
  // space-joined in brackets, so "a b" cannot be told apart from two args.
  const std::string body =
      R"({"invocations":[)"
      R"({"id":"inv-1","state":"running","exit_code":0,"args":["run","--select","a b"],)"
      R"("type":"cli","start_timestamp_micros":1772359200000000},)"
      R"({"id":"inv-2","state":"queued","args":[],"type":"sqlfluff",)"
      R"("start_timestamp_micros":null}]})";
  // The use count of 3 matches the three runs that list, and TearDown requires every use to be
  // consumed.
  server_->SetOverride("GET", listPath, emulator::Reply::Json(200, body), 3);

  auto plain = vyn({"invocation", "list"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out,
            "Active Invocations:\n"
            "  ID                             inv-1\n"
            "  Status                         running\n"
            "  Type                           cli\n"
            "  Args                           [run --select a b]\n"
            "  Started At                     2026-03-01 10:00:00\n"
            "\n"
            "  ID                             inv-2\n"
            "  Status                         queued\n"
            "  Type                           sqlfluff\n"
            "  Args                           []\n"
            "  Started At                     [N/A]\n"
            "\n");

  auto quiet = vyn({"invocation", "list", "--quiet"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");

  // Every stdout line must be a JSON event. The plain listing has 13 lines: a header, five rows
  // per invocation and two blank separators, which arrive as the 2 events with empty messages.
  auto json = vyn({"invocation", "list", "--log-format", "json"});
  EXPECT_EQ(json.status, 0);
  std::istringstream in(json.out);
  int lines = 0, empty = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    // The non-throwing overload marks invalid input as discarded instead of raising.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    if (parsed["info"]["msg"] == "") ++empty;
  }
  EXPECT_EQ(lines, 13);
  EXPECT_EQ(empty, 2);

  // An extra positional argument makes the command exit with 1, and the error names the argument.
  auto extra = vyn({"invocation", "list", "extra"});
  EXPECT_EQ(extra.status, 1);
  EXPECT_THAT(extra.err, HasSubstr("extra"));
}

TEST_F(Manage, EnvironmentShowConnectionSections) {
  struct Case {
    std::string type;
    bool tunnel;
    std::string header;
    std::string expected;  // the whole section; empty: no connection section at all
  };
  // Each expected section is compared as section() cuts it, so no row may be missing, added or
  // reordered.
  const std::vector<Case> table = {
      {"postgres", true, "Postgres Connection Details:",
       "Postgres Connection Details:\n"
       "  ID                             4101\n"
       "  Hostname                       warehouse.emulator.internal\n"
       "  Database                       analytics\n"
       "  Port                           5432\n"
       "  Username                       emulator_user\n"
       "  Schema                         vyn_emulator\n"
       "  SSH tunnel enabled             true\n"
       "  SSH tunnel username            tunnel\n"
       "  SSH tunnel port                22\n"
       "  SSH tunnel hostname            bastion.emulator.internal\n"
       "  SSH tunnel public key          ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEmulatorKey vyn\n"},
      // Tunnel settings in the record are not shown while the tunnel is off.
      {"redshift", false, "Redshift Connection Details:",
       "Redshift Connection Details:\n"
       "  ID                             4101\n"
       "  Hostname                       warehouse.emulator.internal\n"
       "  Database                       analytics\n"
       "  Port                           5439\n"
       "  Username                       emulator_user\n"
       "  Schema                         vyn_emulator\n"
       "  SSH tunnel enabled             false\n"
       "  SSH tunnel username            [N/A]\n"
       "  SSH tunnel port                [N/A]\n"
       "  SSH tunnel hostname            [N/A]\n"
       "  SSH tunnel public key          [N/A]\n"},
      {"snowflake", false, "Snowflake Connection Details:",
       "Snowflake Connection Details:\n"
       "  Account                        emu12345.eu-west-1\n"
       "  Warehouse                      TRANSFORMING\n"
       "  Database                       ANALYTICS\n"
       "  Schema                         VYN_EMULATOR\n"
       "  Role                           TRANSFORMER\n"
       "  User                           emulator_user\n"
       "  Client session keep alive      false\n"},
      {"bigquery", false, "BigQuery Connection Details:",
       "BigQuery Connection Details:\n"
       "  Dataset                        analytics\n"
       "  Project ID                     emulator-project\n"
       "  Private Key ID                 3c9f0e1d2b\n"
       "  Client Email                   vyn@emulator-project.iam.gserviceaccount.com\n"
       "  Client ID                      104200000000000000001\n"
       "  Auth URI                       https://accounts.google.com/o/oauth2/auth\n"
       "  Token URI                      https://oauth2.googleapis.com/token\n"
       "  Auth Provider X509 Cert URL    https://www.googleapis.com/oauth2/v1/certs\n"
       "  Client X509 Cert URL           https://www.googleapis.com/robot/v1/metadata/x509/vyn\n"
       "  Timeout (seconds)              300\n"
       "  Location                       EU\n"
       "  Retries                        1\n"
       "  Maximum bytes billed           [N/A]\n"
       "  Execution project              emulator-project\n"
       "  Impersonate service account    [N/A]\n"
       "  Job creation timeout (seconds) 60\n"
       "  Job retry deadline (seconds)   600\n"
       "  Priority                       interactive\n"
       "  Data processing cluster name   [N/A]\n"
       "  Data processing region         [N/A]\n"
       "  GCS bucket                     [N/A]\n"
       "  Refresh token                  ********\n"},
      {"Snowflake", false, "Connection Details:", ""},
      {"oracle", false, "Connection Details:", ""},
  };
  // The connection-type row echoes the type as configured, even when it is unknown or differs only
  // in case.
  for (const Case& c : table) {
    SCOPED_TRACE(c.type);
    server_->SetConnectionType(c.type);
    server_->SetTunnelEnabled(c.tunnel);
    auto r = vyn({"environment", "show"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("  Connection type                " + c.type + "\n"));
    if (c.expected.empty()) {
      EXPECT_THAT(r.out, Not(HasSubstr(c.header)));
    } else {
      EXPECT_EQ(section(r.out, c.header), c.expected);
    }
    // The refresh token is masked, and its raw value must not appear anywhere in the output.
    EXPECT_THAT(r.out, Not(HasSubstr("emulator-refresh-token")));
  }
}

TEST_F(Manage, DebugPrintsWhatEnvironmentShowPrints) {
  // `env` and `debug` both have to produce the same report as `environment show`.
  auto show = vyn({"env", "show", "--project-paths"});
  auto debug = vyn({"debug", "--project-paths"});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(debug.status, 0) << debug.err;
  EXPECT_EQ(debug.out, show.out);
  // The local section: seven rows, eight more with --project-paths.
  auto local = section(show.out, "Local Configuration:");
  // The count includes the header line.
  EXPECT_EQ(std::count(local.begin(), local.end(), '\n'), 1 + 15);
  auto shortLocal = section(vyn({"debug"}).out, "Local Configuration:");
  EXPECT_EQ(std::count(shortLocal.begin(), shortLocal.end(), '\n'), 1 + 7);
  EXPECT_THAT(section(show.out, "Cloud Configuration:"),
              HasSubstr("  Personal access token name     emulator-token\n"));
  // Only the token's name is printed, never its value.
  EXPECT_THAT(show.out, Not(HasSubstr(server_->options().token)));
}

TEST_F(Manage, EnvironmentTestResultLine) {
  // The \\n in the source is a JSON escape; the CLI decodes it, so the expected tail contains a
  // real newline.
  const std::string failure =
      "1 check failed:\\nvyn was unable to connect to the specified database.";
  struct Case {
    std::string name;
    std::string type;
    std::function<void()> arrange;
    std::string tail;  // what the output ends with, after the connection details
  };
  const std::vector<Case> table = {
      {"passed", "postgres",
       [] {
         server_->ScriptNextInvocation({.events = {coreEvent("Connection test: [OK connection ok]"),
                                                   coreEvent("All checks passed!")}});
       },
       "\nPostgres Connection Test:        [OK]\n"},
      {"failed", "snowflake",
       [&] {
         server_->ScriptNextInvocation(
             {.events = {coreEvent("Connection test: [ERROR]"), coreEvent(failure, "error")}});
       },
       "\nSnowflake Connection Test:       [ERROR]\n\n1 check failed:\nvyn was unable to connect "
       "to the specified database.\n"},
      {"not created", "bigquery",
       [] { server_->InjectFault("POST", kInvocations, emulator::Fault::Status(401, "{}")); },
       "\nBigQuery Connection Test:        [ERROR]\n\nrequest not authorized. This is often due "
       "to a corporate proxy or firewall blocking traffic to vyn Cloud. Less commonly, your vyn "
       "API key may be malformed or does not have the required permissions to perform the "
       "request.\n"},
      {"no test line for trino", "trino", [] {}, "  Schema                         analytics\n\n"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    server_->SetConnectionType(c.type);
    c.arrange();
    auto r = vyn({"environment", "test"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, ::testing::EndsWith(c.tail));
    // The check's invocation is neither cached nor announced.
    EXPECT_FALSE(fs::exists(cacheFile()));
    EXPECT_THAT(r.out, Not(HasSubstr("Created invocation id")));
  }

  // A last event that is neither a pass nor a readable event ends the command.
  server_->SetConnectionType("postgres");
  // With no events at all, the command prints the connection details and then exits 1 with an
  // error, without printing a test line.
  server_->ScriptNextInvocation({.events = {}});
  auto empty = vyn({"environment", "test"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_THAT(empty.out, HasSubstr("Postgres Connection Details:"));
  EXPECT_THAT(empty.out, Not(HasSubstr("Connection Test:")));
  EXPECT_NE(empty.err, "");
}

TEST_F(Manage, DevelopmentEnvironmentErrors) {
  const std::string path =
      "/api/private/cli/v1/resources/" + server_->options().project_id + "/development_environment";
  // A 404 from this endpoint still lets the local section print before the error and the exit code
  // 1.
  server_->SetOverride("GET", path, emulator::Reply::Detail(404, "no environment"));
  auto missing = vyn({"environment", "show"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.out, HasSubstr("Local Configuration:"));
  EXPECT_EQ(missing.err,
            "Encountered an error loading cloud configuration: vyn Cloud development environment "
            "misconfigured or not found\n");

  // The port is sent as a JSON string, and the error message has to name the field.
  server_->SetOverride("GET", path,
                       emulator::Reply::Json(200, R"({"warehouse_credentials":{"type":"postgres",)"
                                                  R"("postgres":{"port":"5432"}}})"));
  auto wrongType = vyn({"environment", "show"});
  EXPECT_EQ(wrongType.status, 1);
  EXPECT_THAT(wrongType.err, HasSubstr("Encountered an error loading cloud configuration: "));
  EXPECT_THAT(wrongType.err, HasSubstr("port"));
}

}  // namespace
}  // namespace vyn::testing
