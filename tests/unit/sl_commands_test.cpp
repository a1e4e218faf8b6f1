// The `sl` commands in-process on the real semantic-layer client over a recording GraphQL client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "in_process.h"

namespace vyn::sl {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Base64 encoder for scripted replies. Each group of up to three bytes is packed into 24 bits and
// split into four 6-bit alphabet indexes, with '=' for missing bytes. For "a", v is 0x610000,
// giving indexes 24 and 16, hence "YQ==".
std::string base64(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < in.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// dims(5) gives [{"name":"d1"}, ..., {"name":"d5"}].
json dims(int n) {
  json out = json::array();
  for (int i = 1; i <= n; ++i) out.push_back({{"name", "d" + std::to_string(i)}});
  return out;
}

struct Case {
  std::string name;
  std::vector<std::string> line;
  // Scripted answers are queued per GraphQL operation name, in order.
  std::map<std::string, std::vector<Result<json>>> replies;
  std::string out;
  std::string err;
  int status = 0;
  // Only operations named here are checked, each against the variables JSON it sent, in send
  // order.
  std::map<std::string, std::vector<std::string>> variables;  // per operation, as sent
};

TEST(SlCommands, PrintWhatTheServiceAnswers) {
  const json succeeded = {
      {"query",
       {{"status", "SUCCESSFUL"},
        {"jsonResult", base64(R"({"schema":{"fields":[{"name":"index"},{"name":"metric_time"},
            {"name":"revenue"}]},"data":[{"index":0,"metric_time":"2024-06-01","revenue":12.5},
            {"index":1,"revenue":3}]})")}}}};
  // The table drops the index column, upper-cases the headers, shows the second row's missing
  // metric_time as <nil> and right-aligns the numbers.
  const std::string table =
      "+-------------+---------+\n"
      "| METRIC_TIME | REVENUE |\n"
      "+-------------+---------+\n"
      "| 2024-06-01  |    12.5 |\n"
      "| <nil>       |       3 |\n"
      "+-------------+---------+\n";
  const json queryId = {{"createQuery", {{"queryId", "q1"}}}};
  // A null metric list counts as 0 metrics, and an empty dimension or export list still prints its
  // label. A limit of 1024 is sent, 0 is left out and -5 is sent. The query takes two
  // GetQueryResult polls, and dimension values without metrics send metrics as null. On a service
  // error the progress line stays on stdout, and the prefixed error goes to stderr with status 1.
  const std::vector<Case> cases = {
      {"exactly five dimensions, then none",
       {"sl", "list", "metrics"},
       {{"ListMetric",
         {json{
             {"metrics",
              {{{"name", "a"}, {"dimensions", dims(5)}}, {{"name", "b"}, {"dimensions", {}}}}}}}}},
       "Sending request to get metrics\nThere are 2 metrics found.\n"
       "The list below shows metrics in the format of 'metric: dimensions'\n"
       "- a: d1,d2,d3,d4,d5\n- b: \n"},
      {"no metrics at all",
       {"sl", "list", "metrics", "--search", "x"},
       {{"ListMetric", {json{{"metrics", nullptr}}}}},
       "Sending request to get metrics\nThere are 0 metrics found. Searching metric for x.\n"
       "The list below shows metrics in the format of 'metric: dimensions'\n"
       "No metrics found or no matching metrics.\n"},
      {"saved query without group-bys, where or exports",
       {"sl", "list", "saved-queries", "--show-parameters", "--show-exports"},
       {{"ListSavedQueries",
         {json{{"savedQueries",
                {{{"name", "s"}, {"queryParams", {{"metrics", {{{"name", "m"}}}}}}}}}}}}},
       "Sending request to get saved queries\nThere are 1 saved queries found.\n"
       "The list of available saved queries:\n- s\n    parameters:\n\tmetrics: m\n"
       "    exports:\n\t\n"},
      {"query at the limit, two polls",
       {"sl", "query", "--metrics", "revenue", "--limit", "1024", "--group-by", "metric_time"},
       {{"BuildQueryRequest", {queryId}},
        {"GetQueryResult", {json{{"query", {{"status", "RUNNING"}}}}, succeeded}}},
       "Executing query against your semantic layer\nPolling for queried result set\n"
       "Query completed, 2 rows returned.\n" +
           table,
       "",
       0,
       {{"BuildQueryRequest",
         {R"({"metrics":[{"name":"revenue"}],"groupBy":[{"name":"metric_time"}],"limit":1024})"}},
        {"GetQueryResult", {R"({"queryId":"q1"})", R"({"queryId":"q1"})"}}}},
      {"a limit of 0 is left out, a negative one is sent",
       {"sl", "query", "--saved-query", "s", "--limit", "0", "--compile"},
       {{"CompileSqlRequest", {json{{"compileSql", {{"sql", "SELECT 1"}}}}}}},
       "Compiling SQL\nSQL compiled\nSELECT 1\n",
       "",
       0,
       {{"CompileSqlRequest", {R"({"savedQuery":"s"})"}}}},
      {"negative limit",
       {"sl", "query", "--saved-query", "s", "--limit", "-5", "--compile"},
       {{"CompileSqlRequest", {json{{"compileSql", {{"sql", "SELECT 1"}}}}}}},
       "Compiling SQL\nSQL compiled\nSELECT 1\n",
       "",
       0,
       {{"CompileSqlRequest", {R"({"savedQuery":"s","limit":-5})"}}}},
      {"dimension values without metrics",
       {"sl", "list", "dimension-values", "--dimension", "metric_time"},
       {{"BuildDimensionValuesQueryRequest",
         {json{{"createDimensionValuesQuery", {{"queryId", "q2"}}}}}},
        {"GetQueryResult", {succeeded}}},
       "Getting dimension values\nPolling for queried result set\n"
       "Query completed, 2 rows returned.\n" +
           table,
       "",
       0,
       {{"BuildDimensionValuesQueryRequest",
         {R"({"metrics":null,"groupBy":[{"name":"metric_time"}]})"}}}},
      {"service error",
       {"sl", "list", "dimensions", "--metrics", "a"},
       {{"ListDimensions", {Err("input:2: dimensions Metric(s) not found: 'a'")}}},
       "Sending request to get dimensions\n",
       "Encountered an error error querying against the semantic layer: input:2: dimensions "
       "Metric(s) not found: 'a'\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestBuilder builder;
    // Setting latest gives the client an invocation id; without it no request is sent, as the last
    // test shows.
    builder.state->latest = std::string("inv-1");
    for (const auto& [op, replies] : c.replies) {
      for (const auto& r : replies) builder.semanticLayer->replies[op].push_back(r);
    }
    // NO_COLOR keeps styling out of the output, so it compares as plain text.
    auto r = testing::RunCommand(builder, c.line, {.env = {{"NO_COLOR", "1"}}});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    for (const auto& [op, variables] : c.variables) {
      EXPECT_EQ(builder.semanticLayer->Variables(op), variables) << op;
    }
  }
}

TEST(SlCommands, ExportReportsEachDestinationOnce) {
  // Builds a GetExportResult reply in which each destination's error is JSON null when empty and a
  // string otherwise.
  auto status = [](std::string s, std::vector<std::pair<std::string, std::string>> dests,
                   std::string error = "") {
    json list = json::array();
    for (const auto& [d, e] : dests) {
      list.push_back(
          {{"destination", d}, {"type", "TABLE"}, {"error", e.empty() ? json() : json(e)}});
    }
    return json{
        {"queryExportStatus", {{"status", s}, {"error", error}, {"exportedDestinations", list}}}};
  };
  testing::TestBuilder builder;
  builder.state->latest = std::string("inv-1");
  auto& sl = *builder.semanticLayer;
  sl.replies["ExecuteExportRequest"].push_back(json{{"executeExport", {{"queryId", "e1"}}}});
  // Destinations accumulate across polls. Each is printed once, on the pass where it first
  // appears, together with its own error.
  sl.replies["GetExportResult"] = {
      status("RUNNING", {}),
      status("RUNNING", {{"s.one", ""}}),
      status("RUNNING", {{"s.one", ""}, {"s.two", "denied"}}),
      status("SUCCESSFUL", {{"s.one", ""}, {"s.two", "denied"}, {"s.three", ""}}),
  };
  auto r = testing::RunCommand(builder, {"sl", "export", "--saved-query", "q", "--exclude", "x"},
                               {.env = {{"NO_COLOR", "1"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Executing export against your semantic layer\n"
            "Polling for export status - query_id: e1\n"
            "- Created TABLE at `s.one`\n"
            "- Failed to create TABLE at `s.two`: denied\n"
            "- Created TABLE at `s.three`\n"
            "Polling completed - query_id: e1\n");
  // Four polls mean three 200 ms sleeps, none after the final SUCCESSFUL status.
  EXPECT_EQ(sl.sleeps, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(200)));

  // A job that fails: its error on the next line; destinations new in that pass are not shown.
  testing::TestBuilder failing;
  failing.state->latest = std::string("inv-1");
  failing.semanticLayer->replies["ExecuteExportRequest"].push_back(
      json{{"executeExport", {{"queryId", "e2"}}}});
  failing.semanticLayer->replies["GetExportResult"] = {
      status("RUNNING", {{"s.one", ""}}),
      status("FAILED", {{"s.one", ""}, {"s.two", ""}}, "out of space")};
  r = testing::RunCommand(failing, {"sl", "export-all"}, {.env = {{"NO_COLOR", "1"}}});
  // A failed export still exits with status 0.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Executing export against your semantic layer\n"
            "Polling for export status - query_id: e2\n"
            "- Created TABLE at `s.one`\n"
            "Export failed with error:\nout of space\n"
            "Polling completed - query_id: e2\n");
  // export-all with no arguments sends an empty variables object.
  EXPECT_THAT(failing.semanticLayer->Variables("ExecuteExportRequest"), ElementsAre("{}"));
}

// Both failures happen while building the client, before any request. A missing invocation id is
// reported under configuration with status 1, and a failing state load under state loading.
TEST(SlCommands, ClientFailuresComeBeforeAnyRequest) {
  testing::TestBuilder noInvocation;  // the cache has no invocation id
  auto r = testing::RunCommand(noInvocation, {"sl", "list", "metrics"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Encountered an error error initializing configuration: error: No recent invocations "
            "found, please run a manifest generating command\n");
  EXPECT_THAT(noInvocation.semanticLayer->requests, IsEmpty());

  testing::TestBuilder noState;
  noState.stateError = Error("$HOME is not defined");
  r = testing::RunCommand(noState, {"sl", "export-all"});
  EXPECT_EQ(r.err, "Encountered an error error loading state: $HOME is not defined\n");
  EXPECT_THAT(noState.semanticLayer->requests, IsEmpty());
}

}  // namespace
}  // namespace vyn::sl
