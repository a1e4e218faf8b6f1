/*
 * Implements the semantic-layer commands. Each command object is built with its flags, and its
 * handler from slHandler loads configuration, makes a client, reads that command's options into a
 * struct and passes them to a run function that calls the client and prints through dlog. A failed
 * Result from the builder, an options reader or the client ends the process through must or
 * dlog::Fatalf, so run functions only ever see values. Queries and dimension-value lookups take
 * two steps: a call returns a query id, which is then polled for the result set; exports are
 * followed by pollAndLogExportResults until the job ends.
 */
#include "cmd/sl/sl.h"

#include <fmt/format.h>

#include "config/cli.h"
#include "terminal/dlog/dlog.h"

namespace vyn::sl {
namespace {

// Upper bound on --limit: runQuery lowers anything larger to this value, while smaller values,
// including zero or negatives, go to the client unchanged.
constexpr std::int64_t kMaxLimit = 1024;
// Wait between export status polls, spent through client.Sleep so the client decides how waiting
// happens.
constexpr std::chrono::milliseconds kExportPollInterval{200};

// Unwraps a Result for the run functions; on error it logs the error's message through
// dlog::Fatalf, which the header describes as ending the process, so the move below only runs with
// a value.
template <class T>
T must(Result<T> value) {
  if (!value) dlog::Fatalf("Encountered an error {}", value.error().message());
  return std::move(*value);
}

// ASCII-only case-insensitive equality: only A–Z are lowered, other bytes must match exactly, and
// differing lengths fail at once. For example "Revenue" and "revenue" match, while "rev" and
// "revenue" do not, so --search matches whole metric names, not substrings.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Joins name(item) for each item, putting sep before an item only once out already holds text, so
// there is no leading or trailing separator and an empty range gives an empty string.
template <class Items, class Name>
std::string joinNames(const Items& items, std::string_view sep, Name name) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += name(item);
  }
  return out;
}

// Every `sl` handler starts alike: the configuration, then the semantic-layer client.
std::unique_ptr<Client> makeClient(dep::Builder& builder) {
  // A configuration failure is fatal here, before any client is made, so no sl command reaches the
  // service without a loaded configuration.
  auto config = builder.LoadConfiguration();
  if (!config) {
    dlog::Fatalf("Encountered an error loading configuration: {}", config.error().message());
  }
  return must(builder.CreateSemanticLayerClient(*config));
}

// Shared constructor for the sl leaf commands; each of them gets ArgsRule::Free, while the List
// group below is built directly and does not.
std::unique_ptr<cmd::Command> command(std::string use, std::string shortText) {
  auto c = std::make_unique<cmd::Command>(std::move(use), std::move(shortText));
  c->args = cmd::ArgsRule::Free;
  return c;
}

}  // namespace

// Shows at most the first five dimension names, joined by "," with no space, unless showAll is set
// or there are fewer than five. With seven dimensions a..g and showAll false, k is 5 and the text
// is "a,b,c,d,e, and 2 more".
std::string printMetricOutput(const gql::ListMetricMetricsMetric& metric, bool showAll) {
  const auto& dims = metric.GetDimensions();
  const std::size_t n = dims.size();
  const std::size_t k = n < 5 || showAll ? n : 5;
  std::string text;
  for (std::size_t i = 0; i < k; ++i) {
    if (i > 0) text += ",";
    text += dims[i].GetName();
  }
  if (k < n) text += fmt::format(", and {} more", n - k);
  return fmt::format("- {}: {}", dlog::GreenString(metric.GetName()), dlog::BlueString(text));
}

// Each empty field is left out, so a param with name "metric_time" and grain "day" prints as
// "GroupBy(name=metric_time, grain=day)", and one with all fields empty prints as "GroupBy()".
std::string formatGroupByString(
    const gql::ListSavedQueriesSavedQueriesSavedQueryQueryParamsGroupBySavedQueryGroupByParam& g) {
  std::vector<std::string> parts;
  if (!g.GetName().empty()) parts.push_back("name=" + g.GetName());
  if (!g.GetGrain().empty()) parts.push_back("grain=" + g.GetGrain());
  if (!g.GetDatePart().empty()) parts.push_back("datePart=" + g.GetDatePart());
  return fmt::format("GroupBy({})", fmt::join(parts, ", "));
}

