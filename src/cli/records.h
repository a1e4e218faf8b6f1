// Records of the invocation service's replies. Decoding is lenient about unknown and missing keys
// (a missing or null key leaves the field empty or 0) and strict about types: a value of the wrong
// JSON type fails the whole reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vyn::cli {

// One invocation, as returned by both get and list. The event stream uses Id to build its page
// paths and compares State with "failed" once the last page is read.
struct GetInvocationResponse {
  std::string Id;
  std::string State;
  std::int64_t ExitCode = 0;
  std::vector<std::string> Args;
  std::string Type;
  // nullopt when the reply has no start time, so a missing time is not mistaken for 0.
  std::optional<std::int64_t> StartTimestampMicros;
  // Artifacts are downloaded in the order of files, then directories, then the overwrite artifact;
  // only names ending in ".zip" are unpacked after download.
  std::vector<std::string> FileArtifacts;
  std::vector<std::string> DirectoryArtifacts;
  // An empty string means there is no overwrite artifact, and nothing is added to the download
  // list.
  std::string OverwriteArtifact;
};

struct ListInvocationResponse {
  std::vector<GetInvocationResponse> Invocations;
};

struct GetInvocationEventCountResponse {
  std::int64_t Count = 0;
};

// One page of events. Offset is the position of the next page read, and nullopt ends the stream. A
// next offset must move past every event on the page: a read at 10 that returns 3 events needs a
// next offset of at least 13, or the stream reports an error and stops.
struct getCommandEventsResponse {
  std::vector<std::string> Events;
  std::optional<std::int64_t> Offset;  // "next"
};

struct createInvocationResponse {
  // Accepted only if it is non-empty, at most 256 printable non-space ASCII characters, and
  // neither "." nor "..". It is checked before the signal handler is registered for it.
  std::string InvocationId;
};

struct errorResponse {
  // Becomes the error message for any status that no earlier rule in MapReply handles.
  std::string Detail;
};

struct Snowflake {
  std::string Account, Warehouse, Database, DBSchema, Role, User;
  bool ClientSessionKeepAlive = false;
};

struct BigQuery {
  std::string Dataset, ProjectID, PrivateKeyID, ClientEmail, ClientID, AuthURI, TokenURI,
      AuthProviderX509CertURL, ClientX509CertURL;
  std::int64_t TimeoutSeconds = 0;
  std::string Location;
  std::int64_t Retries = 0;
  std::int64_t MaximumBytesBilled = 0;
  std::string ExecutionProject, ImpersonateServiceAccount, JobCreationTimeoutSeconds,
      JobRetryDeadlineSeconds, Priority, DataprocClusterName, DataprocRegion, GCSBucket,
      RefreshToken;
};

struct TunnelConfig {
  std::string Username;
  std::int64_t Int = 0;  // the tunnel port
  std::string Hostname, PublicKey;
};

struct Postgres {
  std::int64_t ID = 0;
  std::string Hostname, DBName;
  std::int64_t Port = 0;
  std::string Username, DBSchema;
  bool TunnelEnabled = false;
  cli::TunnelConfig TunnelConfig;
};

// Has the same fields as Postgres, but is a distinct type so that Credentials can hold it
// separately.
struct Redshift : Postgres {};

struct ApacheSpark {
  std::string Method, Host;
  std::int64_t Port = 0;
  std::string Cluster;
  std::int64_t ConnectionTimeout = 0;
  std::int64_t ConnectionRetries = 0;
  std::string Organization, User, Auth, KerberosServiceName, DBSchema;
};

struct DatabricksSpark {
  std::string Method, Host;
  std::int64_t Port = 0;
  std::string Cluster, Endpoint, Driver, Organization, User, DBSchema;
};

struct Databricks {
  std::string Host, HTTPPath, Catalog, DBSchema;
};

struct Trino {
  std::string Method, Host;
  std::int64_t Port = 0;
  std::string User, Database, DBSchema;
};

struct Athena {
  std::string RegionName, Database, WorkGroup, SparkWorkGroup, S3StagingDir, S3DataDir,
      S3DataNaming, S3TmpTableDir;
  std::int64_t PollInterval = 0, NumRetries = 0, NumBoto3Retries = 0, NumIcebergRetries = 0;
  std::string DBSchema;
  std::int64_t Threads = 0;
};

struct Fabric {
  std::string Server;
  std::int64_t Port = 0;
  std::string Database;
  std::int64_t Retries = 0, LoginTimeout = 0, QueryTimeout = 0;
  std::string User, TenantId, ClientId, DBSchema, TargetName;
};

struct Synapse {
  std::string Host;
  std::int64_t Port = 0;
  std::string Database;
  std::int64_t Retries = 0, LoginTimeout = 0, QueryTimeout = 0;
  std::string User, TenantId, ClientId, DBSchema, TargetName;
};

struct Teradata {
  // Port is a string here, unlike the integer ports of the other records, so a JSON number for it
  // fails the reply.
  std::string Port, Tmode, Host;
  std::int64_t Retries = 0;
  std::string Logmech, User, DBSchema;
  std::int64_t Threads = 0;
};

// Each warehouse record is optional and stays nullopt when its key is absent or null. The Spark
// field holds an ApacheSpark record.
struct Credentials {
  std::int64_t CredentialsID = 0;
  std::string TargetName;
  std::string Type;
  std::optional<cli::Snowflake> Snowflake;
  std::optional<cli::BigQuery> BigQuery;
  std::optional<cli::Postgres> Postgres;
  std::optional<cli::Redshift> Redshift;
  std::optional<ApacheSpark> Spark;
  std::optional<cli::DatabricksSpark> DatabricksSpark;
  std::optional<cli::Databricks> Databricks;
  std::optional<cli::Trino> Trino;
  std::optional<cli::Athena> Athena;
  std::optional<cli::Fabric> Fabric;
  std::optional<cli::Synapse> Synapse;
  std::optional<cli::Teradata> Teradata;
};

struct DevelopmentEnvironment {
  std::int64_t AccountID = 0;
  std::int64_t ProjectID = 0;
  std::string ProjectName;
  std::int64_t EnvironmentID = 0;
  std::string EnvironmentName;
  std::string VynVersion;
  cli::Credentials Credentials;
};

// Decoders of reply bodies; a failure carries the JSON reader's message.
template <class T>
Result<T> Decode(std::string_view body);

}  // namespace vyn::cli
