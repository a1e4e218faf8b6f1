// The semantic layer's GraphQL operations: each sends its fixed document with its variables
// through a GraphQL client and decodes the reply's "data" into its response record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gql/records.h"
#include "net/graphql.h"
#include "util/result.h"

namespace vyn::gql {

// The documents, byte for byte as the service expects them.
extern const std::string_view ListMetric_Operation;
// One of the fixed GraphQL documents; every operation below takes its document from one of these
// constants, so changing a constant changes what the service receives.
extern const std::string_view ListDimensions_Operation;
extern const std::string_view ListEntities_Operation;
extern const std::string_view ListSavedQueries_Operation;
extern const std::string_view BuildQueryRequest_Operation;
extern const std::string_view CompileSqlRequest_Operation;
extern const std::string_view BuildDimensionValuesQueryRequest_Operation;
extern const std::string_view GetQueryResult_Operation;
extern const std::string_view ExecuteExportRequest_Operation;
extern const std::string_view GetExportResult_Operation;

// Takes no variables; the reply decodes leniently, so a reply without "metrics" gives an empty
// list rather than an error.
Result<ListMetricResponse> ListMetric(net::GraphQLClient& client);
// Its metrics parameter matches ListDimensionsInput, whose ToJSON sends an empty list as null
// rather than leaving the key out.
Result<ListDimensionsResponse> ListDimensions(net::GraphQLClient& client,
                                              const std::vector<MetricInput>& metrics);
Result<ListEntitiesResponse> ListEntities(net::GraphQLClient& client,
                                          const std::vector<MetricInput>& metrics);
// Each saved query decodes its name, its query params and its exports; absent parts read as empty
// text or empty lists.
Result<ListSavedQueriesResponse> ListSavedQueries(net::GraphQLClient& client);
// The parameters match the fields of BuildQueryRequestInput, whose ToJSON leaves out empty lists,
// an empty savedQuery and a zero limit.
Result<BuildQueryRequestResponse> BuildQueryRequest(
    net::GraphQLClient& client, const std::vector<MetricInput>& metrics,
    const std::vector<GroupByInput>& groupBy, const std::string& savedQuery, std::int64_t limit,
    const std::vector<WhereInput>& where, const std::vector<OrderByInput>& orderBy);
// Takes the same parameters as BuildQueryRequest; CompileSqlRequestInput shares that encoding, and
// the response holds only the compiled SQL text.
Result<CompileSqlRequestResponse> CompileSqlRequest(
    net::GraphQLClient& client, const std::vector<MetricInput>& metrics,
    const std::vector<GroupByInput>& groupBy, const std::string& savedQuery, std::int64_t limit,
    const std::vector<WhereInput>& where, const std::vector<OrderByInput>& orderBy);
// Unlike BuildQueryRequest, ToJSON for BuildDimensionValuesQueryRequestInput always writes both
// "metrics" and "groupBy", as null when empty.
Result<BuildDimensionValuesQueryRequestResponse> BuildDimensionValuesQueryRequest(
    net::GraphQLClient& client, const std::vector<MetricInput>& metrics,
    const std::vector<GroupByInput>& groupBy);
// The queryId is always sent, even when empty; Status, Error and JsonResult come back as plain
// text, and TotalPages comes back as 0 when absent.
Result<GetQueryResultResponse> GetQueryResult(net::GraphQLClient& client,
                                              const std::string& queryId);
// Empty lists and empty strings among these parameters are left out of ExecuteExportRequestInput's
// JSON, so an empty exportAs sends no "exportAs" key.
Result<ExecuteExportRequestResponse> ExecuteExportRequest(
    net::GraphQLClient& client, const std::vector<std::string>& savedQueries,
    const std::vector<std::string>& includeExports, const std::vector<std::string>& excludeExports,
    const ExportDestinationType& exportAs, const std::string& schema, const std::string& alias);
Result<GetExportResultResponse> GetExportResult(net::GraphQLClient& client,
                                                const std::string& queryId);

}  // namespace vyn::gql
