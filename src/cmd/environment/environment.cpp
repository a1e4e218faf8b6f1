/*
 * Prints the client's local configuration, the project's development environment from the remote
 * service, the warehouse connection details for its credential type and, for `test`, the result of
 * a remote connection check. Every section is a header line followed by two-space indented rows
 * whose labels are padded to 30 columns; empty text and zero numbers both print as "[N/A]".
 * `runShow` loads the remote environment and the connection test on background tasks but prints
 * everything on the calling thread: local config first, then the cloud section, then the
 * connection details, then the test line. The `debug`, `show` and `test` commands share one
 * handler and differ only in whether the test runs.
 */
#include "cmd/environment/environment.h"

#include <cstdint>
#include <future>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cmd/util/display.h"
#include "terminal/dlog/dlog.h"
#include "terminal/dlog/event.h"

namespace vyn::environment {
namespace {

constexpr std::string_view kNA = "[N/A]";
constexpr std::string_view kPassed = "All checks passed!";

// Headers are printed unindented; the rows under them carry the two-space indent.
void header(std::string_view text) { dlog::Infof("{}", text); }
void endSection() { dlog::Infoln(""); }

// Pads the label to 30 columns so the values line up, e.g. "  Account" followed by spaces up to
// column 32 and then the value.
void row(std::string_view label, std::string_view value) {
  dlog::Infof("  {:<30} {}", label, value);
}
// An empty string is shown as "[N/A]", so a value that is unset and one that is set but empty look
// the same.
void textRow(std::string_view label, const std::string& value) {
  row(label, value.empty() ? kNA : std::string_view(value));
}
// A missing optional becomes an empty string and therefore also prints "[N/A]".
void textRow(std::string_view label, const std::optional<std::string>& value) {
  textRow(label, value.value_or(""));
}
// Zero is treated as unset: a port, retry count or ID of 0 prints "[N/A]", while 5432 prints
// "5432". A real zero cannot be told apart from a missing value.
void intRow(std::string_view label, std::int64_t value) {
  row(label, value == 0 ? std::string(kNA) : std::to_string(value));
}
// Booleans have no unset state here: false prints "false", never "[N/A]".
void flagRow(std::string_view label, bool value) { row(label, value ? "true" : "false"); }
// The list is formatted by CleanStrSlice into one value, so all entries share a single row.
void listRow(std::string_view label, const std::vector<std::string>& items) {
  row(label, cmd::util::CleanStrSlice(items));
}

void renderSnowflake(const cli::Snowflake& c) {
  header("Snowflake Connection Details:");
  textRow("Account", c.Account);
  textRow("Warehouse", c.Warehouse);
  textRow("Database", c.Database);
  textRow("Schema", c.DBSchema);
  textRow("Role", c.Role);
  textRow("User", c.User);
  flagRow("Client session keep alive", c.ClientSessionKeepAlive);
}

void renderBigQuery(const cli::BigQuery& c) {
  header("BigQuery Connection Details:");
  textRow("Dataset", c.Dataset);
  textRow("Project ID", c.ProjectID);
  textRow("Private Key ID", c.PrivateKeyID);
  textRow("Client Email", c.ClientEmail);
  textRow("Client ID", c.ClientID);
  textRow("Auth URI", c.AuthURI);
  textRow("Token URI", c.TokenURI);
  textRow("Auth Provider X509 Cert URL", c.AuthProviderX509CertURL);
  textRow("Client X509 Cert URL", c.ClientX509CertURL);
  intRow("Timeout (seconds)", c.TimeoutSeconds);
  textRow("Location", c.Location);
  intRow("Retries", c.Retries);
  intRow("Maximum bytes billed", c.MaximumBytesBilled);
  textRow("Execution project", c.ExecutionProject);
  textRow("Impersonate service account", c.ImpersonateServiceAccount);
  textRow("Job creation timeout (seconds)", c.JobCreationTimeoutSeconds);
  textRow("Job retry deadline (seconds)", c.JobRetryDeadlineSeconds);
  textRow("Priority", c.Priority);
  textRow("Data processing cluster name", c.DataprocClusterName);
  textRow("Data processing region", c.DataprocRegion);
  textRow("GCS bucket", c.GCSBucket);
  // The token itself never reaches the output, not even its length.
  row("Refresh token", c.RefreshToken.empty() ? kNA : "********");
}

// Serves both Postgres and Redshift records; only the title differs between them.
void renderPostgresLike(std::string_view title, const cli::Postgres& c) {
  header(title);
  intRow("ID", c.ID);
  textRow("Hostname", c.Hostname);
  textRow("Database", c.DBName);
  intRow("Port", c.Port);
  textRow("Username", c.Username);
  textRow("Schema", c.DBSchema);
  flagRow("SSH tunnel enabled", c.TunnelEnabled);
  // The tunnel rows go through plain `row`, so an empty tunnel field prints as an empty value
  // rather than "[N/A]".
  if (c.TunnelEnabled) {
    row("SSH tunnel username", c.TunnelConfig.Username);
    // The tunnel port is printed as a plain number, so 0 prints "0" here, unlike the main port
    // row.
    row("SSH tunnel port", std::to_string(c.TunnelConfig.Int));
    row("SSH tunnel hostname", c.TunnelConfig.Hostname);
    row("SSH tunnel public key", c.TunnelConfig.PublicKey);
  } else {
    // With the tunnel off, the same four labels still print, as "[N/A]", so the section has the
    // same rows whichever way the flag is set.
    for (auto label : {"SSH tunnel username", "SSH tunnel port", "SSH tunnel hostname",
                       "SSH tunnel public key"}) {
      row(label, kNA);
    }
  }
}

void renderSpark(const cli::ApacheSpark& c) {
  header("Apache Spark Connection Details:");
  textRow("Method", c.Method);
  textRow("Host", c.Host);
  intRow("Port", c.Port);
  textRow("Cluster", c.Cluster);
  intRow("Connection timeout", c.ConnectionTimeout);
  intRow("Connection retries", c.ConnectionRetries);
  textRow("Organization", c.Organization);
  textRow("User", c.User);
  textRow("Auth", c.Auth);
  textRow("Kerberos Service Name", c.KerberosServiceName);
  textRow("Schema", c.DBSchema);
}

void renderDatabricksSpark(const cli::DatabricksSpark& c) {
  header("Databricks Spark Connection Details:");
  textRow("Method", c.Method);
  textRow("Host", c.Host);
  intRow("Port", c.Port);
  textRow("Cluster", c.Cluster);
  textRow("Endpoint", c.Endpoint);
  textRow("Driver", c.Driver);
  textRow("Organization", c.Organization);
  textRow("User", c.User);
  textRow("Schema", c.DBSchema);
}

void renderDatabricks(const cli::Databricks& c) {
  header("Databricks Connection Details:");
  textRow("Host", c.Host);
  textRow("HTTP Path", c.HTTPPath);
  textRow("Catalog", c.Catalog);
  textRow("Schema", c.DBSchema);
}

void renderTrino(const cli::Trino& c) {
  header("Trino Connection Details:");
  textRow("Method", c.Method);
  textRow("Host", c.Host);
  intRow("Port", c.Port);
  textRow("User", c.User);
  textRow("Database", c.Database);
  textRow("Schema", c.DBSchema);
}

void renderAthena(const cli::Athena& c) {
  header("Athena Connection Details:");
  textRow("Region Name", c.RegionName);
  textRow("Database", c.Database);
  textRow("Schema", c.DBSchema);
  intRow("Threads", c.Threads);
  textRow("Work group", c.WorkGroup);
  textRow("Spark work group", c.SparkWorkGroup);
  textRow("S3 staging dir", c.S3StagingDir);
  textRow("S3 data dir", c.S3DataDir);
  textRow("S3 data naming", c.S3DataNaming);
  textRow("S3 tmp table dir", c.S3TmpTableDir);
  intRow("Poll interval", c.PollInterval);
  intRow("Num retries", c.NumRetries);
  intRow("Num Boto3 retries", c.NumBoto3Retries);
  intRow("Num Iceberg retries", c.NumIcebergRetries);
}

void renderFabric(const cli::Fabric& c) {
  header("Fabric Connection Details:");
  textRow("Server", c.Server);
  intRow("Port", c.Port);
  textRow("User", c.User);
  textRow("Database", c.Database);
  textRow("Schema", c.DBSchema);
  textRow("Target name", c.TargetName);
  textRow("Tenant ID", c.TenantId);
  textRow("Client ID", c.ClientId);
  intRow("Retries", c.Retries);
  intRow("Login timeout", c.LoginTimeout);
  intRow("Query timeout", c.QueryTimeout);
}

void renderSynapse(const cli::Synapse& c) {
  header("Synapse Connection Details:");
  textRow("Host", c.Host);
  intRow("Port", c.Port);
  textRow("Database", c.Database);
  intRow("Retries", c.Retries);
  intRow("Login timeout", c.LoginTimeout);
  intRow("Query timeout", c.QueryTimeout);
  textRow("User", c.User);
  textRow("Tenant ID", c.TenantId);
  textRow("Client ID", c.ClientId);
  textRow("Schema", c.DBSchema);
  textRow("Target name", c.TargetName);
}

void renderTeradata(const cli::Teradata& c) {
  header("Teradata Connection Details:");
  textRow("Host", c.Host);
  textRow("Port", c.Port);
  // The Teradata port is passed to textRow, so it is shown as text and the zero-means-unset rule
  // of intRow does not apply to it.
  textRow("Schema", c.DBSchema);
  textRow("User", c.User);
  intRow("Threads", c.Threads);
  textRow("Tmode", c.Tmode);
  textRow("Logmech", c.Logmech);
  intRow("Retries", c.Retries);
}

// Renders the record when it is present; false when there is nothing to show.
template <class Record, class Render>
bool renderIf(const std::optional<Record>& record, Render render) {
  if (!record) return false;
  render(*record);
  return true;
}

// Maps a credential type to the label of its test result line by exact comparison, so "databricks"
// and "databricks_spark" never match each other. A type not in the table, such as "trino", gets an
// empty view and its test line is skipped.
std::string_view testLabel(std::string_view type) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"snowflake", "Snowflake Connection Test:"},
      {"bigquery", "BigQuery Connection Test:"},
      {"postgres", "Postgres Connection Test:"},
      {"redshift", "Redshift Connection Test:"},
      {"spark", "Apache Spark Connection Test:"},
      {"databricks_spark", "Databricks Spark Connection Test:"},
      {"databricks", "Databricks Connection Test:"},
      {"athena", "Athena Connection Test:"},
      {"fabric", "Fabric Connection Test:"},
      {"synapse", "Synapse Connection Test:"},
      {"teradata", "Teradata Connection Test:"},
  };
  for (const auto& [t, label] : kLabels) {
    if (t == type) return label;
  }
  return {};
}

