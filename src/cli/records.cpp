/*
 * Decodes JSON reply bodies into the response and environment records. Decode parses the body,
 * wraps the top-level value in an Obj and calls the read overload for the record type. Each read
 * pulls keys through Obj::get, whose overload is picked by the field's C++ type, and pulls nested
 * records through getRecord. A type mismatch throws DecodeError from wrongType; the exception
 * unwinds through every nested read up to Decode, so no partly filled record is returned.
 */
#include "cli/records.h"

#include <nlohmann/json.hpp>

#include "util/json_fields.h"

namespace vyn::cli {
namespace {

using nlohmann::json;

// Thrown inside the decoders only; Decode turns it into an error value.
struct DecodeError {
  // Text already built by util::JsonTypeError, naming the key and the wanted type.
  std::string message;
};

// Never returns, so a get that calls it does not go on to convert a value of the wrong type.
[[noreturn]] void wrongType(std::string_view key, const char* want, const json& v) {
  throw DecodeError{util::JsonTypeError(v, key, want).message()};
}

// Obj is declared first because these overloads take it. The overloads are declared before Obj so
// that getRecord, written inside Obj, can name the overloads for nested records.
class Obj;
void read(const Obj& o, GetInvocationResponse& r);
void read(const Obj& o, TunnelConfig& r);
void read(const Obj& o, Snowflake& r);
void read(const Obj& o, BigQuery& r);
void read(const Obj& o, Postgres& r);
void read(const Obj& o, ApacheSpark& r);
void read(const Obj& o, DatabricksSpark& r);
void read(const Obj& o, Databricks& r);
void read(const Obj& o, Trino& r);
void read(const Obj& o, Athena& r);
void read(const Obj& o, Fabric& r);
void read(const Obj& o, Synapse& r);
void read(const Obj& o, Teradata& r);
void read(const Obj& o, Credentials& r);

// Reader of one JSON object; a missing or null key leaves the field unchanged.
class Obj {
 public:
  // Accepts an object or null. Any other value, such as an array where a record is expected, fails
  // with what as the key in the message. Obj keeps only a reference, so the json it wraps must
  // outlive it.
  Obj(const json& v, std::string_view what) : v_(v) {
    if (!v.is_object() && !v.is_null()) wrongType(what, "object", v);
  }

  const json* find(std::string_view key) const { return util::JsonMember(v_, key); }

  void get(std::string_view key, std::string& out) const {
    if (const json* v = find(key)) {
      if (!v->is_string()) wrongType(key, "string", *v);
      out = v->get<std::string>();
    }
  }
  // Accepts signed integers, and unsigned ones up to INT64_MAX. 9223372036854775808 fails, as do
  // floats such as 1.5 and numeric strings such as "5".
  void get(std::string_view key, std::int64_t& out) const {
    if (const json* v = find(key)) {
      if (v->is_number_unsigned()) {
        if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
          wrongType(key, "int64", *v);
        }
      } else if (!v->is_number_integer()) {
        wrongType(key, "int64", *v);
      }
      out = v->get<std::int64_t>();
    }
  }
  // A present key is decoded into a local first, so out is set only after the value has passed the
  // int64 check.
  void get(std::string_view key, std::optional<std::int64_t>& out) const {
    if (find(key) != nullptr) {
      std::int64_t n = 0;
      get(key, n);
      out = n;
    }
  }
  void get(std::string_view key, bool& out) const {
    if (const json* v = find(key)) {
      if (!v->is_boolean()) wrongType(key, "bool", *v);
      out = v->get<bool>();
    }
  }
  // A present array replaces the whole vector. Every element must be a string, and [] leaves the
  // vector empty.
  void get(std::string_view key, std::vector<std::string>& out) const {
    if (const json* v = find(key)) {
      if (!v->is_array()) wrongType(key, "[]string", *v);
      out.clear();
      for (const json& item : *v) {
        if (!item.is_string()) wrongType(key, "string", item);
        out.push_back(item.get<std::string>());
      }
    }
  }
  // Reads into the existing record, so keys absent from the nested object keep their earlier
  // values.
  template <class T>
  void getRecord(std::string_view key, T& out) const {
    if (const json* v = find(key)) read(Obj(*v, key), out);
  }
  // Builds a fresh T, so a present key replaces the whole optional record rather than merging into
  // it.
  template <class T>
  void getRecord(std::string_view key, std::optional<T>& out) const {
    if (const json* v = find(key)) {
      T value;
      read(Obj(*v, key), value);
      out = std::move(value);
    }
  }

