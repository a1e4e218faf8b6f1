/*
 * Encodes input and variables records into ordered JSON objects and decodes a reply's "data"
 * object into response records. The encoders are built from small helpers that either leave an
 * empty value out, always write it, or write it as null, and the choice differs between records.
 * The decoders read through lenient accessors, so a missing or mistyped key gives an empty value
 * instead of an error, and a response field is never left as it was before the call.
 */
#include "gql/records.h"

namespace vyn::gql {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// Encodes each element through its ToJSON overload and keeps the order; an empty vector gives [].
template <class T>
ojson list(const std::vector<T>& items) {
  ojson out = ojson::array();
  for (const T& item : items) out.push_back(ToJSON(item));
  return out;
}
// Strings need no ToJSON, so the vector converts straight to a JSON array of strings; as a
// non-template overload it is preferred over the template for std::vector<std::string>.
ojson list(const std::vector<std::string>& items) { return ojson(items); }

// Always written: an empty list travels as null.
template <class T>
ojson listOrNull(const std::vector<T>& items) {
  // Unlike putList, the key is always present. For example, {} gives null and {revenue} gives
  // [{"name":"revenue"}].
  return items.empty() ? ojson(nullptr) : list(items);
}

template <class T>
void putList(ojson& out, const char* key, const std::vector<T>& items) {
  // An empty vector leaves the key out entirely, so the service sees neither [] nor null.
  if (!items.empty()) out[key] = list(items);
}
void putText(ojson& out, const char* key, const std::string& text) {
  // An empty string leaves the key out, so an empty value can never be sent through this helper.
  if (!text.empty()) out[key] = text;
}

// Shared by BuildQueryRequestInput and CompileSqlRequestInput, which have the same fields. Keys
// keep their insertion order: metrics, groupBy, savedQuery, limit, where, orderBy. For example,
// Metrics {revenue} with Limit 0 gives {"metrics":[{"name":"revenue"}]}.
template <class V>
ojson queryVariables(const V& v) {
  ojson out = ojson::object();
  putList(out, "metrics", v.Metrics);
  putList(out, "groupBy", v.GroupBy);
  putText(out, "savedQuery", v.SavedQuery);
  // A zero limit means "none" and is left out, so 0 cannot be sent; negative values are written as
  // they are.
  if (v.Limit != 0) out["limit"] = v.Limit;
  putList(out, "where", v.Where);
  putList(out, "orderBy", v.OrderBy);
  return out;
}

// Lenient readers: anything missing, null or of another type reads as the empty value.
const json* member(const json& obj, const char* key) {
  // A non-object parent such as null, an array or a string yields no member, so lookups chained
  // through missing parents just read as empty.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
std::string text(const json& obj, const char* key) {
  const json* v = member(obj, key);
  // A number, a boolean or null under the key reads as the empty string.
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}
// A floating value, even 3.0, reads as 0, as does any non-number.
std::int64_t integer(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) return static_cast<std::int64_t>(v->get<std::uint64_t>());
  return 0;
}
const json& object(const json& obj, const char* key) {
  // Returns a reference into obj or to a function-static null, so no copy is made and callers can
  // chain object(object(...)) safely while obj lives.
  static const json kNull;
  const json* v = member(obj, key);
  return v != nullptr ? *v : kNull;
}
// A missing or non-array value gives an empty vector. Each element is default-constructed before
// fill runs, so an element that is not an object (for example "x") still adds a record, with empty
// fields.
template <class T, class Fill>
std::vector<T> items(const json& obj, const char* key, Fill fill) {
  std::vector<T> out;
  const json* v = member(obj, key);
  if (v == nullptr || !v->is_array()) return out;
  out.reserve(v->size());
  for (const json& item : *v) {
    T t;
    fill(item, t);
    out.push_back(std::move(t));
  }
  return out;
}
template <class T>
std::vector<T> named(const json& obj, const char* key) {
  // Used for every record whose only field is Name.
  return items<T>(obj, key, [](const json& j, T& t) { t.Name = text(j, "name"); });
}

}  // namespace

// Always writes "name", even when it is empty, unlike GroupByInput's name.
ojson ToJSON(const MetricInput& v) { return ojson{{"name", v.Name}}; }

// Each empty field is left out, so a bare {Name:"day"} gives {"name":"day"}, and an all-empty
// input gives {}.
ojson ToJSON(const GroupByInput& v) {
  ojson out = ojson::object();
  putText(out, "name", v.Name);
  putText(out, "grain", v.Grain);
  putText(out, "datePart", v.DatePart);
  return out;
}

ojson ToJSON(const WhereInput& v) {
  ojson out = ojson::object();
  putText(out, "sql", v.Sql);
  return out;
}

ojson ToJSON(const OrderByInput& v) {
  ojson out = ojson::object();
  // Writes whichever of Metric and GroupBy is set, both if both are set; false for Descending is
  // left out.
  if (v.Metric) out["metric"] = ToJSON(*v.Metric);
  if (v.GroupBy) out["groupBy"] = ToJSON(*v.GroupBy);
  if (v.Descending) out["descending"] = true;
  return out;
}

// An empty Metrics list gives {"metrics":null}.
ojson ToJSON(const ListDimensionsInput& v) { return ojson{{"metrics", listOrNull(v.Metrics)}}; }
ojson ToJSON(const ListEntitiesInput& v) { return ojson{{"metrics", listOrNull(v.Metrics)}}; }