// `debug`, `show` and `test` are all built here: no positional arguments, one `--project-paths`
// flag, and the shared handler with or without the connection test.
std::unique_ptr<cmd::Command> makeShowCommand(dep::Builder& builder, std::string use,
                                              std::string shortText, bool runConnectionTest) {
  auto c = std::make_unique<cmd::Command>(std::move(use), std::move(shortText));
  c->args = cmd::ArgsRule::None;
  c->Flags().Bool("project-paths", "", false, "Display configured project paths");
  c->run = showCommandHandler(builder, runConnectionTest);
  return c;
}

}  // namespace

// The path lists print only when `projectPaths` is set; the other rows always print, with "[N/A]"
// for empty values.
void renderLocalConfig(const config::CLI& config, const std::string& cliVersion,
                       const std::string& osInfo, bool projectPaths) {
  header("Local Configuration:");
  textRow("Active account ID", config.AccountID);
  textRow("Active project ID", config.ProjectID);
  textRow("Active host name", config.CloudHost);
  textRow("vyn_cloud.yml file path", config.VynCloudYmlPath);
  textRow("vyn_project.yml file path", config.VynProjectYmlPath);
  textRow("vyn Cloud CLI version", cliVersion);
  textRow("OS info", osInfo);
  if (projectPaths) {
    listRow("Analysis paths", config.AnalysisPaths);
    listRow("Docs paths", config.DocsPaths);
    listRow("Macro paths", config.MacroPaths);
    listRow("Model paths", config.ModelPaths);
    listRow("Seed paths", config.SeedPaths);
    listRow("Snapshot paths", config.SnapshotPaths);
    listRow("Test paths", config.TestPaths);
    listRow("Clean targets", config.CleanTargets);
  }
  endSection();
}

