// The `sl` commands on the built binary against the in-process emulator's GraphQL endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "emulator/emulator.h"
#include "emulator_suite.h"
#include "process.h"

namespace vyn::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Every sl command posts to this one path. Requests are told apart only by the operationName field
// in their JSON body.
const std::string kGraphQL = "/api/private/graphql";
// SetUp appends this id last to the invocation cache. It is therefore the id the client must send,
// and "inv-older", written first, must never be picked.
const std::string kInvocation = "inv-sl-0001";

class Sl : public EmulatorSuite {
 protected:
  // Runs once for the whole suite. query_pending_polls = 2 makes the emulator answer two
  // GetQueryResult polls as pending before it gives the result. That is where the four requests
  // counted in the header test come from.
  static void SetUpTestSuite() {
    emulator::Options options = InstantRuns();
    options.query_pending_polls = 2;
    StartEmulator(options);
    server_->SetSemanticManifestAvailable(true);
  }

  // Every test starts from a fresh root, a copy of the example project and a fresh credentials
  // file. The two ids are appended in order, so the newest one ends up on the last line.
  void SetUp() override {
    MakeRoot("sl");
    project_ = CopyExample();
    server_->WriteCloudYml(home_);
    cacheInvocation("inv-older");
    cacheInvocation(kInvocation);
  }

  void TearDown() override {
    // Every override a test installed must have been consumed by a matching request. An override
    // left over means the client never sent the operation the test scripted.
    EXPECT_THAT(server_->UnusedOverrides(), IsEmpty());
    EmulatorSuite::TearDown();
  }

  void cacheInvocation(const std::string& id) {
    // Cache layout: home/.vyn/cloud-cli/<host>/<project id>/invocations, with one id per line.
    // Lines are appended, so repeated calls add ids and never replace them.
    fs::path dir = home_ / ".vyn" / "cloud-cli" / server_->host() / server_->options().project_id;
    fs::create_directories(dir);
    std::ofstream(dir / "invocations", std::ios::app) << id << "\n";
  }

  // Colours are off without a terminal; NO_COLOR makes sure.
  ProcResult vyn(const std::vector<std::string>& args) {
    RunOptions o = ChildOptions(project_);
    o.env["NO_COLOR"] = "1";
    return RunVyn(args, o);
  }

  // Answers the next request of one operation with this body.
  static void answerBody(const std::string& op, std::string body) {
    server_->SetOverride(
        "POST", kGraphQL,
        [op, body](const emulator::RecordedRequest& r) -> std::optional<emulator::Reply> {
          // The body is parsed without exceptions, and only a request whose operationName equals
          // op gets this reply. The override returns nullopt for every other operation.
          if (json::parse(r.body, nullptr, false).value("operationName", "") != op) {
            return std::nullopt;
          }
          return emulator::Reply::Json(200, body);
        });
  }
  // ... with this "data" object.
  static void answer(const std::string& op, const json& data) {
    // Wraps the payload in the GraphQL response envelope, {"data": ...}.
    answerBody(op, json{{"data", data}}.dump());
  }

  // Parses every logged POST to the endpoint, in log order. An empty op returns all bodies;
  // otherwise only bodies naming that operation are kept. Unlike the override matcher, this parse
  // throws on a body that is not JSON.
  static std::vector<json> sent(const std::string& op = "") {
    std::vector<json> out;
    for (const auto& r : server_->Requests("POST", kGraphQL)) {
      json body = json::parse(r.body);
      if (op.empty() || body.value("operationName", "") == op) out.push_back(body);
    }
    return out;
  }

  // The project directory passed to ChildOptions on every run.
  fs::path project_;
};