std::string formatExportString(const gql::ListSavedQueriesSavedQueriesSavedQueryExportsExport& e) {
  // The name is always included, even when empty; the config fields are added only when non-empty.
  std::vector<std::string> parts{"name=" + e.GetName()};
  const auto& config = e.GetConfig();
  if (!config.GetAlias().empty()) parts.push_back("alias=" + config.GetAlias());
  if (!config.GetSchema().empty()) parts.push_back("schema=" + config.GetSchema());
  if (!config.GetExportAs().empty()) parts.push_back("exportAs=" + config.GetExportAs());
  return fmt::format("Export({})", fmt::join(parts, ", "));
}

// Each export is prefixed with "- " and separated by a newline and a tab, so after the "\t" that
// runListSavedQueries prints first, every entry lines up at one indent. No exports give an empty
// string.
std::string formatExportList(
    const std::vector<gql::ListSavedQueriesSavedQueriesSavedQueryExportsExport>& exports) {
  return joinNames(exports, "\n\t", [](const auto& e) { return "- " + formatExportString(e); });
}

void runListMetrics(Client& client, const ListMetricsOptions& options) {
  dlog::Info("Sending request to get metrics");
  auto reply = must(client.ListMetrics());
  const auto& metrics = reply.GetMetrics();
  // The count is of all metrics returned, not of the ones matching --search.
  std::string status = fmt::format("There are {} metrics found.", metrics.size());
  if (!options.search.empty()) status += fmt::format(" Searching metric for {}.", options.search);
  dlog::Info(status);
  dlog::Infoln(fmt::format("The list below shows metrics in the format of '{}: {}'",
                           dlog::GreenString("metric"), dlog::BlueString("dimensions")));
  // Matching lines are collected first so that an empty result can print a single notice instead
  // of a blank list.
  std::vector<std::string> lines;
  for (const auto& metric : metrics) {
    if (options.search.empty() || equalFold(metric.GetName(), options.search)) {
      lines.push_back(printMetricOutput(metric, options.showAllDimensions));
    }
  }
  if (lines.empty()) {
    dlog::Infoln("No metrics found or no matching metrics.");
  } else {
    dlog::Infoln(fmt::format("{}", fmt::join(lines, "\n")));
  }
}

// Prints the dimensions the service returns for the given metrics; the --metrics flag is required
// on this command, so the list is normally non-empty.
void runListDimensions(Client& client, const Names& metrics) {
  dlog::Info("Sending request to get dimensions");
  auto reply = must(client.ListDimensions(metrics));
  dlog::Info(fmt::format("There are {} common {} found for {}", reply.GetDimensions().size(),
                         dlog::BlueString("dimensions"),
                         dlog::GreenString(fmt::format("{}", fmt::join(metrics, ",")))));
  dlog::Infoln("The list of available dimensions:");
  for (const auto& d : reply.GetDimensions()) {
    dlog::Infoln(fmt::format("- {}", dlog::BlueString(d.GetName())));
  }
}

// Same flow as runListDimensions, but for entities and in magenta.
void runListEntities(Client& client, const Names& metrics) {
  dlog::Info("Sending request to get entities");
  auto reply = must(client.ListEntities(metrics));
  dlog::Info(fmt::format("There are {} common {} found for {}", reply.GetEntities().size(),
                         dlog::MagentaString("entities"),
                         dlog::GreenString(fmt::format("{}", fmt::join(metrics, ",")))));
  dlog::Infoln("The list of available entities:");
  for (const auto& e : reply.GetEntities()) {
    dlog::Infoln(fmt::format("- {}", dlog::MagentaString(e.GetName())));
  }
}