// Both keys are always written, each as null when its list is empty.
ojson ToJSON(const BuildDimensionValuesQueryRequestInput& v) {
  ojson out = ojson::object();
  out["metrics"] = listOrNull(v.Metrics);
  out["groupBy"] = listOrNull(v.GroupBy);
  return out;
}

ojson ToJSON(const BuildQueryRequestInput& v) { return queryVariables(v); }
ojson ToJSON(const CompileSqlRequestInput& v) { return queryVariables(v); }

// Every key is optional here; an all-empty input gives {}.
ojson ToJSON(const ExecuteExportRequestInput& v) {
  ojson out = ojson::object();
  putList(out, "savedQueries", v.SavedQueries);
  putList(out, "includeExports", v.IncludeExports);
  putList(out, "excludeExports", v.ExcludeExports);
  putText(out, "exportAs", v.ExportAs);
  putText(out, "schema", v.Schema);
  putText(out, "alias", v.Alias);
  return out;
}

// Always written, even when QueryId is empty.
ojson ToJSON(const GetQueryResultInput& v) { return ojson{{"queryId", v.QueryId}}; }
ojson ToJSON(const GetExportResultInput& v) { return ojson{{"queryId", v.QueryId}}; }

void FromJSON(const json& data, ListMetricResponse* out) {
  // Each metric carries its own nested "dimensions" list, decoded by name only.
  out->Metrics = items<ListMetricMetricsMetric>(data, "metrics", [](const json& j, auto& m) {
    m.Name = text(j, "name");
    m.Dimensions = named<ListMetricMetricsMetricDimensionsDimension>(j, "dimensions");
  });
}

void FromJSON(const json& data, ListDimensionsResponse* out) {
  out->Dimensions = named<ListDimensionsDimensionsDimension>(data, "dimensions");
}

void FromJSON(const json& data, ListEntitiesResponse* out) {
  out->Entities = named<ListEntitiesEntitiesEntity>(data, "entities");
}

void FromJSON(const json& data, ListSavedQueriesResponse* out) {
  using Query = ListSavedQueriesSavedQueriesSavedQuery;
  out->SavedQueries = items<Query>(data, "savedQueries", [](const json& j, Query& q) {
    q.Name = text(j, "name");
    // A missing "queryParams" reads as the shared null, so metrics and groupBy decode empty and
    // the where template decodes as "".
    const json& params = object(j, "queryParams");
    q.QueryParams.Metrics =
        named<ListSavedQueriesSavedQueriesSavedQueryQueryParamsMetricsSavedQueryMetricParam>(
            params, "metrics");
    q.QueryParams.GroupBy =
        items<ListSavedQueriesSavedQueriesSavedQueryQueryParamsGroupBySavedQueryGroupByParam>(
            params, "groupBy", [](const json& g, auto& out) {
              out.Name = text(g, "name");
              out.Grain = text(g, "grain");
              out.DatePart = text(g, "datePart");
            });
    // "where" is an object holding "whereSqlTemplate", not a list.
    q.QueryParams.Where.WhereSqlTemplate = text(object(params, "where"), "whereSqlTemplate");
    q.Exports = items<ListSavedQueriesSavedQueriesSavedQueryExportsExport>(
        j, "exports", [](const json& e, auto& out) {
          out.Name = text(e, "name");
          const json& config = object(e, "config");
          out.Config.Alias = text(config, "alias");
          out.Config.Schema = text(config, "schema");
          out.Config.ExportAs = text(config, "exportAs");
        });
  });
}

void FromJSON(const json& data, BuildQueryRequestResponse* out) {
  // A missing "createQuery" and an empty id both give an empty QueryId; callers cannot tell the
  // two apart.
  out->CreateQuery.QueryId = text(object(data, "createQuery"), "queryId");
}

void FromJSON(const json& data, CompileSqlRequestResponse* out) {
  out->CompileSql.Sql = text(object(data, "compileSql"), "sql");
}

void FromJSON(const json& data, BuildDimensionValuesQueryRequestResponse* out) {
  out->CreateDimensionValuesQuery.QueryId =
      text(object(data, "createDimensionValuesQuery"), "queryId");
}

void FromJSON(const json& data, GetQueryResultResponse* out) {
  const json& q = object(data, "query");
  out->Query.Sql = text(q, "sql");
  out->Query.Status = text(q, "status");
  out->Query.Error = text(q, "error");
  // Read through integer(), so a floating or string total reads as 0.
  out->Query.TotalPages = integer(q, "totalPages");
  // Kept as the raw string from the reply; a non-string value here reads as empty.
  out->Query.JsonResult = text(q, "jsonResult");
}

void FromJSON(const json& data, ExecuteExportRequestResponse* out) {
  out->ExecuteExport.QueryId = text(object(data, "executeExport"), "queryId");
}

void FromJSON(const json& data, GetExportResultResponse* out) {
  const json& s = object(data, "queryExportStatus");
  out->QueryExportStatus.Status = text(s, "status");
  out->QueryExportStatus.Error = text(s, "error");
  // Each destination record keeps its own error text, separate from the job-level Error above.
  out->QueryExportStatus.ExportedDestinations =
      items<GetExportResultQueryExportStatusExportJobResultExportedDestinationsExportedDestination>(
          s, "exportedDestinations", [](const json& d, auto& out) {
            out.Destination = text(d, "destination");
            out.Type = text(d, "type");
            out.Error = text(d, "error");
          });
}

}  // namespace vyn::gql