// Mixes two sources: IDs, names and the credential target and type come from the remote
// environment, while the defer environment and token name come from local config. The numeric IDs
// go through intRow, so an ID of 0 shows "[N/A]".
void renderCloudConfig(const config::CLI& config, const cli::DevelopmentEnvironment& environment) {
  header("Cloud Configuration:");
  intRow("Account ID", environment.AccountID);
  intRow("Project ID", environment.ProjectID);
  textRow("Project name", environment.ProjectName);
  intRow("Environment ID", environment.EnvironmentID);
  textRow("Environment name", environment.EnvironmentName);
  textRow("Defer environment ID", config.DeferEnvironmentID);
  textRow("Personal access token name", config.TokenName);
  textRow("vyn version", environment.VynVersion);
  textRow("Target name", environment.Credentials.TargetName);
  textRow("Connection type", environment.Credentials.Type);
  endSection();
}

// Type names are distinct, so at most one branch can match. When the type matches but its record
// is absent, renderIf returns false and nothing is printed, not even the closing empty line; an
// unknown type also prints nothing.
void renderConnectionDetails(const cli::Credentials& c) {
  const std::string& t = c.Type;
  bool shown = false;
  if (t == "snowflake") shown = renderIf(c.Snowflake, renderSnowflake);
  if (t == "bigquery") shown = renderIf(c.BigQuery, renderBigQuery);
  if (t == "postgres") {
    shown = renderIf(c.Postgres, [](const cli::Postgres& p) {
      renderPostgresLike("Postgres Connection Details:", p);
    });
  }
  if (t == "redshift") {
    shown = renderIf(c.Redshift, [](const cli::Redshift& r) {
      renderPostgresLike("Redshift Connection Details:", r);
    });
  }
  if (t == "spark") shown = renderIf(c.Spark, renderSpark);
  if (t == "databricks_spark") shown = renderIf(c.DatabricksSpark, renderDatabricksSpark);
  if (t == "databricks") shown = renderIf(c.Databricks, renderDatabricks);
  if (t == "trino") shown = renderIf(c.Trino, renderTrino);
  if (t == "athena") shown = renderIf(c.Athena, renderAthena);
  if (t == "fabric") shown = renderIf(c.Fabric, renderFabric);
  if (t == "synapse") shown = renderIf(c.Synapse, renderSynapse);
  if (t == "teradata") shown = renderIf(c.Teradata, renderTeradata);
  if (shown) endSection();
}