void runListSavedQueries(Client& client, const ListSavedQueriesOptions& options) {
  dlog::Info("Sending request to get saved queries");
  auto reply = must(client.ListSavedQueries());
  const auto& queries = reply.GetSavedQueries();
  dlog::Info(fmt::format("There are {} saved queries found.", queries.size()));
  dlog::Infoln("The list of available saved queries:");
  for (const auto& q : queries) {
    dlog::Infoln(fmt::format("- {}", q.GetName()));
    // Each parameter section prints only when it has content, so a saved query without metrics,
    // group-bys or where template shows only the "parameters:" header.
    if (options.showParameters) {
      dlog::Infoln("    parameters:");
      const auto& params = q.GetQueryParams();
      if (!params.GetMetrics().empty()) {
        dlog::Infoln("\tmetrics: " + joinNames(params.GetMetrics(), ", ",
                                               [](const auto& m) { return m.GetName(); }));
      }
      if (!params.GetGroupBy().empty()) {
        dlog::Infoln("\tgroupBy: " + joinNames(params.GetGroupBy(), ", ", [](const auto& g) {
                       return formatGroupByString(g);
                     }));
      }
      if (!params.GetWhere().GetWhereSqlTemplate().empty()) {
        dlog::Infoln("\twhere: " + params.GetWhere().GetWhereSqlTemplate());
      }
    }
    // The exports header and a tab line print even when the saved query has no exports.
    if (options.showExports) {
      dlog::Infoln("    exports:");
      dlog::Infoln("\t" + formatExportList(q.GetExports()));
    }
  }
}

namespace {

void printResult(const JsonResultFromSl& result) {
  // parseJsonResults turns the schema fields and data rows into a row count and a printable table.
  auto [count, table] = parseJsonResults(result.Schema.Fields, result.Data);
  dlog::Info(fmt::format("Query completed, {} rows returned.", count));
  dlog::Infoln(table);
}

}  // namespace

// Options are taken by value so the limit can be clamped without touching the caller's copy. A
// limit of 5000 prints the notice and is sent as 1024; a limit of 100 passes unchanged.
void runQuery(Client& client, QueryOptions o) {
  if (o.limit > kMaxLimit) {
    dlog::Infoln("limit can only be a maximum of 1024. Setting back to limit=1024");
    o.limit = kMaxLimit;
  }
  // With --compile only the SQL is compiled and printed, and the function returns before any query
  // is made or polled.
  if (o.compile) {
    dlog::Info("Compiling SQL");
    std::string sql =
        must(client.CompileSql(o.metrics, o.groupBy, o.savedQuery, o.orderBy, o.limit, o.where));
    dlog::Info("SQL compiled");
    dlog::Infoln(sql);
    return;
  }
  dlog::Info("Executing query against your semantic layer");
  // MakeQuery only submits the query and returns its id; the rows come from PollForQueryResult
  // below.
  std::string queryId =
      must(client.MakeQuery(o.metrics, o.groupBy, o.savedQuery, o.orderBy, o.limit, o.where));
  dlog::Info("Polling for queried result set");
  printResult(must(client.PollForQueryResult(queryId)));
}

// Uses the same submit-then-poll flow as runQuery; --metrics is optional here, so an empty list
// can be sent alongside the required dimension.
void runListDimensionValues(Client& client, const DimensionValuesOptions& o) {
  dlog::Info("Getting dimension values");
  std::string queryId = must(client.MakeDimensionValuesQuery(o.metrics, o.dimension));
  dlog::Info("Polling for queried result set");
  printResult(must(client.PollForQueryResult(queryId)));
}

void pollAndLogExportResults(Client& client, const std::string& queryId) {
  dlog::Info(fmt::format("Polling for export status - query_id: {}", queryId));
  // Count of destinations already printed; it survives across polls, so each poll prints only
  // entries past this index, provided each later poll returns the earlier destinations in the same
  // order.
  std::size_t reported = 0;
  for (;;) {
    auto job = must(client.GetExportJobStatus(queryId));
    // FAILED is checked before destinations, so any destinations in that last poll are not
    // printed; only the job's error is.
    if (job.GetStatus() == "FAILED") {
      dlog::Infoln(fmt::format("Export failed with error:\n{}", job.GetError()));
      break;
    }
    const auto& destinations = job.GetExportedDestinations();
    for (; reported < destinations.size(); ++reported) {
      const auto& d = destinations[reported];
      if (!d.GetError().empty()) {
        dlog::Infoln(dlog::RedString(fmt::format("- Failed to create {} at `{}`: {}", d.GetType(),
                                                 d.GetDestination(), d.GetError())));
      } else {
        dlog::Infoln(dlog::GreenString(
            fmt::format("- Created {} at `{}`", d.GetType(), d.GetDestination())));
      }
    }
    // On SUCCESSFUL the destinations from this poll are printed first and then the loop ends; any
    // other status sleeps and polls again, with no cap on attempts.
    if (job.GetStatus() == "SUCCESSFUL") break;
    client.Sleep(kExportPollInterval);
  }
  dlog::Info(fmt::format("Polling completed - query_id: {}", queryId));
}

