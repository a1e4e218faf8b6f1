/*
 * Tests the semantic-layer client over a fake GraphQL transport that records each request's
 * operation name and variables and replays scripted replies in order. The fixture gives the client
 * a sleep callback that only records delays, so polling runs instantly and its waits can be
 * checked. The tests cover order-by parsing, error translation, polling until a final status and
 * decoding the base64 JSON result, the variables each request builds, and construction failing
 * without a cached invocation id.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "sl/client.h"
#include "state/manager.h"

namespace vyn::sl {
namespace {

using json = nlohmann::json;
using testing::ElementsAre;

// The call is recorded before the queue is checked, so even an unscripted call shows. An empty
// queue fails with "no reply scripted", and a scripted error becomes the request's error without
// touching data.
class FakeGraphQL final : public net::GraphQLClient {
 public:
  Result<void> MakeRequest(const net::GraphQLRequest& request, json* data) override {
    ops.push_back(request.OpName);
    variables.push_back(request.Variables ? request.Variables->dump() : "");
    if (replies.empty()) return Err("no reply scripted");
    Result<json> next = std::move(replies.front());
    replies.pop_front();
    if (!next) return Err(next.error());
    *data = std::move(*next);
    return {};
  }
  std::vector<std::string> ops;
  std::vector<std::string> variables;
  std::deque<Result<json>> replies;
};

struct Fixture {
  Fixture() {
    // The client owns the fake, and fake keeps a raw pointer to it for scripting and inspection.
    auto owned = std::make_unique<FakeGraphQL>();
    fake = owned.get();
    client = std::make_unique<SemanticLayerClient>(
        std::move(owned), [this](std::chrono::milliseconds d) { sleeps.push_back(d); });
  }
  // Queues a reply in the GetQueryResult shape, carrying the status, the base64 result and the
  // error text.
  void queryReply(const std::string& status, const std::string& jsonResult = "",
                  const std::string& error = "") {
    fake->replies.push_back(
        json{{"query", {{"status", status}, {"jsonResult", jsonResult}, {"error", error}}}});
  }
  FakeGraphQL* fake = nullptr;
  std::vector<std::chrono::milliseconds> sleeps;
  std::unique_ptr<SemanticLayerClient> client;
};

TEST(SlOrderBy, ParsesDirectionAndKind) {
  auto entries = getOrderByInputsFromString(
      {"-revenue", "metric_time", "customer__region", "orders", "-", "a__b"}, {"revenue", "a__b"});
  std::vector<std::string> shown;
  for (const auto& e : entries) {
    shown.push_back(
        fmt::format("{} {} {}", e.GetMetric() ? "metric" : "groupBy",
                    e.GetMetric() ? e.GetMetric()->GetName() : e.GetGroupBy()->GetName(),
                    e.GetDescending() ? "desc" : "asc"));
  }
  // A leading "-" makes an entry descending and is stripped, even leaving an empty name.
  // metric_time and names with "__" become group-bys unless listed as metrics; any other name
  // becomes a metric.
  EXPECT_THAT(shown, ElementsAre("metric revenue desc", "groupBy metric_time asc",
                                 "groupBy customer__region asc", "metric orders asc",
                                 "metric  desc", "metric a__b asc"));
}

TEST(SlErrors, AreTranslated) {
  // A manifest failure is replaced by advice, dropping the rest of the service text, while other
  // errors keep their text after the common prefix.
  EXPECT_EQ(handleGqlError(Error("input:2: createQuery INVALID_ARGUMENT: Unable to get semantic "
                                 "manifest from cloud cli. secret detail"))
                .message(),
            "error querying against the semantic layer: ensure that you've ran an artifacts "
            "generating vyn command prior to running SL commands");
  EXPECT_EQ(handleGqlError(Error("returned error 500 Internal Server Error: x")).message(),
            "error querying against the semantic layer: returned error 500 Internal Server "
            "Error: x");
}

TEST(SlPoll, WaitsForAFinalStatusThenDecodes) {
  Fixture f;
  f.queryReply("RUNNING");
  f.queryReply("successful");  // not final: the comparison is exact
  // {"schema":{"fields":[{"name":"a"}]},"data":[{"a":1}]}
  f.queryReply("SUCCESSFUL",
               "eyJzY2hlbWEiOnsiZmllbGRzIjpbeyJuYW1lIjoiYSJ9XX0sImRhdGEiOlt7ImEiOjF9XX0=");
  auto result = f.client->PollForQueryResult("q1");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_THAT(f.fake->ops, ElementsAre("GetQueryResult", "GetQueryResult", "GetQueryResult"));
  EXPECT_THAT(f.fake->variables[0], R"({"queryId":"q1"})");
  // Three requests but two 200 ms sleeps: the client waits between polls, not after the final
  // reply.
  EXPECT_THAT(f.sleeps,
              ElementsAre(std::chrono::milliseconds(200), std::chrono::milliseconds(200)));
  ASSERT_EQ(result->Schema.Fields.size(), 1u);
  EXPECT_EQ(result->Schema.Fields[0].Name, "a");
  EXPECT_EQ(result->Data.at(0).dump(), R"({"a":1})");
}

TEST(SlPoll, FailuresCarryTheirOwnText) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> script;
    std::string error;
  };
  // Service failures carry the semantic-layer prefix, while base64, JSON and shape errors from
  // decoding the result do not.
  const std::vector<Case> cases = {
      {"failed query", [](Fixture& f) { f.queryReply("FAILED", "", "bad metric"); },
       "error querying against the semantic layer: bad metric"},
      {"poll fails midway",
       [](Fixture& f) {
         f.queryReply("PENDING");
         f.fake->replies.push_back(Err("returned error 503 Service Unavailable: down"));
       },
       "error querying against the semantic layer: returned error 503 Service Unavailable: down"},
      {"not base64", [](Fixture& f) { f.queryReply("SUCCESSFUL", "e30"); },
       "illegal base64 data at input byte 0"},
      {"not JSON", [](Fixture& f) { f.queryReply("SUCCESSFUL", "bm90IGpzb24="); },
       "the query result is not valid JSON: parse error at line 1, column 2: syntax error while "
       "parsing value - invalid literal; last read: 'no'"},
      {"data of the wrong shape",
       [](Fixture& f) { f.queryReply("SUCCESSFUL", "eyJkYXRhIjoxfQ=="); },
       "the query result is not valid: \"data\" is not a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.script(f);
    auto result = f.client->PollForQueryResult("q1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
}

TEST(SlRequests, BuildTheirInputs) {
  struct Case {
    std::string name;
    std::function<void(Client&)> call;
    std::string variables;
  };
  // Variables are compared as exact strings, so key order counts. Empty strings and lists are
  // omitted, the export type is upper-cased, where clauses stay whole despite commas, and an
  // ascending order-by has no descending key.
  const std::vector<Case> cases = {
      {"export-as upper-cased",
       [](Client& c) { (void)c.ExecuteExport("daily", {}, {}, "", "view", ""); },
       R"({"savedQueries":["daily"],"exportAs":"VIEW"})"},
      {"export with selections",
       [](Client& c) {
         (void)c.ExecuteExport("daily", {"a", "b"}, {}, "al", "", "sc");
       },
       R"({"savedQueries":["daily"],"includeExports":["a","b"],"schema":"sc","alias":"al"})"},
      {"export-all with nothing", [](Client& c) { (void)c.ExecuteExportAll({}, {}); }, "{}"},
      {"export-all exports are included", [](Client& c) { (void)c.ExecuteExportAll({"s"}, {"e"}); },
       R"({"savedQueries":["s"],"includeExports":["e"]})"},
      {"dimension values",
       [](Client& c) { (void)c.MakeDimensionValuesQuery({}, "trip__user_type"); },
       R"({"metrics":null,"groupBy":[{"name":"trip__user_type"}]})"},
      {"query: where kept whole, group-by one name",
       [](Client& c) {
         (void)c.MakeQuery({"revenue"}, {"metric_time__month"}, "", {"metric_time", "-revenue"},
                           1024, {"a = 1, b", "c"});
       },
       R"({"metrics":[{"name":"revenue"}],"groupBy":[{"name":"metric_time__month"}],)"
       R"("limit":1024,"where":[{"sql":"a = 1, b"},{"sql":"c"}],)"
       R"("orderBy":[{"groupBy":{"name":"metric_time"}},{"metric":{"name":"revenue"},"descending":true}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.call(*f.client);
    // No reply is scripted, so each call fails after its variables were recorded, and exactly one
    // request must have been sent.
    ASSERT_EQ(f.fake->variables.size(), 1u);
    EXPECT_EQ(f.fake->variables[0], c.variables);
  }
}

// A state manager whose lookup of the latest invocation id always fails.
class EmptyCache final : public state::Manager {
 public:
  Result<void> CacheInvocationID(const std::string&) override { return {}; }
  Result<std::string> GetLatestInvocationID() override {
    return Err("there aren't any previous invocations for project-id: `1`");
  }
};

TEST(SlClient, NeedsARecentInvocation) {
  config::CLI config;
  EmptyCache cache;
  auto client = NewSemanticLayerClient(config, cache, "cloud-cli");
  ASSERT_FALSE(client);
  // The client reports its own message, not the cache's error text.
  EXPECT_EQ(client.error().message(),
            "error: No recent invocations found, please run a manifest generating command");
}

}  // namespace
}  // namespace vyn::sl