 private:
  const json& v_;
};

// The get overload for each field follows the field's declared type, so changing a field's type
// changes which JSON type its key must hold.
void read(const Obj& o, GetInvocationResponse& r) {
  o.get("id", r.Id);
  o.get("state", r.State);
  o.get("exit_code", r.ExitCode);
  o.get("args", r.Args);
  o.get("type", r.Type);
  o.get("start_timestamp_micros", r.StartTimestampMicros);
  o.get("file_artifacts", r.FileArtifacts);
  // The reply key dir_artifacts fills DirectoryArtifacts; the key string is what the reply
  // carries, not the field name.
  o.get("dir_artifacts", r.DirectoryArtifacts);
  o.get("overwrite_artifact", r.OverwriteArtifact);
}

// Each element is decoded as a whole GetInvocationResponse, with "invocation" as the key in any
// type error. A present array replaces the earlier list.
void read(const Obj& o, ListInvocationResponse& r) {
  if (const json* v = o.find("invocations")) {
    if (!v->is_array()) wrongType("invocations", "array", *v);
    r.Invocations.clear();
    for (const json& item : *v) {
      GetInvocationResponse inv;
      read(Obj(item, "invocation"), inv);
      r.Invocations.push_back(std::move(inv));
    }
  }
}

void read(const Obj& o, GetInvocationEventCountResponse& r) { o.get("count", r.Count); }

void read(const Obj& o, getCommandEventsResponse& r) {
  o.get("events", r.Events);
  // The reply key next fills Offset.
  o.get("next", r.Offset);
}

void read(const Obj& o, createInvocationResponse& r) { o.get("id", r.InvocationId); }

void read(const Obj& o, errorResponse& r) { o.get("detail", r.Detail); }

void read(const Obj& o, Snowflake& r) {
  o.get("account", r.Account);
  o.get("warehouse", r.Warehouse);
  o.get("database", r.Database);
  // dbschema is the key every engine record here uses for its schema field.
  o.get("dbschema", r.DBSchema);
  o.get("role", r.Role);
  o.get("user", r.User);
  o.get("client_session_keep_alive", r.ClientSessionKeepAlive);
}

void read(const Obj& o, BigQuery& r) {
  o.get("dataset", r.Dataset);
  o.get("project_id", r.ProjectID);
  o.get("private_key_id", r.PrivateKeyID);
  o.get("client_email", r.ClientEmail);
  o.get("client_id", r.ClientID);
  o.get("auth_uri", r.AuthURI);
  o.get("token_uri", r.TokenURI);
  o.get("auth_provider_x509_cert_url", r.AuthProviderX509CertURL);
  o.get("client_x509_cert_url", r.ClientX509CertURL);
  o.get("timeout_seconds", r.TimeoutSeconds);
  o.get("location", r.Location);
  o.get("retries", r.Retries);
  o.get("maximum_bytes_billed", r.MaximumBytesBilled);
  o.get("execution_project", r.ExecutionProject);
  o.get("impersonate_service_account", r.ImpersonateServiceAccount);
  o.get("job_creation_timeout_seconds", r.JobCreationTimeoutSeconds);
  o.get("job_retry_deadline_seconds", r.JobRetryDeadlineSeconds);
  o.get("priority", r.Priority);
  o.get("dataproc_cluster_name", r.DataprocClusterName);
  o.get("dataproc_region", r.DataprocRegion);
  o.get("gcs_bucket", r.GCSBucket);
  o.get("refresh_token", r.RefreshToken);
}

void read(const Obj& o, TunnelConfig& r) {
  o.get("username", r.Username);
  o.get("int", r.Int);
  o.get("hostname", r.Hostname);
  o.get("public_key", r.PublicKey);
}

void read(const Obj& o, Postgres& r) {
  o.get("id", r.ID);
  o.get("hostname", r.Hostname);
  o.get("dbname", r.DBName);
  o.get("port", r.Port);
  o.get("username", r.Username);
  o.get("dbschema", r.DBSchema);
  o.get("tunnel_enabled", r.TunnelEnabled);
  // The tunnel settings arrive as a nested object and are read through getRecord.
  o.getRecord("tunnel_config", r.TunnelConfig);
}

void read(const Obj& o, ApacheSpark& r) {
  o.get("method", r.Method);
  o.get("host", r.Host);
  o.get("port", r.Port);
  o.get("cluster", r.Cluster);
  o.get("connect_timeout", r.ConnectionTimeout);
  o.get("connect_retries", r.ConnectionRetries);
  o.get("organization", r.Organization);
  o.get("user", r.User);
  o.get("auth", r.Auth);
  o.get("kerberos_service_name", r.KerberosServiceName);
  o.get("dbschema", r.DBSchema);
}

void read(const Obj& o, DatabricksSpark& r) {
  o.get("method", r.Method);
  o.get("host", r.Host);
  o.get("port", r.Port);
  o.get("cluster", r.Cluster);
  o.get("endpoint", r.Endpoint);
  o.get("driver", r.Driver);
  o.get("organization", r.Organization);
  o.get("user", r.User);
  o.get("dbschema", r.DBSchema);
}

void read(const Obj& o, Databricks& r) {
  o.get("host", r.Host);
  o.get("http_path", r.HTTPPath);
  o.get("catalog", r.Catalog);
  o.get("dbschema", r.DBSchema);
}

void read(const Obj& o, Trino& r) {
  o.get("method", r.Method);
  o.get("host", r.Host);
  o.get("port", r.Port);
  o.get("user", r.User);
  o.get("database", r.Database);
  o.get("dbschema", r.DBSchema);
}

void read(const Obj& o, Athena& r) {
  o.get("region_name", r.RegionName);
  o.get("database", r.Database);
  o.get("work_group", r.WorkGroup);
  o.get("spark_work_group", r.SparkWorkGroup);
  o.get("s3_staging_dir", r.S3StagingDir);
  o.get("s3_data_dir", r.S3DataDir);
  o.get("s3_data_naming", r.S3DataNaming);
  o.get("s3_tmp_table_dir", r.S3TmpTableDir);
  o.get("poll_interval", r.PollInterval);
  o.get("num_retries", r.NumRetries);
  o.get("num_boto3_retries", r.NumBoto3Retries);
  o.get("num_iceberg_retries", r.NumIcebergRetries);
  o.get("dbschema", r.DBSchema);
  o.get("threads", r.Threads);
}

void read(const Obj& o, Fabric& r) {
  o.get("server", r.Server);
  o.get("port", r.Port);
  o.get("database", r.Database);
  o.get("retries", r.Retries);
  o.get("login_timeout", r.LoginTimeout);
  o.get("query_timeout", r.QueryTimeout);
  o.get("user", r.User);
  o.get("tenant_id", r.TenantId);
  o.get("client_id", r.ClientId);
  o.get("dbschema", r.DBSchema);
  o.get("target_name", r.TargetName);
}

void read(const Obj& o, Synapse& r) {
  o.get("host", r.Host);
  o.get("port", r.Port);
  o.get("database", r.Database);
  o.get("retries", r.Retries);
  o.get("login_timeout", r.LoginTimeout);
  o.get("query_timeout", r.QueryTimeout);
  o.get("user", r.User);
  o.get("tenant_id", r.TenantId);
  o.get("client_id", r.ClientId);
  o.get("dbschema", r.DBSchema);
  o.get("target_name", r.TargetName);
}

void read(const Obj& o, Teradata& r) {
  o.get("port", r.Port);
  o.get("tmode", r.Tmode);
  o.get("host", r.Host);
  o.get("retries", r.Retries);
  o.get("logmech", r.Logmech);
  o.get("user", r.User);
  o.get("dbschema", r.DBSchema);
  o.get("threads", r.Threads);
}

// Each engine key is read on its own when present. type does not choose among them, so a reply
// carrying several engine objects fills each one.
void read(const Obj& o, Credentials& r) {
  o.get("credentials_id", r.CredentialsID);
  o.get("target_name", r.TargetName);
  o.get("type", r.Type);
  o.getRecord("snowflake", r.Snowflake);
  o.getRecord("bigquery", r.BigQuery);
  o.getRecord("postgres", r.Postgres);
  o.getRecord("redshift", r.Redshift);
  o.getRecord("spark", r.Spark);
  o.getRecord("databricks_spark", r.DatabricksSpark);
  o.getRecord("databricks", r.Databricks);
  o.getRecord("trino", r.Trino);
  o.getRecord("athena", r.Athena);
  o.getRecord("fabric", r.Fabric);
  o.getRecord("synapse", r.Synapse);
  o.getRecord("teradata", r.Teradata);
}

void read(const Obj& o, DevelopmentEnvironment& r) {
  o.get("account_id", r.AccountID);
  o.get("project_id", r.ProjectID);
  o.get("project_name", r.ProjectName);
  o.get("environment_id", r.EnvironmentID);
  o.get("environment_name", r.EnvironmentName);
  // The reply key vyn_core_version fills VynVersion.
  o.get("vyn_core_version", r.VynVersion);
  o.getRecord("warehouse_credentials", r.Credentials);
}

// A message without the leading bracket tag is kept whole.
std::string parseMessage(const json::exception& e) {
  // Drop the library's "[json.exception.parse_error.101] " tag; keep its description.
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return fmt::format("invalid JSON: {}", what);
}

}  // namespace

// Defined here and instantiated below only for the listed types, so other files can decode just
// those. A new reply type needs its own read overload and an instantiation line.
template <class T>
Result<T> Decode(std::string_view body) {
  try {
    const json doc = json::parse(body);
    // Value-initialized, so fields whose keys the reply omits keep their defaults.
    T out{};
    read(Obj(doc, "reply"), out);
    return out;
  } catch (const DecodeError& e) {
    return Err(e.message);
  } catch (const json::exception& e) {
    return Err(parseMessage(e));
  }
}

template Result<GetInvocationResponse> Decode(std::string_view);
template Result<ListInvocationResponse> Decode(std::string_view);
template Result<GetInvocationEventCountResponse> Decode(std::string_view);
template Result<getCommandEventsResponse> Decode(std::string_view);
template Result<createInvocationResponse> Decode(std::string_view);
template Result<errorResponse> Decode(std::string_view);
template Result<DevelopmentEnvironment> Decode(std::string_view);

}  // namespace vyn::cli
