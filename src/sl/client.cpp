/*
 * Turns the sl commands' name lists into GraphQL inputs, sends one request through the owned
 * GraphQL client and reduces each reply to the part wanted, usually a query id; every error passes
 * through handleGqlError. A query is started with MakeQuery or MakeDimensionValuesQuery, then
 * PollForQueryCompletion asks for its status every 200 ms through the sleeper until it is
 * SUCCESSFUL or FAILED, and PollForQueryResult decodes the JSON result. NewSemanticLayerClient
 * fixes the identification headers once, from the config and the cache's latest invocation id.
 */
#include "sl/client.h"

#include <thread>

#include <fmt/format.h>

#include "state/manager.h"

namespace vyn::sl {
namespace {

constexpr std::chrono::milliseconds kPollInterval{200};
// Searched for anywhere in an error message; when found, the user is told to generate artifacts
// first.
constexpr std::string_view kMissingManifest = "Unable to get semantic manifest from cloud cli";

std::vector<gql::MetricInput> metricInputs(const Names& metrics) {
  std::vector<gql::MetricInput> out;
  out.reserve(metrics.size());
  for (const auto& m : metrics) out.push_back({m});
  return out;
}

std::vector<gql::GroupByInput> groupByInputs(const Names& groupBy) {
  std::vector<gql::GroupByInput> out;
  out.reserve(groupBy.size());
  // Only the name is set; the other two fields stay empty.
  for (const auto& g : groupBy) out.push_back({g, "", ""});
  return out;
}

std::vector<gql::WhereInput> whereInputs(const Names& where) {
  std::vector<gql::WhereInput> out;
  out.reserve(where.size());
  for (const auto& w : where) out.push_back({w});
  return out;
}

// ASCII letters only; other bytes are unchanged, e.g. "table" becomes "TABLE".
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

template <class T>
Result<T> translated(Result<T> result) {
  if (!result) return tl::unexpected(handleGqlError(result.error()));
  return result;
}

}  // namespace

Error handleGqlError(const Error& error) {
  if (error.message().find(kMissingManifest) != std::string::npos) {
    return Error(
        "error querying against the semantic layer: ensure that you've ran an artifacts "
        "generating vyn command prior to running SL commands");
  }
  return Error("error querying against the semantic layer: " + error.message());
}

// e.g. orderBy {"-revenue", "metric_time", "customer__region", "foo"} with metrics {"revenue"}:
// revenue descending as a metric, the next two as group-bys, "foo" as a metric; a name in
// `metrics` stays a metric even if it holds "__".
std::vector<gql::OrderByInput> getOrderByInputsFromString(const Names& orderBy,
                                                          const Names& metrics) {
  std::vector<gql::OrderByInput> out;
  out.reserve(orderBy.size());
  for (const auto& text : orderBy) {
    gql::OrderByInput entry;
    // An empty text or a lone "-" leaves an empty name, which becomes a metric.
    entry.Descending = !text.empty() && text.front() == '-';
    std::string name = entry.Descending ? text.substr(1) : text;
    const bool isMetric = std::find(metrics.begin(), metrics.end(), name) != metrics.end();
    if (!isMetric && (name == "metric_time" || name.find("__") != std::string::npos)) {
      entry.GroupBy = gql::GroupByInput{name, "", ""};
    } else {
      entry.Metric = gql::MetricInput{name};
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<net::Header> semanticLayerClientTransport::Headers() const {
  // The token, version and project id are read from the config at each call; the client's creator
  // calls this once, so the headers are fixed for the client's life.
  return {{"authorization", fmt::format("Bearer {}", config->TokenValue)},
          {"x-vyn-cli-version", config->Version},
          {"invocationId", invocationId},
          {"projectId", config->ProjectID},
          {"x-vyn-partner-source", requestSource}};
}

SemanticLayerClient::SemanticLayerClient(std::unique_ptr<net::GraphQLClient> graphqlClient,
                                         Sleeper sleep)
    : graphqlClient_(std::move(graphqlClient)), sleep_(std::move(sleep)) {
  // An empty sleeper is replaced by a real sleep, so sleep_ is always callable.
  if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

Result<std::string> SemanticLayerClient::CompileSql(const Names& metrics, const Names& groupBy,
                                                    const std::string& savedQuery,
                                                    const Names& orderBy, std::int64_t limit,
                                                    const Names& where) {
  return translated(gql::CompileSqlRequest(
                        *graphqlClient_, metricInputs(metrics), groupByInputs(groupBy), savedQuery,
                        limit, whereInputs(where), getOrderByInputsFromString(orderBy, metrics)))
      .map([](const gql::CompileSqlRequestResponse& r) { return r.GetCompileSql().GetSql(); });
}

Result<std::string> SemanticLayerClient::MakeQuery(const Names& metrics, const Names& groupBy,
                                                   const std::string& savedQuery,
                                                   const Names& orderBy, std::int64_t limit,
                                                   const Names& where) {
  return translated(gql::BuildQueryRequest(
                        *graphqlClient_, metricInputs(metrics), groupByInputs(groupBy), savedQuery,
                        limit, whereInputs(where), getOrderByInputsFromString(orderBy, metrics)))
      .map([](const gql::BuildQueryRequestResponse& r) { return r.GetCreateQuery().GetQueryId(); });
}

Result<std::string> SemanticLayerClient::ExecuteExport(
    const std::string& savedQuery, const Names& includeExports, const Names& excludeExports,
    const std::string& alias, const std::string& exportAs, const std::string& schema) {
  // The single saved query is sent as a one-item list, and the export format is upper-cased.
  return translated(gql::ExecuteExportRequest(*graphqlClient_, {savedQuery}, includeExports,
                                              excludeExports, upper(exportAs), schema, alias))
      .map([](const gql::ExecuteExportRequestResponse& r) {
        return r.GetExecuteExport().GetQueryId();
      });
}

Result<std::string> SemanticLayerClient::ExecuteExportAll(const Names& savedQueries,
                                                          const Names& exports) {
  // Exclusions, export format, schema and alias are left empty.
  return translated(
             gql::ExecuteExportRequest(*graphqlClient_, savedQueries, exports, {}, "", "", ""))
      .map([](const gql::ExecuteExportRequestResponse& r) {
        return r.GetExecuteExport().GetQueryId();
      });
}

Result<gql::GetExportResultQueryExportStatusExportJobResult>
SemanticLayerClient::GetExportJobStatus(const std::string& queryId) {
  return translated(gql::GetExportResult(*graphqlClient_, queryId))
      .map([](const gql::GetExportResultResponse& r) { return r.GetQueryExportStatus(); });
}

Result<gql::ListDimensionsResponse> SemanticLayerClient::ListDimensions(const Names& metrics) {
  return translated(gql::ListDimensions(*graphqlClient_, metricInputs(metrics)));
}

Result<gql::ListEntitiesResponse> SemanticLayerClient::ListEntities(const Names& metrics) {
  return translated(gql::ListEntities(*graphqlClient_, metricInputs(metrics)));
}

Result<gql::ListMetricResponse> SemanticLayerClient::ListMetrics() {
  return translated(gql::ListMetric(*graphqlClient_));
}

Result<gql::ListSavedQueriesResponse> SemanticLayerClient::ListSavedQueries() {
  return translated(gql::ListSavedQueries(*graphqlClient_));
}

Result<std::string> SemanticLayerClient::MakeDimensionValuesQuery(const Names& metrics,
                                                                  const std::string& dimension) {
  // The dimension is sent as the only group-by.
  return translated(gql::BuildDimensionValuesQueryRequest(*graphqlClient_, metricInputs(metrics),
                                                          groupByInputs({dimension})))
      .map([](const gql::BuildDimensionValuesQueryRequestResponse& r) {
        return r.GetCreateDimensionValuesQuery().GetQueryId();
      });
}

Result<gql::GetQueryResultQueryQueryResult> SemanticLayerClient::PollForQueryCompletion(
    const std::string& queryId) {
  // No attempt limit: the loop ends only on a final status or a failed request, and any other
  // status leads to another poll.
  for (;;) {
    auto reply = gql::GetQueryResult(*graphqlClient_, queryId);
    if (!reply) return tl::unexpected(handleGqlError(reply.error()));
    const auto& query = reply->GetQuery();
    if (query.GetStatus() == "SUCCESSFUL" || query.GetStatus() == "FAILED") return query;
    sleep_(kPollInterval);
  }
}

Result<JsonResultFromSl> SemanticLayerClient::PollForQueryResult(const std::string& queryId) {
  auto query = PollForQueryCompletion(queryId);
  if (!query) return Err(query.error());
  // A FAILED query becomes an error carrying the service's message.
  if (query->GetStatus() != "SUCCESSFUL") {
    return Errf("error querying against the semantic layer: {}", query->GetError());
  }
  // The result arrives base64-encoded; it is decoded before it is parsed.
  auto bytes = DecodeBase64(query->GetJsonResult());
  if (!bytes) return Err(bytes.error());
  return ParseJsonResult(*bytes);
}

Result<std::unique_ptr<Client>> NewSemanticLayerClient(const config::CLI& config,
                                                       state::Manager& cache,
                                                       const std::string& requestSource) {
  // Checked before any request is built, so a missing invocation sends nothing.
  auto invocationId = cache.GetLatestInvocationID();
  if (!invocationId) {
    return Err("error: No recent invocations found, please run a manifest generating command");
  }
  semanticLayerClientTransport transport{requestSource, &config, *invocationId};
  // The endpoint is SemanticLayerURL followed by "/api/private/graphql".
  auto graphql = std::make_unique<net::HTTPGraphQLClient>(
      fmt::format("{}/api/private/graphql", config.SemanticLayerURL),
      net::Transport(transport.Headers()));
  // Built with the default sleeper, so polls really wait.
  return std::unique_ptr<Client>(std::make_unique<SemanticLayerClient>(std::move(graphql)));
}

}  // namespace vyn::sl