// Runs `debug --no-use-colors` remotely and reads its event stream from offset 0. An error event
// ends the reading at once and becomes the failure. Otherwise only the last message decides the
// outcome: if it contains the pass text, both fields stay empty. If not, it is decoded as a
// structured event, and its message becomes the failure; a message that cannot be decoded is
// reported through `undecodable` instead.
ConnectionTestResult testEnvironmentConnection(cli::Client& client) {
  auto id = client.RunVynCoreCommand({"debug", "--no-use-colors"}, cli::RequestType::CLI);
  if (!id) return {id.error(), std::nullopt};
  auto events = client.GetCommandEvents(*id, 0);
  std::string last;
  // Each received event overwrites `last`, so earlier messages are dropped and only the final one
  // is judged.
  while (auto event = events->Receive()) {
    if (event->Error) {
      events->Close();
      return {*event->Error, std::nullopt};
    }
    last = std::move(event->Message);
  }
  // A plain substring test: any last message containing the pass text counts as a pass, however it
  // is wrapped.
  if (last.find(kPassed) != std::string::npos) return {};
  auto decoded = dlog::DecodeStructuredEvent(last);
  if (!decoded) return {std::nullopt, decoded.error()};
  return {Error(decoded->Data.Msg), std::nullopt};
}

void renderConnectionTestDetails(const std::string& connectionType,
                                 const std::optional<Error>& result) {
  // Types without a label, such as "trino", print no test line at all, even when the check failed.
  std::string_view label = testLabel(connectionType);
  if (label.empty()) return;
  // The label is padded to 32 columns, two wider than the rows, because the test line has no
  // indent; CleanErr turns the optional error into the text shown after it.
  dlog::Infof("{:<32} {}", label, cmd::util::CleanErr(result));
}

