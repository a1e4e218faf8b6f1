// The semantic-layer GraphQL endpoint over a small fixed semantic model of a bike-share project.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "emulator/internal.h"

namespace emulator::detail {
namespace {

using ojson = nlohmann::ordered_json;

// One queryable metric. dimensions holds base dimension names (metric_time without any grain
// suffix) that may be grouped by alongside it. scale multiplies the synthesized values RunQuery
// produces for it.
struct Metric {
  std::string name;
  std::vector<std::string> dimensions;
  std::vector<std::string> entities;
  double scale;
};

// The table is a function-local static built once, so pointers handed out by FindMetric stay valid
// for the life of the program.
const std::vector<Metric>& Metrics() {
  static const std::vector<Metric> kMetrics = {
      {"trips",
       {"metric_time", "trip__start_station", "trip__user_type", "station__city"},
       {"trip", "station", "rider"},
       120.0},
      {"trip_duration_minutes",
       {"metric_time", "trip__start_station", "trip__user_type"},
       {"trip", "station"},
       14.5},
      {"revenue", {"metric_time", "trip__user_type", "station__city"}, {"trip", "station"}, 830.25},
      {"active_riders", {"metric_time", "trip__user_type"}, {"rider", "trip"}, 57.0},
  };
  return kMetrics;
}

// Exact, case-sensitive linear search; nullptr when absent, which callers report as "Metric(s) not
// found".
const Metric* FindMetric(const std::string& name) {
  for (const auto& m : Metrics()) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// Values of each dimension; metric_time (and its grains) are days.
std::vector<std::string> DimensionValues(const std::string& dim) {
  if (dim == "trip__start_station") {
    return {"Embarcadero", "Market St", "Townsend St", "Powell St"};
  }
  if (dim == "trip__user_type") return {"casual", "member"};
  if (dim == "station__city") return {"Oakland", "San Francisco", "San Jose"};
  // Every name not matched above, unknown ones included, falls through to the seven zero-padded
  // day strings, so this never returns an empty list.
  std::vector<std::string> days;
  for (int d = 1; d <= 7; ++d) days.push_back(fmt::format("2024-06-{:02d}", d));
  return days;
}

// rfind(x, 0) == 0 is a prefix test, so "metric_time__week" maps to "metric_time"; any other name
// is returned unchanged.
std::string BaseDimension(const std::string& name) {
  if (name.rfind("metric_time", 0) == 0) return "metric_time";
  return name;
}

struct SavedQueryExport {
  std::string name, alias, schema, export_as;
};
// In group_by, an empty grain means no grain. where is only echoed by ListSavedQueries;
// ReadQueryInput copies just metrics and group_by.
struct SavedQuery {
  std::string name;
  std::vector<std::string> metrics;
  std::vector<std::pair<std::string, std::string>> group_by;  // name, grain
  std::string where;
  std::vector<SavedQueryExport> exports;
};

const std::vector<SavedQuery>& SavedQueries() {
  static const std::vector<SavedQuery> kSaved = {
      {"daily_trips",
       {"trips", "revenue"},
       {{"metric_time", "DAY"}, {"trip__user_type", ""}},
       "{{ Dimension('trip__user_type') }} = 'member'",
       {{"daily_trips_table", "daily_trips", "analytics", "TABLE"}}},
      {"station_revenue",
       {"revenue"},
       {{"station__city", ""}},
       "",
       {{"station_revenue_view", "station_revenue", "analytics", "VIEW"},
        {"station_revenue_table", "station_revenue_snapshot", "analytics_exports", "TABLE"}}},
      {"rider_activity", {"active_riders"}, {{"metric_time", "WEEK"}}, "", {}},
  };
  return kSaved;
}

// Same exact-name linear lookup as FindMetric over the static saved-query table.
const SavedQuery* FindSaved(const std::string& name) {
  for (const auto& s : SavedQueries()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Builds standard Base64 with OpenSSL. EVP_EncodeBlock writes 4 characters for each started 3-byte
// group, plus a trailing NUL, so the buffer holds 4*ceil(n/3)+1 bytes. The returned count excludes
// the NUL, and the resize trims it. For example, 5 input bytes give a 9-byte buffer and n = 8.
std::string Base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Accepts both {"name": ...} objects and bare strings, and silently drops any other item; anything
// that is not an array yields an empty list.
std::vector<std::string> Names(const ojson& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (item.is_object() && item.contains("name") && item["name"].is_string()) {
      out.push_back(item["name"].get<std::string>());
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    }
  }
  return out;
}

// Unlike Names, keeps only bare string items.
std::vector<std::string> Strings(const ojson& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& s : v) {
    if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}

// A missing key and a non-string value both come back as an empty string, so callers cannot tell
// them apart from an explicit "".
std::string Str(const ojson& vars, const char* key) {
  auto it = vars.find(key);
  return it != vars.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// name is the metric or group-by name as the client sent it; RunQuery maps it onto a result
// column.
struct OrderBy {
  std::string name;
  bool descending;
};

// One registered job, keyed by its id in State::jobs. polls counts result requests made against
// it. json_result holds the Base64 of the result JSON. destinations is filled only for export
// jobs.
struct QueryJob {
  bool export_job = false;
  int polls = 0;
  std::string error;  // non-empty: ends FAILED
  std::string json_result;
  std::string sql;
  std::vector<ojson> destinations;
};

ojson GqlError(const std::string& message, const std::string& path) {
  return {{"message", message}, {"locations", {{{"line", 2}, {"column", 2}}}}, {"path", {path}}};
}

}  // namespace

// pending_polls is how many polls report a non-final status before a job finishes. mu guards jobs
// and next_id. One counter numbers both qry_ and exp_ ids, so no id is reused across the two
// kinds.
struct SemanticLayer::State {
  int pending_polls;
  std::mutex mu;
  std::map<std::string, QueryJob> jobs;
  int next_id = 1;
};

SemanticLayer::SemanticLayer(int pending_polls) : state_(std::make_unique<State>()) {
  // A negative setting is clamped to 0, which makes the first poll already final.
  state_->pending_polls = std::max(0, pending_polls);
}
SemanticLayer::~SemanticLayer() = default;

namespace {

// Only metric_time takes a grain suffix, lowercased: ("metric_time", "WEEK") becomes
// "metric_time__week". For any other dimension the grain is ignored.
std::string Column(const std::string& group_by, const std::string& grain) {
  if (group_by == "metric_time" && !grain.empty()) {
    std::string g = grain;
    std::transform(g.begin(), g.end(), g.begin(), [](unsigned char c) { return std::tolower(c); });
    return "metric_time__" + g;
  }
  return group_by;
}

// Validates a query; on success fills columns and rows.
std::string RunQuery(const std::vector<std::string>& metrics,
                     const std::vector<std::pair<std::string, std::string>>& group_by,
                     std::int64_t limit, const std::vector<OrderBy>& order_by, ojson* result,
                     std::string* sql) {
  // Checks run in order and the first failure decides the message, so an unknown metric is
  // reported before a bad dimension.
  if (metrics.empty() && group_by.empty()) {
    return "At least one metric or group by is required";
  }
  std::vector<const Metric*> ms;
  for (const auto& m : metrics) {
    const Metric* found = FindMetric(m);
    if (found == nullptr) return fmt::format("Metric(s) not found: '{}'", m);
    ms.push_back(found);
  }
  // Every group-by must be allowed by every requested metric. For example, trip__start_station
  // with revenue fails, because revenue lacks it.
  for (const auto& [g, grain] : group_by) {
    std::string base = BaseDimension(g);
    for (const Metric* m : ms) {
      if (std::find(m->dimensions.begin(), m->dimensions.end(), base) == m->dimensions.end()) {
        return fmt::format("Dimension '{}' is not valid for metric '{}'", g, m->name);
      }
    }
    if (ms.empty() && DimensionValues(base).empty())
      return fmt::format("Unknown dimension '{}'", g);
    // With no metrics, a dimension is accepted if any metric lists its base name.
    if (ms.empty()) {
      bool known = false;
      for (const auto& m : Metrics()) {
        known = known ||
                std::find(m.dimensions.begin(), m.dimensions.end(), base) != m.dimensions.end();
      }
      if (!known) return fmt::format("Unknown dimension '{}'", g);
    }
  }
  // Group-by columns come first, in request order, then metrics. Later code relies on index i <
  // group_by.size() meaning a dimension column.
  std::vector<std::string> columns;
  columns.reserve(group_by.size() + metrics.size());
  for (const auto& [g, grain] : group_by) columns.push_back(Column(g, grain));
  for (const auto& m : metrics) columns.push_back(m);

  // Cartesian product of the group-by values.
  std::vector<std::vector<std::string>> combos = {{}};
  for (const auto& [g, grain] : group_by) {
    std::vector<std::vector<std::string>> next;
    for (const auto& c : combos) {
      for (const auto& v : DimensionValues(BaseDimension(g))) {
        auto copy = c;
        copy.push_back(v);
        next.push_back(std::move(copy));
      }
    }
    combos = std::move(next);
  }
  std::vector<ojson> rows;
  for (const auto& c : combos) {
    ojson row = ojson::object();
    // h mixes each dimension value's std::hash (mod 1000) into a seed of 7; unsigned overflow
    // simply wraps. std::hash is implementation-defined, so the numbers are stable within one
    // build but not across standard libraries.
    size_t h = 7;
    for (size_t i = 0; i < c.size(); ++i) {
      row[columns[i]] = c[i];
      h = h * 31 + std::hash<std::string>{}(c[i]) % 1000;
    }
    for (const Metric* m : ms) {
      // Value = scale × (1 + (h + name length) % 17), so 1 to 17 times scale, rounded to cents.
      // For example, trips with (h+5)%17 = 3 gives 120 × 4 = 480.
      double v = m->scale * static_cast<double>(1 + (h + m->name.size()) % 17);
      row[m->name] = std::round(v * 100.0) / 100.0;
    }
    rows.push_back(std::move(row));
  }
  // Rows can repeat when the same column is grouped twice, because the later value overwrites the
  // earlier key. Grouping trip__user_type twice gives 4 combinations but only 2 distinct rows.
  if (metrics.empty()) {  // dimension values: distinct rows only
    std::vector<ojson> unique;
    for (auto& r : rows) {
      if (std::find(unique.begin(), unique.end(), r) == unique.end()) unique.push_back(r);
    }
    rows = std::move(unique);
  }
  // Every order-by must name an output column. A group-by name is mapped to its grained column, so
  // ordering by "metric_time" works when it was grouped as metric_time__day.
  for (const auto& o : order_by) {
    std::string col = o.name;
    for (const auto& [g, grain] : group_by) {
      if (g == o.name) col = Column(g, grain);
    }
    if (std::find(columns.begin(), columns.end(), col) == columns.end()) {
      return fmt::format("Order by '{}' is not part of the query", o.name);
    }
  }
  if (!order_by.empty()) {
    // stable_sort keeps the cartesian order among ties. Keys are compared in order-by order, and
    // descending swaps the operands.
    std::stable_sort(rows.begin(), rows.end(), [&](const ojson& a, const ojson& b) {
      for (const auto& o : order_by) {
        std::string col = o.name;
        for (const auto& [g, grain] : group_by) {
          if (g == o.name) col = Column(g, grain);
        }
        if (a[col] == b[col]) continue;
        return o.descending ? b[col] < a[col] : a[col] < b[col];
      }
      return false;
    });
  }
  // A limit of zero or below means no limit; the cut is applied after sorting.
  if (limit > 0 && static_cast<size_t>(limit) < rows.size())
    rows.resize(static_cast<size_t>(limit));

  // Builds a table-schema descriptor: a leading integer index, then dimension columns (datetime
  // for metric_time variants, string otherwise), then metrics as number.
  ojson fields = ojson::array();
  fields.push_back({{"name", "index"}, {"type", "integer"}});
  for (size_t i = 0; i < columns.size(); ++i) {
    bool is_metric = i >= group_by.size();
    bool is_time = !is_metric && BaseDimension(group_by[i].first) == "metric_time";
    fields.push_back({{"name", columns[i]},
                      {"type", is_metric ? "number"
                               : is_time ? "datetime"
                                         : "string"}});
  }
  ojson data = ojson::array();
  for (size_t i = 0; i < rows.size(); ++i) {
    // index is the row's position after sorting and limiting, and it is placed before the other
    // columns.
    ojson row = {{"index", i}};
    for (auto& [k, v] : rows[i].items()) row[k] = v;
    data.push_back(std::move(row));
  }
  *result = {
      {"schema", {{"fields", fields}, {"primaryKey", {"index"}}, {"pandas_version", "1.4.0"}}},
      {"data", data}};

  // The SQL text is only built and returned, never run here. Metrics appear as SUM(x) AS x and
  // dimensions are grouped by their column names; LIMIT is added only when positive.
  std::string s = "SELECT\n";
  for (size_t i = 0; i < columns.size(); ++i) {
    bool is_metric = i >= group_by.size();
    s += fmt::format("  {}{}\n", i == 0 ? "" : ", ",
                     is_metric ? fmt::format("SUM({0}) AS {0}", columns[i]) : columns[i]);
  }
  s += "FROM analytics.semantic_bikeshare\n";
  if (!group_by.empty()) {
    s += "GROUP BY\n";
    for (size_t i = 0; i < group_by.size(); ++i) {
      s += fmt::format("  {}{}\n", i == 0 ? "" : ", ", columns[i]);
    }
  }
  if (limit > 0) s += fmt::format("LIMIT {}\n", limit);
  *sql = s;
  return {};
}

// error carries a saved-query lookup failure for the caller to report; the other fields are still
// returned empty in that case.
struct QueryInput {
  std::vector<std::string> metrics;
  std::vector<std::pair<std::string, std::string>> group_by;
  std::int64_t limit = 0;
  std::vector<OrderBy> order_by;
  std::string error;
};

// A saved query's metrics and group-bys come first, then explicit metrics and groupBy are
// appended; duplicates are kept. limit is read only when it is a JSON integer. For orderBy, a
// metric object wins over a groupBy object, and items with neither are dropped.
QueryInput ReadQueryInput(const ojson& vars) {
  QueryInput q;
  std::string saved = Str(vars, "savedQuery");
  if (!saved.empty()) {
    const SavedQuery* s = FindSaved(saved);
    if (s == nullptr) {
      q.error = fmt::format("Saved query '{}' not found", saved);
      return q;
    }
    q.metrics = s->metrics;
    q.group_by = s->group_by;
  }
  for (auto& m : Names(vars.value("metrics", ojson()))) q.metrics.push_back(m);
  if (auto g = vars.find("groupBy"); g != vars.end() && g->is_array()) {
    for (const auto& item : *g) {
      if (!item.is_object()) continue;
      q.group_by.emplace_back(Str(item, "name"), Str(item, "grain"));
    }
  }
  if (auto l = vars.find("limit"); l != vars.end() && l->is_number_integer()) {
    q.limit = l->get<std::int64_t>();
  }
  if (auto o = vars.find("orderBy"); o != vars.end() && o->is_array()) {
    for (const auto& item : *o) {
      if (!item.is_object()) continue;
      bool desc = item.value("descending", false);
      if (item.contains("metric") && item["metric"].is_object()) {
        q.order_by.push_back({Str(item["metric"], "name"), desc});
      } else if (item.contains("groupBy") && item["groupBy"].is_object()) {
        q.order_by.push_back({Str(item["groupBy"], "name"), desc});
      }
    }
  }
  return q;
}

}  // namespace

Out SemanticLayer::Handle(const std::string& body, bool manifest_available) {
  // allow_exceptions=false makes malformed JSON come back as a discarded value instead of
  // throwing.
  auto req = ojson::parse(body, nullptr, false);
  if (req.is_discarded() || !req.is_object()) return DetailOut(400, "request body is not JSON");
  if (!req.contains("query") || !req["query"].is_string()) {
    return DetailOut(400, "request body has no \"query\" text");
  }
  std::string op = Str(req, "operationName");
  std::string document = req["query"].get<std::string>();
  // A missing or explicit null "variables" is treated as an empty object.
  ojson vars = req.value("variables", ojson::object());
  if (vars.is_null()) vars = ojson::object();
  if (!vars.is_object()) return DetailOut(400, "\"variables\" must be an object");

  // Both helpers answer HTTP 200, with GraphQL errors carried in the body.
  // error_handler_t::replace substitutes invalid UTF-8 rather than throwing during dump.
  auto reply = [](ojson data) {
    ojson r = {{"data", std::move(data)}};
    return JsonOut(200, r.dump(-1, ' ', false, ojson::error_handler_t::replace));
  };
  auto error = [](const std::string& message, const std::string& path) {
    ojson r = {{"data", nullptr}, {"errors", {GqlError(message, path)}}};
    return JsonOut(200, r.dump(-1, ' ', false, ojson::error_handler_t::replace));
  };

  static const std::set<std::string> kOps = {"ListMetric",
                                             "ListDimensions",
                                             "ListEntities",
                                             "ListSavedQueries",
                                             "BuildQueryRequest",
                                             "CompileSqlRequest",
                                             "BuildDimensionValuesQueryRequest",
                                             "GetQueryResult",
                                             "ExecuteExportRequest",
                                             "GetExportResult"};
  // The document is not parsed. The operation name and the literal "environmentId: -1" only need
  // to appear somewhere in the text, and an empty or missing operationName is rejected here.
  if (kOps.count(op) == 0) return error(fmt::format("Unknown operation \"{}\"", op), "");
  if (document.find(op) == std::string::npos) {
    return error(fmt::format("Operation \"{}\" is not defined in the document", op), "");
  }
  if (document.find("environmentId: -1") == std::string::npos) {
    return error("Argument \"environmentId\" of required type \"BigInt!\" was not provided", "");
  }
  // The polling operations skip this check, so jobs created earlier can still be fetched when no
  // manifest is available.
  if (!manifest_available && op != "GetQueryResult" && op != "GetExportResult") {
    return error(
        "INVALID_ARGUMENT: Unable to get semantic manifest from cloud cli. No successful "
        "invocation found for this project",
        op);
  }

  State& st = *state_;
  if (op == "ListMetric") {
    ojson metrics = ojson::array();
    for (const auto& m : Metrics()) {
      ojson dims = ojson::array();
      for (const auto& d : m.dimensions) dims.push_back({{"name", d}});
      metrics.push_back({{"name", m.name}, {"dimensions", dims}});
    }
    return reply({{"metrics", metrics}});
  }
  // With metrics named, the result is the intersection of their lists in the first metric's order;
  // for example, trips and revenue give metric_time, trip__user_type and station__city. With none
  // named, it is the union over all metrics in table order.
  if (op == "ListDimensions" || op == "ListEntities") {
    bool dims = op == "ListDimensions";
    std::vector<std::string> names = Names(vars.value("metrics", ojson()));
    std::vector<std::string> common;
    bool first = true;
    for (const auto& n : names) {
      const Metric* m = FindMetric(n);
      if (m == nullptr)
        return error(fmt::format("Metric(s) not found: '{}'", n), dims ? "dimensions" : "entities");
      const auto& own = dims ? m->dimensions : m->entities;
      if (first) {
        common = own;
        first = false;
      } else {
        std::vector<std::string> keep;
        for (const auto& c : common) {
          if (std::find(own.begin(), own.end(), c) != own.end()) keep.push_back(c);
        }
        common = std::move(keep);
      }
    }
    if (names.empty()) {
      for (const auto& m : Metrics()) {
        for (const auto& c : dims ? m.dimensions : m.entities) {
          if (std::find(common.begin(), common.end(), c) == common.end()) common.push_back(c);
        }
      }
    }
    ojson list = ojson::array();
    for (const auto& c : common) list.push_back({{"name", c}});
    return reply({{dims ? "dimensions" : "entities", list}});
  }
  // An empty where and an empty grain are sent as null, and datePart is always null.
  if (op == "ListSavedQueries") {
    ojson list = ojson::array();
    for (const auto& s : SavedQueries()) {
      ojson metrics = ojson::array();
      for (const auto& m : s.metrics) metrics.push_back({{"name", m}});
      ojson group_by = ojson::array();
      for (const auto& [g, grain] : s.group_by) {
        group_by.push_back({{"name", g},
                            {"grain", grain.empty() ? ojson() : ojson(grain)},
                            {"datePart", nullptr}});
      }
      ojson exports = ojson::array();
      for (const auto& e : s.exports) {
        exports.push_back(
            {{"name", e.name},
             {"config", {{"alias", e.alias}, {"schema", e.schema}, {"exportAs", e.export_as}}}});
      }
      list.push_back(
          {{"name", s.name},
           {"queryParams",
            {{"metrics", metrics},
             {"groupBy", group_by},
             {"where", s.where.empty() ? ojson() : ojson({{"whereSqlTemplate", s.where}})}}},
           {"exports", exports}});
    }
    return reply({{"savedQueries", list}});
  }
  if (op == "BuildQueryRequest" || op == "CompileSqlRequest" ||
      op == "BuildDimensionValuesQueryRequest") {
    QueryInput q = ReadQueryInput(vars);
    std::string field = op == "BuildQueryRequest"   ? "createQuery"
                        : op == "CompileSqlRequest" ? "compileSql"
                                                    : "createDimensionValuesQuery";
    // A missing groupBy is reported before any saved-query lookup error.
    if (op == "BuildDimensionValuesQueryRequest" && q.group_by.empty()) {
      return error("Variable \"$groupBy\" of required type \"[GroupByInput!]!\" was not provided",
                   field);
    }
    if (!q.error.empty()) return error(q.error, field);
    QueryJob job;
    ojson result;
    // Dimension-values queries compute without metrics, but any metrics supplied must still exist.
    std::vector<std::string> metrics =
        op == "BuildDimensionValuesQueryRequest" ? std::vector<std::string>{} : q.metrics;
    if (op == "BuildDimensionValuesQueryRequest") {
      for (const auto& m : q.metrics) {
        if (FindMetric(m) == nullptr)
          return error(fmt::format("Metric(s) not found: '{}'", m), field);
      }
    }
    // For the two build operations a RunQuery failure is not returned now; it is stored in the job
    // and shows up as FAILED once polling finishes. CompileSqlRequest reports it at once and
    // registers no job.
    job.error = RunQuery(metrics, q.group_by, q.limit, q.order_by, &result, &job.sql);
    if (op == "CompileSqlRequest") {
      if (!job.error.empty()) return error(job.error, field);
      return reply({{field, {{"sql", job.sql}}}});
    }
    if (job.error.empty()) job.json_result = Base64(result.dump());
    // The lock covers only id allocation and job insertion. Ids are six-digit zero-padded, e.g.
    // qry_000001.
    std::lock_guard lock(st.mu);
    std::string id = fmt::format("qry_{:06d}", st.next_id++);
    st.jobs[id] = std::move(job);
    return reply({{field, {{"queryId", id}}}});
  }
  if (op == "ExecuteExportRequest") {
    std::vector<std::string> saved = Strings(vars.value("savedQueries", ojson()));
    // No saved queries named: the exports of every saved query that has any.
    if (saved.empty()) {
      for (const auto& s : SavedQueries()) {
        if (!s.exports.empty()) saved.push_back(s.name);
      }
    }
    std::vector<std::string> include = Strings(vars.value("includeExports", ojson()));
    std::vector<std::string> exclude = Strings(vars.value("excludeExports", ojson()));
    std::string export_as = Str(vars, "exportAs");
    std::string schema = Str(vars, "schema");
    std::string alias = Str(vars, "alias");
    // exportAs is checked against TABLE/VIEW before any saved query is looked up.
    if (!export_as.empty() && export_as != "TABLE" && export_as != "VIEW") {
      return error(
          fmt::format("Value \"{}\" does not exist in \"ExportDestinationType\" enum", export_as),
          "executeExport");
    }
    QueryJob job;
    job.export_job = true;
    for (const auto& name : saved) {
      const SavedQuery* s = FindSaved(name);
      if (s == nullptr)
        return error(fmt::format("Saved query '{}' not found", name), "executeExport");
      // With no include filter, and either an alias/exportAs override or a saved query without
      // exports, the saved query gets one destination: schema defaults to analytics, the table
      // name to the saved query's name, and the type to TABLE. For example, station_revenue with
      // alias "x" gives analytics.x instead of its two exports.
      bool ad_hoc = include.empty() && (!alias.empty() || !export_as.empty() || s->exports.empty());
      if (ad_hoc) {
        job.destinations.push_back(
            {{"destination", fmt::format("{}.{}", schema.empty() ? "analytics" : schema,
                                         alias.empty() ? s->name : alias)},
             {"type", export_as.empty() ? "TABLE" : export_as},
             {"error", nullptr}});
        continue;
      }
      // Otherwise each configured export must pass the include filter (if given) and not be
      // excluded; schema, alias and type overrides replace the export's own values field by field.
      for (const auto& e : s->exports) {
        if (!include.empty() &&
            std::find(include.begin(), include.end(), e.name) == include.end()) {
          continue;
        }
        if (std::find(exclude.begin(), exclude.end(), e.name) != exclude.end()) continue;
        job.destinations.push_back(
            {{"destination", fmt::format("{}.{}", schema.empty() ? e.schema : schema,
                                         alias.empty() ? e.alias : alias)},
             {"type", export_as.empty() ? e.export_as : export_as},
             {"error", nullptr}});
      }
    }
    // The job is still registered when nothing matched, so the problem surfaces as FAILED when
    // polled.
    if (job.destinations.empty()) job.error = "No exports matched the given saved queries";
    std::lock_guard lock(st.mu);
    std::string id = fmt::format("exp_{:06d}", st.next_id++);
    st.jobs[id] = std::move(job);
    return reply({{"executeExport", {{"queryId", id}}}});
  }
  // GetQueryResult and GetExportResult.
  bool is_export = op == "GetExportResult";
  std::string field = is_export ? "queryExportStatus" : "query";
  std::string id = Str(vars, "queryId");
  std::lock_guard lock(st.mu);
  auto it = st.jobs.find(id);
  // An id of the wrong kind, such as an exp_ id sent to GetQueryResult, is reported the same as an
  // unknown id.
  if (it == st.jobs.end() || it->second.export_job != is_export) {
    return error(fmt::format("Query '{}' not found", id), field);
  }
  QueryJob& job = it->second;
  // Each poll counts, including polls made after the job has finished.
  ++job.polls;
  static const char* kPending[] = {"PENDING", "RUNNING", "COMPILED"};
  if (!is_export) {
    // With pending_polls = 2: poll 1 reports PENDING, poll 2 RUNNING, poll 3 SUCCESSFUL or FAILED.
    // Index 2 and above stay at COMPILED.
    bool done = job.polls > st.pending_polls;
    std::string status = !done               ? kPending[std::min(job.polls - 1, 2)]
                         : job.error.empty() ? "SUCCESSFUL"
                                             : "FAILED";
    return reply(
        {{field,
          {{"sql", done && job.error.empty() ? ojson(job.sql) : ojson()},
           {"status", status},
           {"error", done && !job.error.empty() ? ojson(job.error) : ojson()},
           {"totalPages", done ? ojson(1) : ojson()},
           {"jsonResult", done && job.error.empty() ? ojson(job.json_result) : ojson()}}}});
  }
  size_t total = job.destinations.size();
  // A pending_polls of 0 makes the first poll final. Otherwise at least total−1 polls stay
  // RUNNING, so destinations appear one per poll; for example, pending 1 and 3 destinations finish
  // on poll 3.
  int non_final =
      st.pending_polls == 0 ? 0 : std::max(st.pending_polls, static_cast<int>(total) - 1);
  bool done = job.polls > non_final;
  // Before completion at most total−1 destinations are shown, so the full list appears only in the
  // final response; with none, nothing is shown.
  size_t shown =
      done ? total : std::min(static_cast<size_t>(job.polls), total == 0 ? 0 : total - 1);
  ojson dests = ojson::array();
  for (size_t i = 0; i < shown; ++i) dests.push_back(job.destinations[i]);
  // Unlike query jobs, every non-final export poll reports RUNNING.
  std::string status = !done ? "RUNNING" : job.error.empty() ? "SUCCESSFUL" : "FAILED";
  return reply({{field,
                 {{"status", status},
                  {"error", done && !job.error.empty() ? ojson(job.error) : ojson()},
                  {"exportedDestinations", dests}}}});
}

}  // namespace emulator::detail