void runExport(Client& client, const ExportOptions& o) {
  // Selecting exports and defining a custom export are exclusive: "--select a --alias x" is fatal,
  // as is passing both --select and --exclude. Both checks run before any request is sent.
  const bool selects = !o.select.empty() || !o.exclude.empty();
  if (selects && (!o.alias.empty() || !o.schema.empty() || !o.exportAs.empty())) {
    dlog::Fatal(
        "Encountered an error: you can only select exports to execute via `--select` and "
        "`--exclude` or execute a custom export with `--alias`, `--schema`, and `--export-as`.");
  }
  if (!o.select.empty() && !o.exclude.empty()) {
    dlog::Fatal(
        "Encountered an error: you can only pass one of `--select` or `--exclude`, but not both");
  }
  dlog::Info("Executing export against your semantic layer");
  std::string queryId =
      must(client.ExecuteExport(o.savedQuery, o.select, o.exclude, o.alias, o.exportAs, o.schema));
  pollAndLogExportResults(client, queryId);
}

// No validation here: empty lists are passed as given, and the flag help says an empty
// --saved-queries selects all saved queries.
void runExportAll(Client& client, const ExportAllOptions& o) {
  dlog::Info("Executing export against your semantic layer");
  std::string queryId = must(client.ExecuteExportAll(o.savedQueries, o.exports));
  pollAndLogExportResults(client, queryId);
}

// --- options -------------------------------------------------------------------------------

Result<ListMetricsOptions> readListMetricsOptions(const cmd::Command& c) {
  // Getters are called unconditionally and r.Finish decides whether the filled options or a
  // look-up error is returned.
  cmd::OptionReader r(c);
  ListMetricsOptions o;
  o.showAllDimensions = r.Bool("show-all-dimensions");
  o.search = r.String("search");
  return r.Finish(std::move(o));
}

Result<Names> readMetricsOption(const cmd::Command& c) {
  cmd::OptionReader r(c);
  // Shared by the dimensions and entities commands, which both declare only --metrics.
  return r.Finish(r.StringSlice("metrics"));
}

Result<ListSavedQueriesOptions> readListSavedQueriesOptions(const cmd::Command& c) {
  cmd::OptionReader r(c);
  ListSavedQueriesOptions o;
  o.showParameters = r.Bool("show-parameters");
  o.showExports = r.Bool("show-exports");
  return r.Finish(o);
}

Result<QueryOptions> readQueryOptions(const cmd::Command& c) {
  cmd::OptionReader r(c);
  QueryOptions o;
  o.metrics = r.StringSlice("metrics");
  o.groupBy = r.StringSlice("group-by");
  o.savedQuery = r.String("saved-query");
  o.orderBy = r.StringSlice("order-by");
  // Read as a string array to match the declaration in Query, where each where clause is given by
  // repeating --where.
  o.where = r.StringArray("where");
  // The default of 100 comes from the flag declaration; clamping to kMaxLimit happens later in
  // runQuery, not here.
  o.limit = r.Int("limit");
  o.compile = r.Bool("compile");
  return r.Finish(std::move(o));
}

Result<DimensionValuesOptions> readDimensionValuesOptions(const cmd::Command& c) {
  cmd::OptionReader r(c);
  DimensionValuesOptions o;
  o.metrics = r.StringSlice("metrics");
  o.dimension = r.String("dimension");
  return r.Finish(std::move(o));
}

