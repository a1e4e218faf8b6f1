/*
 * Tests the semantic-layer GraphQL operations against a fake client that records each request body
 * and plays back queued replies. The operation texts are checked for exact length and framing. The
 * request variables are checked for which keys are written or omitted and in what order. The
 * decoded responses are checked for tolerance of nulls, wrong types and unknown fields. A last
 * table checks how a raw HTTP status and body become data or an error message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "gql/operations.h"
#include "net/graphql.h"

namespace vyn::gql {
namespace {

using json = nlohmann::json;

// Records every request body and answers from a queue of "data" objects (or errors).
class FakeGraphQL final : public net::GraphQLClient {
 public:
  // Records the body first, so a failing reply still leaves a request to inspect. With no reply
  // queued it succeeds with null data, which lets the variable tests ignore responses.
  Result<void> MakeRequest(const net::GraphQLRequest& request, json* data) override {
    bodies.push_back(net::GraphQLBody(request));
    if (replies.empty()) {
      *data = nullptr;
      return {};
    }
    Result<json> next = std::move(replies.front());
    replies.pop_front();
    // A queued error is returned as the request's own failure, and data is left untouched.
    if (!next) return Err(next.error());
    *data = std::move(*next);
    return {};
  }
  json lastBody() const { return json::parse(bodies.back()); }

  std::vector<std::string> bodies;
  // Consumed front first, one reply per request.
  std::deque<Result<json>> replies;
};

// Each operation text starts with a newline and its header line, ends with a tab-indented brace
// and then the closing brace, and has a fixed byte length, so any whitespace change is caught.
TEST(GqlDocuments, AreByteExact) {
  struct Case {
    std::string_view document;
    std::size_t bytes;
    std::string_view header;
  };
  const Case cases[] = {
      {ListMetric_Operation, 89, "query ListMetric {"},
      {ListDimensions_Operation, 116, "query ListDimensions ($metrics: [MetricInput!]!) {"},
      {ListEntities_Operation, 112, "query ListEntities ($metrics: [MetricInput!]!) {"},
      {ListSavedQueries_Operation, 282, "query ListSavedQueries {"},
      {BuildQueryRequest_Operation, 329, "mutation BuildQueryRequest ("},
      {CompileSqlRequest_Operation, 324, "mutation CompileSqlRequest ("},
      {BuildDimensionValuesQueryRequest_Operation, 202,
       "mutation BuildDimensionValuesQueryRequest ($metrics: [MetricInput!], $groupBy: "
       "[GroupByInput!]!) {"},
      {GetQueryResult_Operation, 145, "query GetQueryResult ($queryId: String!) {"},
      {ExecuteExportRequest_Operation, 382, "mutation ExecuteExportRequest ("},
      {GetExportResult_Operation, 187, "query GetExportResult ($queryId: String!) {"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(c.document.size(), c.bytes);
    EXPECT_TRUE(c.document.starts_with("\n" + std::string(c.header)));
    EXPECT_TRUE(c.document.ends_with("\t}\n}\n"));
  }
  EXPECT_EQ(ListMetric_Operation,
            "\nquery ListMetric {\n\tmetrics(environmentId: -1) {\n\t\tname\n\t\tdimensions "
            "{\n\t\t\tname\n\t\t}\n\t}\n}\n");
}

// Operations without variables omit the key, and an all-empty request writes an empty object.
// metrics is written as null when empty, and queryId is always written, even empty. Group-by and
// where entries drop empty fields (an empty sql gives {}), and export lists and texts are omitted
// when empty.
TEST(GqlVariables, FollowTheOmissionRules) {
  FakeGraphQL client;
  const std::vector<MetricInput> none;
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string body;  // the whole request body minus "query"
  };
  const std::vector<Case> cases = {
      {"ListMetric has no variables", [&] { (void)ListMetric(client); },
       R"({"operationName":"ListMetric"})"},
      {"ListSavedQueries has no variables", [&] { (void)ListSavedQueries(client); },
       R"({"operationName":"ListSavedQueries"})"},
      {"empty query is an empty object",
       [&] { (void)BuildQueryRequest(client, {}, {}, "", 0, {}, {}); },
       R"({"variables":{},"operationName":"BuildQueryRequest"})"},
      {"metrics always written", [&] { (void)ListDimensions(client, none); },
       R"({"variables":{"metrics":null},"operationName":"ListDimensions"})"},
      {"dimension values without metrics",
       [&] {
         (void)BuildDimensionValuesQueryRequest(client, {}, {{"trip__user_type", "", ""}});
       },
       R"({"variables":{"metrics":null,"groupBy":[{"name":"trip__user_type"}]},)"
       R"("operationName":"BuildDimensionValuesQueryRequest"})"},
      {"order-bys, wheres, limit in field order",
       [&] {
         // Only the member that is set is written, and descending only when true, so asc becomes
         // just its groupBy.
         OrderByInput desc;
         desc.Metric = MetricInput{"revenue"};
         desc.Descending = true;
         OrderByInput asc;
         asc.GroupBy = GroupByInput{"metric_time", "", ""};
         (void)CompileSqlRequest(client, {{"revenue"}}, {{"metric_time", "day", ""}}, "sq", 10,
                                 {{"a, b"}, {""}}, {desc, asc});
       },
       R"({"variables":{"metrics":[{"name":"revenue"}],)"
       R"("groupBy":[{"name":"metric_time","grain":"day"}],"savedQuery":"sq","limit":10,)"
       R"("where":[{"sql":"a, b"},{}],)"
       R"("orderBy":[{"metric":{"name":"revenue"},"descending":true},)"
       R"({"groupBy":{"name":"metric_time"}}]},"operationName":"CompileSqlRequest"})"},
      {"export lists and texts omitted when empty",
       [&] { (void)ExecuteExportRequest(client, {"q"}, {}, {"x"}, "", "s", ""); },
       R"({"variables":{"savedQueries":["q"],"excludeExports":["x"],"schema":"s"},)"
       R"("operationName":"ExecuteExportRequest"})"},
      {"query id always written", [&] { (void)GetExportResult(client, ""); },
       R"({"variables":{"queryId":""},"operationName":"GetExportResult"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    // Every call sends a request even though its result is discarded, so the last recorded body
    // belongs to this case.
    std::string body = client.bodies.back();
    // "query" comes first; the rest is compared whole, key order included.
    ASSERT_TRUE(body.starts_with(R"({"query":")"));
    // ordered_json keeps the keys in the order they were sent, which dump then reproduces.
    auto rest = nlohmann::ordered_json::parse(body);
    rest.erase("query");
    EXPECT_EQ(rest.dump(), c.body);
  }
}

// A null status, a number where sql text is expected and unknown keys all decode to defaults, and
// an absent totalPages reads 0.
TEST(GqlResponses, DecodeLeniently) {
  FakeGraphQL client;
  client.replies.push_back(
      json::parse(R"({"query":{"status":null,"jsonResult":"e30=","sql":7,"unknown":{"x":1}}})"));
  auto q = GetQueryResult(client, "q1");
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->GetQuery().GetStatus(), "");
  EXPECT_EQ(q->GetQuery().GetTotalPages(), 0);
  EXPECT_EQ(q->GetQuery().GetSql(), "");
  EXPECT_EQ(q->GetQuery().GetJsonResult(), "e30=");

  // The null list entry still counts and decodes to an empty saved query, the grain is kept as
  // sent, and a null where gives an empty template.
  client.replies.push_back(json::parse(R"({"savedQueries":[{"name":"s","queryParams":{
      "metrics":[{"name":"m"}],"groupBy":[{"name":"metric_time","grain":"DAY","datePart":null}],
      "where":null},"exports":[{"name":"e","config":{"exportAs":"TABLE"}}]}, null]})"));
  auto saved = ListSavedQueries(client);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->GetSavedQueries().size(), 2u);
  const auto& s = saved->GetSavedQueries()[0];
  EXPECT_EQ(s.GetQueryParams().GetGroupBy()[0].GetGrain(), "DAY");
  EXPECT_EQ(s.GetQueryParams().GetGroupBy()[0].GetDatePart(), "");
  EXPECT_EQ(s.GetQueryParams().GetWhere().GetWhereSqlTemplate(), "");
  EXPECT_EQ(s.GetExports()[0].GetConfig().GetExportAs(), "TABLE");
  EXPECT_EQ(saved->GetSavedQueries()[1].GetName(), "");

  // A queued transport error surfaces with its message unchanged.
  client.replies.push_back(Err("boom"));
  auto failed = ListMetric(client);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "boom");
}

// A non-200 status reports the code, its reason text and the raw body, and an unparsable body has
// its own message. GraphQL errors are joined by newlines, each prefixed by input:line from its
// location or by its file extension, with its path joined by dots. data stays null on any error,
// and an empty errors array still counts as success.
TEST(GraphQLReply, MapsStatusErrorsAndData) {
  struct Case {
    long status;
    std::string body;
    std::string error;  // empty: success
    std::string data;
  };
  const std::vector<Case> cases = {
      {200, R"({"data":{"a":1}})", "", R"({"a":1})"},
      {200, R"({"data":{"a":1},"errors":[]})", "", R"({"a":1})"},
      {502, "<html>bad</html>", "returned error 502 Bad Gateway: <html>bad</html>", "null"},
      {200, "not json", "the semantic layer's reply is not valid JSON", "null"},
      {200,
       R"({"data":null,"errors":[{"message":"m1","locations":[{"line":2,"column":3}],)"
       R"("path":["createQuery",0]},{"message":"m2","extensions":{"file":"q.graphql"}}]})",
       "input:2: createQuery.0 m1\nq.graphql: m2", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    json data;
    auto r = net::DecodeGraphQLReply(c.status, c.body, &data);
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
    EXPECT_EQ(data.dump(), c.data);
  }
}

}  // namespace
}  // namespace vyn::gql