Result<ShowOptions> readShowOptions(const cmd::Command& command) {
  cmd::OptionReader r(command);
  ShowOptions o;
  o.projectPaths = r.Bool("project-paths");
  return r.Finish(o);
}

void runShow(const dep::Builder& builder, const config::CLI& config, const ShowOptions& options,
             bool runConnectionTest) {
  // Local config prints before any network request, so it still appears when loading the remote
  // environment fails.
  renderLocalConfig(config, builder.CLIVersion(), builder.OSInfo(), options.projectPaths);

  // Both background tasks capture the shared_ptr, so the client stays alive while either request
  // is running.
  std::shared_ptr<cli::Client> client = builder.CreateVYNClient(config);
  // Both requests run while the handler waits; only this thread prints, in a fixed order.
  auto environment = std::async(std::launch::async, [client, id = config.ProjectID] {
    return client->GetDevelopmentEnvironment(id);
  });
  std::future<ConnectionTestResult> test;
  // The test future is only started, and later only waited on, when the connection test is
  // requested; otherwise `test` stays empty.
  if (runConnectionTest) {
    test = std::async(std::launch::async, [client] { return testEnvironmentConnection(*client); });
  }

  // Blocks until the environment request finishes; a failure ends the command before any cloud
  // output is printed.
  auto env = environment.get();
  if (!env) dlog::Fatalf("Encountered an error loading cloud configuration: {}", env.error());
  renderCloudConfig(config, *env);
  renderConnectionDetails(env->Credentials);

  if (runConnectionTest) {
    // Waiting here, after the connection details, keeps the test line last even when the check
    // finishes first.
    ConnectionTestResult result = test.get();
    // An undecodable last event is fatal instead of being shown as a test result.
    if (result.undecodable) dlog::Fatal(*result.undecodable);
    renderConnectionTestDetails(env->Credentials.Type, result.failure);
  }
}

// `builder` is captured by reference and must outlive the returned handler.
cmd::Handler showCommandHandler(dep::Builder& builder, bool runConnectionTest) {
  return [&builder, runConnectionTest](cmd::Command& command,
                                       const std::vector<std::string>&) -> Result<void> {
    // Interactivity is turned off before anything is printed, so every line of the report goes out
    // as plain info output.
    dlog::DisableInteractivity();
    auto config = builder.LoadConfiguration();
    if (!config) {
      dlog::Fatalf("Encountered an error loading local configuration: {}", config.error());
    }
    auto options = readShowOptions(command);
    // Any option error is reported with this fixed message; the underlying error text is not
    // shown.
    if (!options) dlog::Fatal("Encountered an error getting project paths flag value");
    runShow(builder, *config, *options, runConnectionTest);
    return {};
  };
}

// Identical to `show` apart from the command name: no connection test.
std::unique_ptr<cmd::Command> Debug(dep::Builder& builder) {
  return makeShowCommand(builder, "debug", "Show the working environment", false);
}

std::unique_ptr<cmd::Command> Show(dep::Builder& builder) {
  return makeShowCommand(builder, "show", "Show the working environment", false);
}

// The only one of the three that runs the remote connection check.
std::unique_ptr<cmd::Command> Test(dep::Builder& builder) {
  return makeShowCommand(builder, "test", "Test the environment connection", true);
}

}  // namespace vyn::environment