TEST_F(Sl, EveryRequestCarriesTheFiveHeaders) {
  auto r = vyn({"sl", "query", "--metrics", "trips", "--group-by", "trip__user_type"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto requests = server_->Requests("POST", kGraphQL);
  ASSERT_EQ(requests.size(), 4u);  // create, two pending polls, the result
  for (const auto& req : requests) {
    EXPECT_EQ(req.Header("authorization"), "Bearer " + server_->options().token);
    // The version header must match the version the binary itself reports.
    EXPECT_EQ(req.Header("x-vyn-cli-version"), "0.40.0");
    // Taken from the last line of the cache file, not from "inv-older".
    EXPECT_EQ(req.Header("invocationid"), kInvocation);
    EXPECT_EQ(req.Header("projectid"), server_->options().project_id);
    EXPECT_EQ(req.Header("x-vyn-partner-source"), "cloud-cli");
    EXPECT_EQ(req.Header("content-type"), "application/json");
  }
  // sent() keeps log order, so bodies[0] is the create request and indexes 1 to 3 are the two
  // pending polls and the final result. In the table below, the column width follows the
  // 15-character header TRIP__USER_TYPE plus one space on each side, which gives 17 dashes.
  auto bodies = sent();
  EXPECT_EQ(bodies[0]["operationName"], "BuildQueryRequest");
  for (int i = 1; i < 4; ++i) EXPECT_EQ(bodies[i]["operationName"], "GetQueryResult");
  // The emulator's figures are its own; the shape is ours.
  EXPECT_THAT(r.out, ::testing::MatchesRegex("Executing query against your semantic layer\n"
                                             "Polling for queried result set\n"
                                             "Query completed, 2 rows returned.\n"
                                             "\\+-----------------\\+-------\\+\n"
                                             "\\| TRIP__USER_TYPE \\| TRIPS \\|\n"
                                             "\\+-----------------\\+-------\\+\n"
                                             "\\| casual          \\| +[0-9]+ \\|\n"
                                             "\\| member          \\| +[0-9]+ \\|\n"
                                             "\\+-----------------\\+-------\\+\n"));
}

TEST_F(Sl, WithoutARecentInvocationNothingIsSent) {
  // Removing the whole cache leaves no invocation id. The command must fail while loading its
  // configuration, before it sends anything.
  fs::remove_all(home_ / ".vyn" / "cloud-cli");
  auto r = vyn({"sl", "list", "metrics"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Encountered an error error initializing configuration: error: No recent invocations "
            "found, please run a manifest generating command\n");
  EXPECT_THAT(server_->Requests("", kGraphQL), IsEmpty());
}

TEST_F(Sl, ListMetricsShortensDimensionsAndSearchesWholeNames) {
  // revenue has seven dimensions and trips has null dimensions. By default only the first five are
  // listed, followed by "and 2 more" (7 − 5 = 2). --show-all-dimensions prints all seven. A null
  // list prints nothing after the colon.
  const json metrics = {{"metrics",
                         {{{"name", "revenue"},
                           {"dimensions",
                            {{{"name", "d1"}},
                             {{"name", "d2"}},
                             {{"name", "d3"}},
                             {{"name", "d4"}},
                             {{"name", "d5"}},
                             {{"name", "d6"}},
                             {{"name", "d7"}}}}},
                          {{"name", "trips"}, {"dimensions", nullptr}}}}};
  // The count line always says 2, even when a search filters the list below it, so the count is
  // taken before matching.
  const std::string header =
      "Sending request to get metrics\n"
      "There are 2 metrics found.";
  const std::string format = "The list below shows metrics in the format of 'metric: dimensions'\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{}, header + "\n" + format + "- revenue: d1,d2,d3,d4,d5, and 2 more\n- trips: \n"},
      {{"--show-all-dimensions"},
       header + "\n" + format + "- revenue: d1,d2,d3,d4,d5,d6,d7\n- trips: \n"},
      {{"--search", "REVENUE"},
       header + " Searching metric for REVENUE.\n" + format +
           "- revenue: d1,d2,d3,d4,d5, and 2 more\n"},
      {{"--search", "rev"},
       header + " Searching metric for rev.\n" + format +
           "No metrics found or no matching metrics.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Each override answers a single request, so every case installs its own. TearDown would
    // report any override that was left over.
    answer("ListMetric", metrics);
    std::vector<std::string> args = {"sl", "list", "metrics"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = vyn(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // Only the first request, the one with no flags, is checked for a missing variables key. The
  // search cases receive the same reply yet print different lists, so the matching happens in the
  // client.
  EXPECT_FALSE(sent("ListMetric").front().contains("variables"));
}

TEST_F(Sl, ListDimensionsAndEntitiesOfMetrics) {
  // The repeated flag and the comma list below build the same variables shape: an array of
  // {"name": ...} objects in the order given.
  auto r = vyn({"sl", "list", "dimensions", "--metrics", "trips", "--metrics", "revenue"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Sending request to get dimensions\n"
            "There are 3 common dimensions found for trips,revenue\n"
            "The list of available dimensions:\n"
            "- metric_time\n- trip__user_type\n- station__city\n");
  EXPECT_EQ(sent("ListDimensions")[0]["variables"],
            json::parse(R"({"metrics":[{"name":"trips"},{"name":"revenue"}]})"));

  r = vyn({"sl", "list", "entities", "--metrics", "trips,active_riders"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Sending request to get entities\n"
            "There are 2 common entities found for trips,active_riders\n"
            "The list of available entities:\n"
            "- trip\n- rider\n");

  // Entities need at least one metric; without --metrics the command fails in flag parsing.
  r = vyn({"sl", "list", "entities"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: required flag(s) \"metrics\" not set\n"));
}

TEST_F(Sl, ListSavedQueriesWithParametersAndExports) {
  auto r = vyn({"sl", "list", "saved-queries", "--show-parameters", "--show-exports"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Parameter and export entries are indented with a tab. A grain is printed only when the
  // group-by has one, and a where line only when the query has one. The saved query without
  // exports prints a line holding just a tab.
  EXPECT_EQ(r.out,
            "Sending request to get saved queries\n"
            "There are 3 saved queries found.\n"
            "The list of available saved queries:\n"
            "- daily_trips\n"
            "    parameters:\n"
            "\tmetrics: trips, revenue\n"
            "\tgroupBy: GroupBy(name=metric_time, grain=DAY), GroupBy(name=trip__user_type)\n"
            "\twhere: {{ Dimension('trip__user_type') }} = 'member'\n"
            "    exports:\n"
            "\t- Export(name=daily_trips_table, alias=daily_trips, schema=analytics, "
            "exportAs=TABLE)\n"
            "- station_revenue\n"
            "    parameters:\n"
            "\tmetrics: revenue\n"
            "\tgroupBy: GroupBy(name=station__city)\n"
            "    exports:\n"
            "\t- Export(name=station_revenue_view, alias=station_revenue, schema=analytics, "
            "exportAs=VIEW)\n"
            "\t- Export(name=station_revenue_table, alias=station_revenue_snapshot, "
            "schema=analytics_exports, exportAs=TABLE)\n"
            "- rider_activity\n"
            "    parameters:\n"
            "\tmetrics: active_riders\n"
            "\tgroupBy: GroupBy(name=metric_time, grain=WEEK)\n"
            "    exports:\n"
            "\t\n");
}

TEST_F(Sl, QueryOptionsTravelAsVariables) {
  // 5000 is clamped to 1024, and the notice is the first line on stdout. The clamped value is what
  // gets sent. Each --where is kept whole despite its comma, and repeating the flag gives two
  // entries. "-revenue" becomes a descending metric entry, while metric_time, being a group-by,
  // becomes an ascending groupBy entry.
  auto r = vyn({"sl", "query", "--metrics", "trips,revenue", "--group-by", "metric_time",
                "--order-by", "metric_time,-revenue", "--limit", "5000", "--where",
                "{{ Dimension('trip__user_type') }} = 'member', or not", "--where", "x"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith(
                         "limit can only be a maximum of 1024. Setting back to limit=1024\n"));
  EXPECT_THAT(r.out, HasSubstr("Query completed, 7 rows returned.\n"));
  EXPECT_EQ(sent("BuildQueryRequest")[0]["variables"], json::parse(R"({
      "metrics":[{"name":"trips"},{"name":"revenue"}],"groupBy":[{"name":"metric_time"}],
      "limit":1024,
      "where":[{"sql":"{{ Dimension('trip__user_type') }} = 'member', or not"},{"sql":"x"}],
      "orderBy":[{"groupBy":{"name":"metric_time"}},
                 {"metric":{"name":"revenue"},"descending":true}]})"));

  // Clearing the log lets the size check below see only the requests of this second run.
  server_->ClearRequestLog();
  r = vyn({"sl", "query", "--saved-query", "rider_activity", "--limit", "1024", "--compile"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A limit of exactly 1024 prints no notice, so clamping applies only above 1024.
  EXPECT_EQ(r.out,
            "Compiling SQL\nSQL compiled\n"
            "SELECT\n  metric_time__week\n  , SUM(active_riders) AS active_riders\n"
            "FROM analytics.semantic_bikeshare\nGROUP BY\n  metric_time__week\nLIMIT 1024\n\n");
  auto bodies = sent();
  // Compiling takes a single request, with no polling.
  ASSERT_EQ(bodies.size(), 1u);
  // A saved query is sent by name; metrics and groupBy are left out entirely.
  EXPECT_EQ(bodies[0]["variables"], json::parse(R"({"savedQuery":"rider_activity","limit":1024})"));
}

TEST_F(Sl, QueryFailuresPrintNoTable) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"failed query",
       [] {
         answer("GetQueryResult",
                {{"query", {{"status", "FAILED"}, {"error", "warehouse is asleep"}}}});
       },
       "Encountered an error error querying against the semantic layer: warehouse is asleep\n"},
      {"result not Base64",
       [] {
         // The result field is not valid Base64, and the decoder's own message is passed through
         // unchanged.
         answer("GetQueryResult", {{"query", {{"status", "SUCCESSFUL"}, {"jsonResult", "%%%="}}}});
       },
       "Encountered an error illegal base64 data at input byte 0\n"},
      {"poll fails midway",
       [] {
         server_->InjectFault("POST", kGraphQL,
                              emulator::Fault::Status(502, "<h1>Bad Gateway</h1>", "text/html"), 1);
       },
       "Encountered an error error querying against the semantic layer: returned error 502 Bad "
       "Gateway: <h1>Bad Gateway</h1>\n"},
      {"GraphQL errors",
       [] {
         // This particular GraphQL error is not echoed. It is replaced by a hint to run an
         // artifacts-generating command first.
         answerBody("GetQueryResult",
                    R"({"data":null,"errors":[{"message":"INVALID_ARGUMENT: Unable to get )"
                    R"(semantic manifest from cloud cli. No invocation","path":["query"]}]})");
       },
       "Encountered an error error querying against the semantic layer: ensure that you've ran "
       "an artifacts generating vyn command prior to running SL commands\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case first answers the create request, then scripts how the rest of the query goes
    // wrong.
    answer("BuildQueryRequest", {{"createQuery", {{"queryId", "q-1"}}}});
    c.script();
    auto r = vyn({"sl", "query", "--metrics", "trips"});
    // Faults are cleared straight after the run so that none carries over into the next case.
    server_->ClearFaults();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // No table border may appear after any failure.
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("+--")));
  }
}

TEST_F(Sl, DimensionValuesQueryOneGroupBy) {
  auto r = vyn({"sl", "list", "dimension-values", "--dimension", "trip__user_type"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Getting dimension values\n"
            "Polling for queried result set\n"
            "Query completed, 2 rows returned.\n"
            "+-----------------+\n"
            "| TRIP__USER_TYPE |\n"
            "+-----------------+\n"
            "| casual          |\n"
            "| member          |\n"
            "+-----------------+\n");
  // metrics is sent as an explicit null, and the one dimension becomes the single groupBy entry.
  EXPECT_EQ(sent("BuildDimensionValuesQueryRequest")[0]["variables"],
            json::parse(R"({"metrics":null,"groupBy":[{"name":"trip__user_type"}]})"));
}

TEST_F(Sl, ExportChecksItsOptionsBeforeSending) {
  const std::string both =
      "Encountered an error: you can only select exports to execute via `--select` and "
      "`--exclude` or execute a custom export with `--alias`, `--schema`, and `--export-as`.\n";
  const std::string one =
      "Encountered an error: you can only pass one of `--select` or `--exclude`, but not both\n";
  // -s is the shorthand for --select. The third row mixes select, exclude and a custom-export
  // flag, and it gets the "both" message. The custom-export conflict is therefore checked before
  // the select/exclude conflict.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-s", "a", "--alias", "x"}, both},
      {{"--select", "a", "--exclude", "b"}, one},
      {{"--select", "a", "--exclude", "b", "--schema", "s"}, both},
  };
  for (const auto& [extra, err] : cases) {
    std::vector<std::string> args = {"sl", "export", "--saved-query", "daily_trips"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = vyn(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
  }
  auto r = vyn({"sl", "export"});
  EXPECT_THAT(r.err, HasSubstr("required flag(s) \"saved-query\" not set"));
  // None of these invalid invocations, including the one missing its required flag, sends any
  // request.
  EXPECT_THAT(server_->Requests("", kGraphQL), IsEmpty());
}

TEST_F(Sl, ExportPrintsEachDestinationOnceInOrder) {
  // The emulator shows one more destination per pass while the job runs.
  auto r = vyn({"sl", "export", "--saved-query", "station_revenue", "--exclude", "none"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto id = sent("ExecuteExportRequest").size();
  ASSERT_EQ(id, 1u);
  EXPECT_EQ(sent("ExecuteExportRequest")[0]["variables"],
            json::parse(R"({"savedQueries":["station_revenue"],"excludeExports":["none"]})"));
  // The emulator assigns the id, so it is read back from the output. "query_id: " has 10
  // characters, which makes `at` the first character of the id; substr then takes everything up to
  // the newline.
  const auto at = r.out.find("query_id: ") + 10;
  const std::string queryId = r.out.substr(at, r.out.find('\n', at) - at);
  EXPECT_EQ(r.out,
            "Executing export against your semantic layer\n"
            "Polling for export status - query_id: " +
                queryId +
                "\n"
                "- Created VIEW at `analytics.station_revenue`\n"
                "- Created TABLE at `analytics_exports.station_revenue_snapshot`\n"
                "Polling completed - query_id: " +
                queryId + "\n");
  EXPECT_GE(sent("GetExportResult").size(), 3u);

  // A custom export: "--export-as table" is sent as "TABLE", and the destination is printed as
  // schema.alias.
  r = vyn({"sl", "export", "--saved-query", "daily_trips", "--alias", "a", "--schema", "s",
           "--export-as", "table"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("- Created TABLE at `s.a`\n"));
  EXPECT_EQ(sent("ExecuteExportRequest")[1]["variables"],
            json::parse(R"({"savedQueries":["daily_trips"],"exportAs":"TABLE","schema":"s",
                            "alias":"a"})"));
}

TEST_F(Sl, FailedExportIsReportedAndEndsNormally) {
  answer("ExecuteExportRequest", {{"executeExport", {{"queryId", "exp-9"}}}});
  // Two overrides for the same operation: the first poll sees RUNNING with one good and one failed
  // destination, and the next poll sees FAILED.
  answer("GetExportResult",
         {{"queryExportStatus",
           {{"status", "RUNNING"},
            {"exportedDestinations",
             {{{"destination", "a.one"}, {"type", "TABLE"}, {"error", nullptr}},
              {{"destination", "a.two"}, {"type", "VIEW"}, {"error", "no grant"}}}}}}});
  answer("GetExportResult",
         {{"queryExportStatus", {{"status", "FAILED"}, {"error", "warehouse gone"}}}});
  // Colours need a terminal; --no-input keeps the status messages plain lines.
  RunOptions o;
  // Options are built by hand here so that colour is allowed. The colour-disabling variables and
  // the two cloud settings are removed from the environment the child inherits, and SSL_CERT_FILE
  // names the emulator's certificate.
  o.cwd = project_.string();
  o.env = {{"HOME", home_.string()},
           {"SSL_CERT_FILE", server_->cert_path()},
           {"TERM", "xterm-256color"}};
  o.unsetEnv = {"NO_COLOR", "VYN_NO_COLOR", "VYN_CLOUD_PROJECT_ID", "VYN_CLOUD_ACCOUNT_HOST"};
  auto r = RunInTerminal(VYN_BINARY, {"sl", "export-all", "--no-input"}, o);
  // A failed export still ends the command with status 0.
  ASSERT_EQ(r.status, 0) << r.out;
  std::string out;
  // The pseudo-terminal turns each newline into a carriage return and newline, so carriage returns
  // are dropped before comparing.
  for (char c : r.out) {
    if (c != '\r') out.push_back(c);
  }
  // The good destination is shown in green (SGR 32) and the failed one in red (SGR 31), each
  // followed by a reset.
  EXPECT_EQ(out,
            "Executing export against your semantic layer\n"
            "Polling for export status - query_id: exp-9\n"
            "\x1b[32m- Created TABLE at `a.one`\x1b[0m\n"
            "\x1b[31m- Failed to create VIEW at `a.two`: no grant\x1b[0m\n"
            "Export failed with error:\n"
            "warehouse gone\n"
            "Polling completed - query_id: exp-9\n");
  // export-all sends an empty variables object.
  EXPECT_EQ(sent("ExecuteExportRequest")[0]["variables"], json::object());
}

}  // namespace
}  // namespace vyn::testing
