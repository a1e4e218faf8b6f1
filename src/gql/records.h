// Input, variables and response records of the semantic layer's GraphQL operations. Every field
// has a read accessor named Get<Field>; response records decode leniently (a missing or null key
// reads as empty text, an empty list or zero; unknown keys are ignored).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// A field and its accessor.
#define VYN_GQL_FIELD(Type, Name) \
  Type Name{};                    \
  const Type& Get##Name() const { return Name; }

namespace vyn::gql {

using QueryStatus = std::string;
using ExportDestinationType = std::string;
using TimeGranularity = std::string;
using DatePart = std::string;

// --- input records -----------------------------------------------------------------------------

struct MetricInput {
  // ToJSON always writes this field, even when it is empty.
  VYN_GQL_FIELD(std::string, Name)
};
struct GroupByInput {
  // Name, Grain and DatePart are each left out of the JSON when empty.
  VYN_GQL_FIELD(std::string, Name)
  VYN_GQL_FIELD(TimeGranularity, Grain)
  VYN_GQL_FIELD(gql::DatePart, DatePart)
};
struct WhereInput {
  // Left out of the JSON when empty, which gives {}.
  VYN_GQL_FIELD(std::string, Sql)
};
// Carries exactly one of Metric and GroupBy.
struct OrderByInput {
  // ToJSON writes whichever optionals are set; Descending starts false through the macro's {}
  // initializer and is written only when true.
  VYN_GQL_FIELD(std::optional<MetricInput>, Metric)
  VYN_GQL_FIELD(std::optional<GroupByInput>, GroupBy)
  VYN_GQL_FIELD(bool, Descending)
};

// Ordered JSON keeps keys in the order they are written, so the request body lists them in a fixed
// order.
nlohmann::ordered_json ToJSON(const MetricInput& v);
nlohmann::ordered_json ToJSON(const GroupByInput& v);
nlohmann::ordered_json ToJSON(const WhereInput& v);
nlohmann::ordered_json ToJSON(const OrderByInput& v);

// --- variables records -------------------------------------------------------------------------

struct ListDimensionsInput {
  // ToJSON always writes "metrics", as null when this list is empty.
  VYN_GQL_FIELD(std::vector<MetricInput>, Metrics)
};
struct ListEntitiesInput {
  VYN_GQL_FIELD(std::vector<MetricInput>, Metrics)
};
// Both lists are always written, each as null when empty.
struct BuildDimensionValuesQueryRequestInput {
  VYN_GQL_FIELD(std::vector<MetricInput>, Metrics)
  VYN_GQL_FIELD(std::vector<GroupByInput>, GroupBy)
};
// Limit starts at 0 through the macro's {} initializer, and ToJSON treats 0 as no limit and leaves
// it out. Empty lists and an empty SavedQuery are left out too.
struct BuildQueryRequestInput {
  VYN_GQL_FIELD(std::vector<MetricInput>, Metrics)
  VYN_GQL_FIELD(std::vector<GroupByInput>, GroupBy)
  VYN_GQL_FIELD(std::string, SavedQuery)
  VYN_GQL_FIELD(std::int64_t, Limit)
  VYN_GQL_FIELD(std::vector<WhereInput>, Where)
  VYN_GQL_FIELD(std::vector<OrderByInput>, OrderBy)
};
// Encoded by the same helper as BuildQueryRequestInput, so the same fields are left out when
// empty.
struct CompileSqlRequestInput {
  VYN_GQL_FIELD(std::vector<MetricInput>, Metrics)
  VYN_GQL_FIELD(std::vector<GroupByInput>, GroupBy)
  VYN_GQL_FIELD(std::string, SavedQuery)
  VYN_GQL_FIELD(std::int64_t, Limit)
  VYN_GQL_FIELD(std::vector<WhereInput>, Where)
  VYN_GQL_FIELD(std::vector<OrderByInput>, OrderBy)
};
// Each list and text field is left out of the JSON when empty.
struct ExecuteExportRequestInput {
  VYN_GQL_FIELD(std::vector<std::string>, SavedQueries)
  VYN_GQL_FIELD(std::vector<std::string>, IncludeExports)
  VYN_GQL_FIELD(std::vector<std::string>, ExcludeExports)
  VYN_GQL_FIELD(ExportDestinationType, ExportAs)
  VYN_GQL_FIELD(std::string, Schema)
  VYN_GQL_FIELD(std::string, Alias)
};
// QueryId is always written, even when empty.
struct GetQueryResultInput {
  VYN_GQL_FIELD(std::string, QueryId)
};
struct GetExportResultInput {
  VYN_GQL_FIELD(std::string, QueryId)
};

nlohmann::ordered_json ToJSON(const ListDimensionsInput& v);
nlohmann::ordered_json ToJSON(const ListEntitiesInput& v);
nlohmann::ordered_json ToJSON(const BuildDimensionValuesQueryRequestInput& v);
nlohmann::ordered_json ToJSON(const BuildQueryRequestInput& v);
nlohmann::ordered_json ToJSON(const CompileSqlRequestInput& v);
nlohmann::ordered_json ToJSON(const ExecuteExportRequestInput& v);
nlohmann::ordered_json ToJSON(const GetQueryResultInput& v);
nlohmann::ordered_json ToJSON(const GetExportResultInput& v);

// --- response records --------------------------------------------------------------------------

struct ListMetricMetricsMetricDimensionsDimension {
  VYN_GQL_FIELD(std::string, Name)
};
// Dimensions is decoded from the metric's own "dimensions" list, by name only.
struct ListMetricMetricsMetric {
  VYN_GQL_FIELD(std::string, Name)
  VYN_GQL_FIELD(std::vector<ListMetricMetricsMetricDimensionsDimension>, Dimensions)
};
struct ListMetricResponse {
  VYN_GQL_FIELD(std::vector<ListMetricMetricsMetric>, Metrics)
};

struct ListDimensionsDimensionsDimension {
  VYN_GQL_FIELD(std::string, Name)
};
struct ListDimensionsResponse {
  VYN_GQL_FIELD(std::vector<ListDimensionsDimensionsDimension>, Dimensions)
};

struct ListEntitiesEntitiesEntity {
  VYN_GQL_FIELD(std::string, Name)
};
struct ListEntitiesResponse {
  VYN_GQL_FIELD(std::vector<ListEntitiesEntitiesEntity>, Entities)
};

// Decoded from "queryParams.metrics", with only "name" read.
struct ListSavedQueriesSavedQueriesSavedQueryQueryParamsMetricsSavedQueryMetricParam {
  VYN_GQL_FIELD(std::string, Name)
};
struct ListSavedQueriesSavedQueriesSavedQueryQueryParamsGroupBySavedQueryGroupByParam {
  VYN_GQL_FIELD(std::string, Name)
  VYN_GQL_FIELD(TimeGranularity, Grain)
  VYN_GQL_FIELD(gql::DatePart, DatePart)
};
// Read from the "where" object's "whereSqlTemplate"; it is empty when either is missing.
struct ListSavedQueriesSavedQueriesSavedQueryQueryParamsWhereWhereFilter {
  VYN_GQL_FIELD(std::string, WhereSqlTemplate)
};
struct ListSavedQueriesSavedQueriesSavedQueryQueryParams {
  VYN_GQL_FIELD(
      std::vector<ListSavedQueriesSavedQueriesSavedQueryQueryParamsMetricsSavedQueryMetricParam>,
      Metrics)
  VYN_GQL_FIELD(
      std::vector<ListSavedQueriesSavedQueriesSavedQueryQueryParamsGroupBySavedQueryGroupByParam>,
      GroupBy)
  VYN_GQL_FIELD(ListSavedQueriesSavedQueriesSavedQueryQueryParamsWhereWhereFilter, Where)
};
// Decoded from the export's "config" object; any field missing there reads as empty text.
struct ListSavedQueriesSavedQueriesSavedQueryExportsExportConfig {
  VYN_GQL_FIELD(std::string, Alias)
  VYN_GQL_FIELD(std::string, Schema)
  VYN_GQL_FIELD(ExportDestinationType, ExportAs)
};
struct ListSavedQueriesSavedQueriesSavedQueryExportsExport {
  VYN_GQL_FIELD(std::string, Name)
  VYN_GQL_FIELD(ListSavedQueriesSavedQueriesSavedQueryExportsExportConfig, Config)
};
struct ListSavedQueriesSavedQueriesSavedQuery {
  VYN_GQL_FIELD(std::string, Name)
  VYN_GQL_FIELD(ListSavedQueriesSavedQueriesSavedQueryQueryParams, QueryParams)
  VYN_GQL_FIELD(std::vector<ListSavedQueriesSavedQueriesSavedQueryExportsExport>, Exports)
};
struct ListSavedQueriesResponse {
  VYN_GQL_FIELD(std::vector<ListSavedQueriesSavedQueriesSavedQuery>, SavedQueries)
};

// QueryId is empty when "createQuery" or its "queryId" is missing or not a string.
struct BuildQueryRequestCreateQueryCreateQueryResult {
  VYN_GQL_FIELD(std::string, QueryId)
};
struct BuildQueryRequestResponse {
  VYN_GQL_FIELD(BuildQueryRequestCreateQueryCreateQueryResult, CreateQuery)
};

struct CompileSqlRequestCompileSqlCompileSqlResult {
  VYN_GQL_FIELD(std::string, Sql)
};
struct CompileSqlRequestResponse {
  VYN_GQL_FIELD(CompileSqlRequestCompileSqlCompileSqlResult, CompileSql)
};

struct BuildDimensionValuesQueryRequestCreateDimensionValuesQueryCreateDimensionValuesQueryResult {
  VYN_GQL_FIELD(std::string, QueryId)
};
struct BuildDimensionValuesQueryRequestResponse {
  VYN_GQL_FIELD(
      BuildDimensionValuesQueryRequestCreateDimensionValuesQueryCreateDimensionValuesQueryResult,
      CreateDimensionValuesQuery)
};

// TotalPages is 0 when it is absent or not an integer. JsonResult is the reply's "jsonResult"
// string, kept undecoded.
struct GetQueryResultQueryQueryResult {
  VYN_GQL_FIELD(std::string, Sql)
  VYN_GQL_FIELD(QueryStatus, Status)
  VYN_GQL_FIELD(std::string, Error)
  VYN_GQL_FIELD(std::int64_t, TotalPages)
  VYN_GQL_FIELD(std::string, JsonResult)
};
struct GetQueryResultResponse {
  VYN_GQL_FIELD(GetQueryResultQueryQueryResult, Query)
};

// Decoded from "executeExport.queryId"; it is empty when missing.
struct ExecuteExportRequestExecuteExportCreateExportsResult {
  VYN_GQL_FIELD(std::string, QueryId)
};
struct ExecuteExportRequestResponse {
  VYN_GQL_FIELD(ExecuteExportRequestExecuteExportCreateExportsResult, ExecuteExport)
};

// Decoded from each "exportedDestinations" element; Error is per destination.
struct GetExportResultQueryExportStatusExportJobResultExportedDestinationsExportedDestination {
  VYN_GQL_FIELD(std::string, Destination)
  VYN_GQL_FIELD(ExportDestinationType, Type)
  VYN_GQL_FIELD(std::string, Error)
};
// Decoded from "queryExportStatus"; a missing object gives empty text and an empty list.
struct GetExportResultQueryExportStatusExportJobResult {
  VYN_GQL_FIELD(QueryStatus, Status)
  VYN_GQL_FIELD(std::string, Error)
  VYN_GQL_FIELD(
      std::vector<
          GetExportResultQueryExportStatusExportJobResultExportedDestinationsExportedDestination>,
      ExportedDestinations)
};
struct GetExportResultResponse {
  VYN_GQL_FIELD(GetExportResultQueryExportStatusExportJobResult, QueryExportStatus)
};

// Fill a response record from the reply's "data" object.
void FromJSON(const nlohmann::json& data, ListMetricResponse* out);
// Each overload assigns every field of *out, so earlier contents are replaced rather than merged.
void FromJSON(const nlohmann::json& data, ListDimensionsResponse* out);
void FromJSON(const nlohmann::json& data, ListEntitiesResponse* out);
void FromJSON(const nlohmann::json& data, ListSavedQueriesResponse* out);
void FromJSON(const nlohmann::json& data, BuildQueryRequestResponse* out);
void FromJSON(const nlohmann::json& data, CompileSqlRequestResponse* out);
void FromJSON(const nlohmann::json& data, BuildDimensionValuesQueryRequestResponse* out);
void FromJSON(const nlohmann::json& data, GetQueryResultResponse* out);
void FromJSON(const nlohmann::json& data, ExecuteExportRequestResponse* out);
void FromJSON(const nlohmann::json& data, GetExportResultResponse* out);

}  // namespace vyn::gql

#undef VYN_GQL_FIELD