Result<ExportOptions> readExportOptions(const cmd::Command& c) {
  cmd::OptionReader r(c);
  ExportOptions o;
  o.savedQuery = r.String("saved-query");
  o.select = r.StringSlice("select");
  o.exclude = r.StringSlice("exclude");
  o.alias = r.String("alias");
  o.schema = r.String("schema");
  o.exportAs = r.String("export-as");
  return r.Finish(std::move(o));
}

Result<ExportAllOptions> readExportAllOptions(const cmd::Command& c) {
  cmd::OptionReader r(c);
  ExportAllOptions o;
  o.savedQueries = r.StringSlice("saved-queries");
  o.exports = r.StringSlice("exports");
  return r.Finish(std::move(o));
}

// --- commands ------------------------------------------------------------------------------

namespace {

// The handler of every `sl` command: configuration, client, options, the run, a flush.
template <class Options>
cmd::Handler slHandler(dep::Builder& builder, Result<Options> (*read)(const cmd::Command&),
                       void (*run)(Client&, const Options&)) {
  // The lambda keeps builder by reference, so the builder must outlive the command tree. The
  // client is made before options are read, so a configuration error is reported before an option
  // error; the log is flushed after the run and success is always returned.
  return [&builder, read, run](cmd::Command& c, const std::vector<std::string>&) -> Result<void> {
    auto client = makeClient(builder);
    auto options = must(read(c));
    run(*client, options);
    dlog::Flush();
    return {};
  };
}

// Adapts runQuery, which takes its options by value, to the const-reference function pointer type
// that slHandler requires.
void runQueryWith(Client& client, const QueryOptions& o) { runQuery(client, o); }

}  // namespace

cmd::Handler listMetricsCommandHandler(dep::Builder& builder) {
  return slHandler(builder, readListMetricsOptions, runListMetrics);
}
cmd::Handler listDimensionsCommandHandler(dep::Builder& builder) {
  return slHandler(builder, readMetricsOption, runListDimensions);
}
cmd::Handler listEntitiesCommandHandler(dep::Builder& builder) {
  return slHandler(builder, readMetricsOption, runListEntities);
}
cmd::Handler listDimensionValuesCommandHandler(dep::Builder& builder) {
  return slHandler(builder, readDimensionValuesOptions, runListDimensionValues);
}
cmd::Handler listSavedQueriesCommandHandler(dep::Builder& builder) {
  return slHandler(builder, readListSavedQueriesOptions, runListSavedQueries);
}
cmd::Handler queryCommandHandler(dep::Builder& builder) {
  return slHandler(builder, readQueryOptions, runQueryWith);
}
cmd::Handler exportCommandHandler(dep::Builder& builder) {
  return slHandler(builder, readExportOptions, runExport);
}
cmd::Handler exportAllCommandHandler(dep::Builder& builder) {
  return slHandler(builder, readExportAllOptions, runExportAll);
}

std::unique_ptr<cmd::Command> ListMetrics(dep::Builder& builder) {
  auto c = command("metrics", "List available metrics to query in your semantic layer model.");
  c->Flags().Bool("show-all-dimensions", "", false, "Show all dimensions associated with a metric");
  c->Flags().String("search", "", "", "Filter available metrics by this search term");
  c->run = listMetricsCommandHandler(builder);
  return c;
}

std::unique_ptr<cmd::Command> ListDimensions(dep::Builder& builder) {
  auto c = command("dimensions", "List available dimensions for a given set of metrics.");
  // Marking the flag required makes --metrics mandatory for this command.
  c->Flags()
      .StringSlice("metrics", "",
                   "List dimensions for given metrics (intersection). Ex. --metrics "
                   "bookings,messages")
      .required = true;
  c->run = listDimensionsCommandHandler(builder);
  return c;
}

std::unique_ptr<cmd::Command> ListEntities(dep::Builder& builder) {
  auto c = command("entities", "List available entities for a given set of metrics.");
  // Same required --metrics flag as the dimensions command.
  c->Flags()
      .StringSlice("metrics", "",
                   "List dimensions for given metrics (intersection). Ex. --metrics "
                   "bookings,messages")
      .required = true;
  c->run = listEntitiesCommandHandler(builder);
  return c;
}

