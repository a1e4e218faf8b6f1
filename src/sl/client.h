// The one interface through which the `sl` commands reach the semantic-layer service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/cli.h"
#include "gql/operations.h"
#include "net/graphql.h"
#include "sl/json_result.h"
#include "util/result.h"

namespace vyn::state {
class Manager;
}

namespace vyn::sl {

using Names = std::vector<std::string>;

class Client {
 public:
  virtual ~Client() = default;
  // The SQL the service would run for the query.
  virtual Result<std::string> CompileSql(const Names& metrics, const Names& groupBy,
                                         const std::string& savedQuery, const Names& orderBy,
                                         std::int64_t limit, const Names& where) = 0;
  // Starts the exports of one saved query; returns the export job's query id.
  virtual Result<std::string> ExecuteExport(const std::string& savedQuery,
                                            const Names& includeExports,
                                            const Names& excludeExports, const std::string& alias,
                                            const std::string& exportAs,
                                            const std::string& schema) = 0;
  virtual Result<std::string> ExecuteExportAll(const Names& savedQueries, const Names& exports) = 0;
  virtual Result<gql::GetExportResultQueryExportStatusExportJobResult> GetExportJobStatus(
      const std::string& queryId) = 0;
  virtual Result<gql::ListDimensionsResponse> ListDimensions(const Names& metrics) = 0;
  virtual Result<gql::ListEntitiesResponse> ListEntities(const Names& metrics) = 0;
  virtual Result<gql::ListMetricResponse> ListMetrics() = 0;
  virtual Result<gql::ListSavedQueriesResponse> ListSavedQueries() = 0;
  // Starts a query for the distinct values of one dimension; returns its query id.
  virtual Result<std::string> MakeDimensionValuesQuery(const Names& metrics,
                                                       const std::string& dimension) = 0;
  // Starts a query; returns its query id.
  virtual Result<std::string> MakeQuery(const Names& metrics, const Names& groupBy,
                                        const std::string& savedQuery, const Names& orderBy,
                                        std::int64_t limit, const Names& where) = 0;
  // Asks for the query's status every 200 ms until it is "SUCCESSFUL" or "FAILED".
  virtual Result<gql::GetQueryResultQueryQueryResult> PollForQueryCompletion(
      const std::string& queryId) = 0;
  // Waits for the query and decodes its result; a "FAILED" query is an error.
  virtual Result<JsonResultFromSl> PollForQueryResult(const std::string& queryId) = 0;
  // The pause between two polls (of a query here, of an export job in the export commands).
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Adds the identification headers to every request of the semantic-layer client.
struct semanticLayerClientTransport {
  std::string requestSource;
  const config::CLI* config = nullptr;
  std::string invocationId;  // read once, when the client is made

  std::vector<net::Header> Headers() const;
};

class SemanticLayerClient final : public Client {
 public:
  // `sleep` paces the polls; empty means a real sleep.
  SemanticLayerClient(std::unique_ptr<net::GraphQLClient> graphqlClient, Sleeper sleep = {});

  Result<std::string> CompileSql(const Names& metrics, const Names& groupBy,
                                 const std::string& savedQuery, const Names& orderBy,
                                 std::int64_t limit, const Names& where) override;
  Result<std::string> ExecuteExport(const std::string& savedQuery, const Names& includeExports,
                                    const Names& excludeExports, const std::string& alias,
                                    const std::string& exportAs,
                                    const std::string& schema) override;
  Result<std::string> ExecuteExportAll(const Names& savedQueries, const Names& exports) override;
  Result<gql::GetExportResultQueryExportStatusExportJobResult> GetExportJobStatus(
      const std::string& queryId) override;
  Result<gql::ListDimensionsResponse> ListDimensions(const Names& metrics) override;
  Result<gql::ListEntitiesResponse> ListEntities(const Names& metrics) override;
  Result<gql::ListMetricResponse> ListMetrics() override;
  Result<gql::ListSavedQueriesResponse> ListSavedQueries() override;
  Result<std::string> MakeDimensionValuesQuery(const Names& metrics,
                                               const std::string& dimension) override;
  Result<std::string> MakeQuery(const Names& metrics, const Names& groupBy,
                                const std::string& savedQuery, const Names& orderBy,
                                std::int64_t limit, const Names& where) override;
  Result<gql::GetQueryResultQueryQueryResult> PollForQueryCompletion(
      const std::string& queryId) override;
  Result<JsonResultFromSl> PollForQueryResult(const std::string& queryId) override;
  void Sleep(std::chrono::milliseconds duration) override { sleep_(duration); }

 private:
  std::unique_ptr<net::GraphQLClient> graphqlClient_;
  Sleeper sleep_;
};

// A client for the configured project, naming its most recent invocation in every request.
// Fails, without sending anything, when the cache holds no invocation of the project.
Result<std::unique_ptr<Client>> NewSemanticLayerClient(const config::CLI& config,
                                                       state::Manager& cache,
                                                       const std::string& requestSource);

// The user-facing form of a failed GraphQL call.
Error handleGqlError(const Error& error);

// Order-by texts ("-" prefix for descending) as order entries: requested metrics, then
// metric_time and names holding "__" as group-bys, anything else as a metric.
std::vector<gql::OrderByInput> getOrderByInputsFromString(const Names& orderBy,
                                                          const Names& metrics);

}  // namespace vyn::sl
