/*
 * Wraps each GraphQL operation in a typed call. The operation text is a fixed document, the
 * arguments are gathered into the matching input record, and send passes both through the caller's
 * GraphQLClient and reads the reply's data into the response record. Operations that take no
 * arguments send no variables at all. The create and execute mutations answer with a query id,
 * which GetQueryResult and GetExportResult take to fetch the outcome, while CompileSqlRequest
 * returns the SQL directly.
 */
#include "gql/operations.h"

namespace vyn::gql {
namespace {

// 89 bytes.
const char* const kListMetricDocument =
    "\n"
    "query ListMetric {\n"
    "\tmetrics(environmentId: -1) {\n"
    "\t\tname\n"
    "\t\tdimensions {\n"
    "\t\t\tname\n"
    "\t\t}\n"
    "\t}\n"
    "}\n";

// 116 bytes.
const char* const kListDimensionsDocument =
    "\n"
    "query ListDimensions ($metrics: [MetricInput!]!) {\n"
    "\tdimensions(environmentId: -1, metrics: $metrics) {\n"
    "\t\tname\n"
    "\t}\n"
    "}\n";

// 112 bytes.
const char* const kListEntitiesDocument =
    "\n"
    "query ListEntities ($metrics: [MetricInput!]!) {\n"
    "\tentities(environmentId: -1, metrics: $metrics) {\n"
    "\t\tname\n"
    "\t}\n"
    "}\n";

// 282 bytes.
const char* const kListSavedQueriesDocument =
    "\n"
    "query ListSavedQueries {\n"
    "\tsavedQueries(environmentId: -1) {\n"
    "\t\tname\n"
    "\t\tqueryParams {\n"
    "\t\t\tmetrics {\n"
    "\t\t\t\tname\n"
    "\t\t\t}\n"
    "\t\t\tgroupBy {\n"
    "\t\t\t\tname\n"
    "\t\t\t\tgrain\n"
    "\t\t\t\tdatePart\n"
    "\t\t\t}\n"
    "\t\t\twhere {\n"
    "\t\t\t\twhereSqlTemplate\n"
    "\t\t\t}\n"
    "\t\t}\n"
    "\t\texports {\n"
    "\t\t\tname\n"
    "\t\t\tconfig {\n"
    "\t\t\t\talias\n"
    "\t\t\t\tschema\n"
    "\t\t\t\texportAs\n"
    "\t\t\t}\n"
    "\t\t}\n"
    "\t}\n"
    "}\n";

// 329 bytes.
const char* const kBuildQueryRequestDocument =
    "\n"
    "mutation BuildQueryRequest ($metrics: [MetricInput!], $groupBy: [GroupByInput!], $savedQuery: "
    "String, $limit: Int, $where: [WhereInput!], $orderBy: [OrderByInput!]) {\n"
    "\tcreateQuery(environmentId: -1, savedQuery: $savedQuery, metrics: $metrics, groupBy: "
    "$groupBy, limit: $limit, where: $where, orderBy: $orderBy) {\n"
    "\t\tqueryId\n"
    "\t}\n"
    "}\n";

// 324 bytes.
const char* const kCompileSqlRequestDocument =
    "\n"
    "mutation CompileSqlRequest ($metrics: [MetricInput!], $groupBy: [GroupByInput!], $savedQuery: "
    "String, $limit: Int, $where: [WhereInput!], $orderBy: [OrderByInput!]) {\n"
    "\tcompileSql(environmentId: -1, savedQuery: $savedQuery, metrics: $metrics, groupBy: "
    "$groupBy, limit: $limit, where: $where, orderBy: $orderBy) {\n"
    "\t\tsql\n"
    "\t}\n"
    "}\n";

// 202 bytes.
const char* const kBuildDimensionValuesQueryRequestDocument =
    "\n"
    "mutation BuildDimensionValuesQueryRequest ($metrics: [MetricInput!], $groupBy: "
    "[GroupByInput!]!) {\n"
    "\tcreateDimensionValuesQuery(environmentId: -1, metrics: $metrics, groupBy: $groupBy) {\n"
    "\t\tqueryId\n"
    "\t}\n"
    "}\n";

// 145 bytes.
const char* const kGetQueryResultDocument =
    "\n"
    "query GetQueryResult ($queryId: String!) {\n"
    "\tquery(environmentId: -1, queryId: $queryId) {\n"
    "\t\tsql\n"
    "\t\tstatus\n"
    "\t\terror\n"
    "\t\ttotalPages\n"
    "\t\tjsonResult\n"
    "\t}\n"
    "}\n";

// 382 bytes.
const char* const kExecuteExportRequestDocument =
    "\n"
    "mutation ExecuteExportRequest ($savedQueries: [String!], $includeExports: [String!], "
    "$excludeExports: [String!], $exportAs: ExportDestinationType, $schema: String, $alias: "
    "String) {\n"
    "\texecuteExport(environmentId: -1, savedQueries: $savedQueries, includeExports: "
    "$includeExports, excludeExports: $excludeExports, alias: $alias, exportAs: $exportAs, schema: "
    "$schema) {\n"
    "\t\tqueryId\n"
    "\t}\n"
    "}\n";

// 187 bytes.
const char* const kGetExportResultDocument =
    "\n"
    "query GetExportResult ($queryId: String!) {\n"
    "\tqueryExportStatus(environmentId: -1, queryId: $queryId) {\n"
    "\t\tstatus\n"
    "\t\terror\n"
    "\t\texportedDestinations {\n"
    "\t\t\tdestination\n"
    "\t\t\ttype\n"
    "\t\t\terror\n"
    "\t\t}\n"
    "\t}\n"
    "}\n";

// Shared by every operation. The name given here travels with the document, and every call below
// passes the same name the document declares, so keep the two equal when editing either.
template <class Response>
Result<Response> send(net::GraphQLClient& client, std::string_view name, std::string_view document,
                      std::optional<nlohmann::ordered_json> variables) {
  net::GraphQLRequest request{std::string(name), std::string(document), std::move(variables)};
  // On a failed request its error is returned as is, and no response record is made.
  nlohmann::json data;
  Result<void> sent = client.MakeRequest(request, &data);
  if (!sent) return Err(sent.error());
  Response out;
  // Response must be default constructible. FromJSON reads the data into it, and nothing here
  // checks how much of the data it used.
  FromJSON(data, &out);
  return out;
}

}  // namespace

// Each view spans its literal up to the terminating NUL, so its size is the byte count noted above
// the document. It stays valid for the whole program because it points into a string literal.
const std::string_view ListMetric_Operation = kListMetricDocument;
const std::string_view ListDimensions_Operation = kListDimensionsDocument;
const std::string_view ListEntities_Operation = kListEntitiesDocument;
const std::string_view ListSavedQueries_Operation = kListSavedQueriesDocument;
const std::string_view BuildQueryRequest_Operation = kBuildQueryRequestDocument;
const std::string_view CompileSqlRequest_Operation = kCompileSqlRequestDocument;
const std::string_view BuildDimensionValuesQueryRequest_Operation =
    kBuildDimensionValuesQueryRequestDocument;
const std::string_view GetQueryResult_Operation = kGetQueryResultDocument;
const std::string_view ExecuteExportRequest_Operation = kExecuteExportRequestDocument;
const std::string_view GetExportResult_Operation = kGetExportResultDocument;

// The document declares no variables, so nullopt is passed instead of an empty object.
Result<ListMetricResponse> ListMetric(net::GraphQLClient& client) {
  return send<ListMetricResponse>(client, "ListMetric", ListMetric_Operation, std::nullopt);
}

// The metrics become the document's required $metrics list.
Result<ListDimensionsResponse> ListDimensions(net::GraphQLClient& client,
                                              const std::vector<MetricInput>& metrics) {
  ListDimensionsInput v;
  v.Metrics = metrics;
  return send<ListDimensionsResponse>(client, "ListDimensions", ListDimensions_Operation,
                                      ToJSON(v));
}

// Same shape as ListDimensions, but asks for the entities field instead.
Result<ListEntitiesResponse> ListEntities(net::GraphQLClient& client,
                                          const std::vector<MetricInput>& metrics) {
  ListEntitiesInput v;
  v.Metrics = metrics;
  return send<ListEntitiesResponse>(client, "ListEntities", ListEntities_Operation, ToJSON(v));
}

// Reads each saved query's parameters and exports, with no variables.
Result<ListSavedQueriesResponse> ListSavedQueries(net::GraphQLClient& client) {
  return send<ListSavedQueriesResponse>(client, "ListSavedQueries", ListSavedQueries_Operation,
                                        std::nullopt);
}

// Every argument is set on the input record, even when empty; how such values appear in the
// variables is up to ToJSON. The reply carries only the id of the created query, to be read later
// with GetQueryResult.
Result<BuildQueryRequestResponse> BuildQueryRequest(
    net::GraphQLClient& client, const std::vector<MetricInput>& metrics,
    const std::vector<GroupByInput>& groupBy, const std::string& savedQuery, std::int64_t limit,
    const std::vector<WhereInput>& where, const std::vector<OrderByInput>& orderBy) {
  BuildQueryRequestInput v;
  v.Metrics = metrics;
  v.GroupBy = groupBy;
  v.SavedQuery = savedQuery;
  v.Limit = limit;
  v.Where = where;
  v.OrderBy = orderBy;
  return send<BuildQueryRequestResponse>(client, "BuildQueryRequest", BuildQueryRequest_Operation,
                                         ToJSON(v));
}

// Takes the same arguments as BuildQueryRequest and fills the same fields, but the compileSql
// field returns the SQL text instead of a query id.
Result<CompileSqlRequestResponse> CompileSqlRequest(
    net::GraphQLClient& client, const std::vector<MetricInput>& metrics,
    const std::vector<GroupByInput>& groupBy, const std::string& savedQuery, std::int64_t limit,
    const std::vector<WhereInput>& where, const std::vector<OrderByInput>& orderBy) {
  CompileSqlRequestInput v;
  v.Metrics = metrics;
  v.GroupBy = groupBy;
  v.SavedQuery = savedQuery;
  v.Limit = limit;
  v.Where = where;
  v.OrderBy = orderBy;
  return send<CompileSqlRequestResponse>(client, "CompileSqlRequest", CompileSqlRequest_Operation,
                                         ToJSON(v));
}

// In this document $groupBy is a required list while $metrics may be null. The reply is a query id
// for GetQueryResult.
Result<BuildDimensionValuesQueryRequestResponse> BuildDimensionValuesQueryRequest(
    net::GraphQLClient& client, const std::vector<MetricInput>& metrics,
    const std::vector<GroupByInput>& groupBy) {
  BuildDimensionValuesQueryRequestInput v;
  v.Metrics = metrics;
  v.GroupBy = groupBy;
  return send<BuildDimensionValuesQueryRequestResponse>(client, "BuildDimensionValuesQueryRequest",
                                                        BuildDimensionValuesQueryRequest_Operation,
                                                        ToJSON(v));
}

// Takes a query id, such as one returned by createQuery or createDimensionValuesQuery, and reads
// its SQL, status, error, page count and JSON result.
Result<GetQueryResultResponse> GetQueryResult(net::GraphQLClient& client,
                                              const std::string& queryId) {
  GetQueryResultInput v;
  v.QueryId = queryId;
  return send<GetQueryResultResponse>(client, "GetQueryResult", GetQueryResult_Operation,
                                      ToJSON(v));
}

// The document passes alias, exportAs and schema to the field in a different order from these
// parameters. GraphQL binds variables by name, so the order does not matter.
Result<ExecuteExportRequestResponse> ExecuteExportRequest(
    net::GraphQLClient& client, const std::vector<std::string>& savedQueries,
    const std::vector<std::string>& includeExports, const std::vector<std::string>& excludeExports,
    const ExportDestinationType& exportAs, const std::string& schema, const std::string& alias) {
  ExecuteExportRequestInput v;
  v.SavedQueries = savedQueries;
  v.IncludeExports = includeExports;
  v.ExcludeExports = excludeExports;
  v.ExportAs = exportAs;
  v.Schema = schema;
  v.Alias = alias;
  return send<ExecuteExportRequestResponse>(client, "ExecuteExportRequest",
                                            ExecuteExportRequest_Operation, ToJSON(v));
}

// Takes the query id from ExecuteExportRequest and reads the export's status and error, along with
// each exported destination and its type and error.
Result<GetExportResultResponse> GetExportResult(net::GraphQLClient& client,
                                                const std::string& queryId) {
  GetExportResultInput v;
  v.QueryId = queryId;
  return send<GetExportResultResponse>(client, "GetExportResult", GetExportResult_Operation,
                                       ToJSON(v));
}

}  // namespace vyn::gql