std::unique_ptr<cmd::Command> ListDimensionValues(dep::Builder& builder) {
  auto c = command("dimension-values", "List all values for a given dimension.");
  // Unlike the dimensions and entities commands, --metrics is optional here; --dimension is the
  // required flag.
  c->Flags().StringSlice("metrics", "", "Metric(s) that corresponds to the specified dimension.");
  c->Flags()
      .String("dimension", "", "",
              "Name of the dimension to get values for (ie., \"--dimension "
              "order__customer_name\").")
      .required = true;
  c->run = listDimensionValuesCommandHandler(builder);
  return c;
}

std::unique_ptr<cmd::Command> ListSavedQueries(dep::Builder& builder) {
  auto c = command("saved-queries",
                   "List available saved_queries to query in your semantic layer model.");
  c->Flags().Bool("show-parameters", "", false, "Show query parameters for each saved query");
  c->Flags().Bool("show-exports", "", false, "Show exports for each saved query");
  c->run = listSavedQueriesCommandHandler(builder);
  return c;
}

std::unique_ptr<cmd::Command> Query(dep::Builder& builder) {
  auto c = command("query", "Make a query against your semantic layer.");
  auto& f = c->Flags();
  f.StringSlice("metrics", "",
                "Metrics to query for: syntax is --metrics bookings or for multiple metrics "
                "--metrics bookings,messages");
  f.StringSlice("group-by", "",
                "Dimensions and/or entities to group by: syntax is --group-by metric_time or for "
                "multiple group bys --group-by metric_time,org");
  f.String("saved-query", "", "", "Specify the name of the saved query to use for querying");
  f.StringSlice("order-by", "",
                "Metrics or group bys to order by (\"-\" prefix for DESC). For example: --order "
                "-metric_time or --order metric_time,-revenue");
  // Declared default of 100 matches QueryOptions' default; values above 1024 are accepted here and
  // clamped in runQuery.
  f.Int("limit", "", 100,
        "Limit the number of rows out using an int (default: 100, max: 1024). For example: "
        "--limit 1000");
  f.StringArray("where", "",
                "Where clauses that allows you to filter on dimensions and entities using "
                "parameters. To pass a list of where filters, use \"--where\" multiple times. "
                "Example: --where \"{{ Dimension('customer__country') }} = 'US'\" --where "
                "\"is_snowing\"");
  f.Bool("compile", "", false,
         "Show the compiled SQL query (does not execute query against data warehouse).");
  c->run = queryCommandHandler(builder);
  return c;
}

std::unique_ptr<cmd::Command> Export(dep::Builder& builder) {
  auto c = command("export", "Export a saved query in your semantic layer.");
  auto& f = c->Flags();
  // The saved query to export is required; the other flags pick exports from it or describe a
  // custom export, which runExport checks.
  f.String("saved-query", "", "", "Name of a saved query to export").required = true;
  // Only --select has a short form, -s.
  f.StringSlice("select", "s", "Names of exports to be selected from the saved query");
  f.StringSlice("exclude", "", "Names of exports to be de-selected from the saved query");
  f.String("export-as", "", "",
           "Type of export to create from the export_as types available in the config");
  f.String("schema", "", "", "The full data platform named schema");
  f.String("alias", "", "", "The full data platform named destination");
  c->run = exportCommandHandler(builder);
  return c;
}

std::unique_ptr<cmd::Command> ExportAll(dep::Builder& builder) {
  auto c = command("export-all", "Export multiple saved queries in your semantic layer.");
  c->Flags().StringSlice("saved-queries", "",
                         "Names of a saved queries to export, omit to select all saved queries");
  c->Flags().StringSlice("exports", "", "Names of exports to be selected from the saved query");
  c->run = exportAllCommandHandler(builder);
  return c;
}

// Group command with no run handler of its own; it only holds the five list subcommands.
std::unique_ptr<cmd::Command> List(dep::Builder& builder) {
  auto c = std::make_unique<cmd::Command>("list",
                                          "List semantic layer model metadata from your project.");
  c->AddCommand(ListMetrics(builder));
  c->AddCommand(ListDimensions(builder));
  c->AddCommand(ListEntities(builder));
  c->AddCommand(ListDimensionValues(builder));
  c->AddCommand(ListSavedQueries(builder));
  return c;
}

}  // namespace vyn::sl
