// The `sl` commands: list the semantic layer's metadata, run queries and exports.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "dep/builder.h"
#include "sl/client.h"

namespace vyn::sl {

// `sl list` members and the query and export commands, each made from the builder.
std::unique_ptr<cmd::Command> ListMetrics(dep::Builder& builder);
std::unique_ptr<cmd::Command> ListDimensions(dep::Builder& builder);
std::unique_ptr<cmd::Command> ListEntities(dep::Builder& builder);
std::unique_ptr<cmd::Command> ListDimensionValues(dep::Builder& builder);
std::unique_ptr<cmd::Command> ListSavedQueries(dep::Builder& builder);
std::unique_ptr<cmd::Command> Query(dep::Builder& builder);
std::unique_ptr<cmd::Command> Export(dep::Builder& builder);
std::unique_ptr<cmd::Command> ExportAll(dep::Builder& builder);
// The `sl list` group with its five members.
std::unique_ptr<cmd::Command> List(dep::Builder& builder);

struct ListMetricsOptions {
  bool showAllDimensions = false;
  std::string search;
};
struct ListSavedQueriesOptions {
  bool showParameters = false;
  bool showExports = false;
};
struct QueryOptions {
  Names metrics;
  Names groupBy;
  std::string savedQuery;
  Names orderBy;
  Names where;
  std::int64_t limit = 100;
  bool compile = false;
};
struct DimensionValuesOptions {
  Names metrics;
  std::string dimension;
};
struct ExportOptions {
  std::string savedQuery;
  Names select;
  Names exclude;
  std::string alias;
  std::string schema;
  std::string exportAs;
};
struct ExportAllOptions {
  Names savedQueries;
  Names exports;
};

// Each command's options from its parsed command line (a look-up error is returned).
Result<ListMetricsOptions> readListMetricsOptions(const cmd::Command& c);
Result<Names> readMetricsOption(const cmd::Command& c);
Result<ListSavedQueriesOptions> readListSavedQueriesOptions(const cmd::Command& c);
Result<QueryOptions> readQueryOptions(const cmd::Command& c);
Result<DimensionValuesOptions> readDimensionValuesOptions(const cmd::Command& c);
Result<ExportOptions> readExportOptions(const cmd::Command& c);
Result<ExportAllOptions> readExportAllOptions(const cmd::Command& c);

// The handlers: configuration, semantic-layer client, options, the run.
cmd::Handler listMetricsCommandHandler(dep::Builder& builder);
cmd::Handler listDimensionsCommandHandler(dep::Builder& builder);
cmd::Handler listEntitiesCommandHandler(dep::Builder& builder);
cmd::Handler listDimensionValuesCommandHandler(dep::Builder& builder);
cmd::Handler listSavedQueriesCommandHandler(dep::Builder& builder);
cmd::Handler queryCommandHandler(dep::Builder& builder);
cmd::Handler exportCommandHandler(dep::Builder& builder);
cmd::Handler exportAllCommandHandler(dep::Builder& builder);

// What each command does once its client is made; failures end the process through dlog.
void runListMetrics(Client& client, const ListMetricsOptions& options);
void runListDimensions(Client& client, const Names& metrics);
void runListEntities(Client& client, const Names& metrics);
void runListSavedQueries(Client& client, const ListSavedQueriesOptions& options);
void runQuery(Client& client, QueryOptions options);  // clamps the limit
void runListDimensionValues(Client& client, const DimensionValuesOptions& options);
void runExport(Client& client, const ExportOptions& options);
void runExportAll(Client& client, const ExportAllOptions& options);

// Follows an export job until it ends, printing each exported destination once, in order.
void pollAndLogExportResults(Client& client, const std::string& queryId);

std::string printMetricOutput(const gql::ListMetricMetricsMetric& metric, bool showAll);
std::string formatGroupByString(
    const gql::ListSavedQueriesSavedQueriesSavedQueryQueryParamsGroupBySavedQueryGroupByParam& g);
std::string formatExportString(const gql::ListSavedQueriesSavedQueriesSavedQueryExportsExport& e);
std::string formatExportList(
    const std::vector<gql::ListSavedQueriesSavedQueriesSavedQueryExportsExport>& exports);

}  // namespace vyn::sl
