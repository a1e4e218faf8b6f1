/*
 * Checks Decode on JSON replies. Unknown keys are ignored, absent keys keep their defaults and
 * null leaves an optional empty, but any value of the wrong JSON type fails the whole reply
 * instead of just that field. It also checks that reply decoding and dlog::DecodeStructuredEvent
 * word type errors alike, and covers IsInvocationStateFinal and String(RequestType).
 */
#include "cli/client.h"
#include "cli/records.h"

#include <gtest/gtest.h>

#include "terminal/dlog/event.h"

namespace vyn::cli {
namespace {

using namespace std::string_literals;

TEST(ClientRecords, InvocationDecodesLenientlyAboutKeys) {
  // Includes an unknown nested key and a null timestamp, which must both decode without error.
  auto inv = Decode<GetInvocationResponse>(R"({
    "id": "abc", "state": "failed", "exit_code": 2, "args": ["run", "-s", "x"], "type": "cli",
    "start_timestamp_micros": null, "file_artifacts": ["target.zip"], "dir_artifacts": [],
    "overwrite_artifact": "logs/vyn.zip", "unknown": {"nested": true}})");
  ASSERT_TRUE(inv) << inv.error().message();
  EXPECT_EQ(inv->Id, "abc");
  EXPECT_EQ(inv->State, "failed");
  EXPECT_EQ(inv->ExitCode, 2);
  EXPECT_EQ(inv->Args, (std::vector<std::string>{"run", "-s", "x"}));
  EXPECT_FALSE(inv->StartTimestampMicros.has_value());
  EXPECT_EQ(inv->FileArtifacts, std::vector<std::string>{"target.zip"});
  EXPECT_EQ(inv->OverwriteArtifact, "logs/vyn.zip");

  // The sixteen-digit value must come back exactly; Id is absent and stays empty.
  auto withTime = Decode<GetInvocationResponse>(R"({"start_timestamp_micros": 1700000000000001})");
  ASSERT_TRUE(withTime);
  EXPECT_EQ(withTime->StartTimestampMicros, 1700000000000001);
  EXPECT_EQ(withTime->Id, "");

  // Events are strings kept verbatim, even when they hold JSON text; the key "next" fills Offset,
  // and without it Offset is empty.
  auto page = Decode<getCommandEventsResponse>(R"({"events": ["{\"a\":1}", "two"]})");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Events, (std::vector<std::string>{"{\"a\":1}", "two"}));
  EXPECT_FALSE(page->Offset.has_value());
  EXPECT_EQ(Decode<getCommandEventsResponse>(R"({"events": [], "next": 7})")->Offset, 7);
}

TEST(ClientRecords, DevelopmentEnvironmentEveryConnectionType) {
  // Every warehouse block is decoded whatever "type" says; type only names one of them.
  auto env = Decode<DevelopmentEnvironment>(R"({
    "account_id": 1, "project_id": 2, "project_name": "p", "environment_id": 3,
    "environment_name": "dev", "vyn_core_version": "1.9",
    "warehouse_credentials": {
      "credentials_id": 4, "target_name": "t", "type": "postgres",
      "snowflake": {"account": "a", "client_session_keep_alive": true},
      "bigquery": {"dataset": "d", "maximum_bytes_billed": 9, "gcs_bucket": "g"},
      "postgres": {"hostname": "h", "port": 5432, "tunnel_enabled": true,
                   "tunnel_config": {"username": "u", "int": 22, "hostname": "bastion"}},
      "redshift": {"dbname": "rs", "port": 5439},
      "spark": {"connect_timeout": 10, "connect_retries": 3, "kerberos_service_name": "k"},
      "databricks_spark": {"endpoint": "e", "port": 443},
      "databricks": {"http_path": "/sql", "catalog": "c"},
      "trino": {"database": "db", "port": 8080},
      "athena": {"s3_staging_dir": "s3://x", "num_boto3_retries": 5, "threads": 4},
      "fabric": {"server": "srv", "login_timeout": 30, "tenant_id": "t1"},
      "synapse": {"host": "syn", "query_timeout": 60},
      "teradata": {"port": "1025", "tmode": "ANSI", "threads": 2}
    }})");
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->VynVersion, "1.9");
  const Credentials& c = env->Credentials;
  EXPECT_EQ(c.Type, "postgres");
  EXPECT_TRUE(c.Snowflake->ClientSessionKeepAlive);
  EXPECT_EQ(c.BigQuery->MaximumBytesBilled, 9);
  EXPECT_EQ(c.Postgres->Port, 5432);
  // The tunnel's "int" key maps to the field Int.
  EXPECT_EQ(c.Postgres->TunnelConfig.Int, 22);
  EXPECT_EQ(c.Postgres->TunnelConfig.Hostname, "bastion");
  EXPECT_EQ(c.Redshift->DBName, "rs");
  EXPECT_EQ(c.Spark->ConnectionRetries, 3);
  EXPECT_EQ(c.DatabricksSpark->Endpoint, "e");
  EXPECT_EQ(c.Databricks->HTTPPath, "/sql");
  EXPECT_EQ(c.Trino->Port, 8080);
  EXPECT_EQ(c.Athena->NumBoto3Retries, 5);
  EXPECT_EQ(c.Fabric->Server, "srv");
  EXPECT_EQ(c.Synapse->QueryTimeout, 60);
  // Teradata's port is a string, unlike the numeric ports elsewhere, so the reverse types fail
  // below.
  EXPECT_EQ(c.Teradata->Port, "1025");

  auto bare = Decode<DevelopmentEnvironment>(R"({"warehouse_credentials": {"type": "trino"}})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->Credentials.Postgres.has_value());
}

TEST(ClientRecords, WrongTypesFailTheWholeReply) {
  // Each body has one value of the wrong type, a block of the wrong kind, or is not a JSON object
  // at all.
  const std::vector<std::string> bad = {
      R"({"warehouse_credentials": {"postgres": {"port": "5432"}}})",
      R"({"warehouse_credentials": {"teradata": {"port": 1025}}})",
      R"({"warehouse_credentials": {"snowflake": {"client_session_keep_alive": "true"}}})",
      R"({"warehouse_credentials": {"postgres": {"tunnel_config": {"int": 2.5}}}})",
      R"({"warehouse_credentials": {"spark": []}})",
      R"({"account_id": "1"})",
      R"([1, 2])",
      R"(<html>proxy</html>)",
  };
  for (const std::string& body : bad) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(Decode<DevelopmentEnvironment>(body).has_value());
  }
  EXPECT_FALSE(Decode<GetInvocationResponse>(R"({"exit_code": "0"})").has_value());
  EXPECT_FALSE(Decode<GetInvocationResponse>(R"({"args": ["a", 1]})").has_value());
  EXPECT_FALSE(Decode<getCommandEventsResponse>(R"({"events": [{"a": 1}]})").has_value());
  EXPECT_FALSE(Decode<ListInvocationResponse>(R"({"invocations": [{"id": 5}]})").has_value());
  EXPECT_FALSE(Decode<GetInvocationEventCountResponse>(R"({"count": "3"})").has_value());
}

// Replies and streamed events are read with the same field reader, so they word a wrong type alike.
TEST(ClientRecords, WrongTypeMessagesShareOneWording) {
  // The wording is "json: cannot unmarshal <JSON kind> into field <path> of type <type>"; nested
  // fields use a dotted path and a top-level mismatch is named "reply". The map calls give all
  // three results the same type.
  const std::pair<Result<std::string>, std::string> cases[] = {
      {Decode<GetInvocationResponse>(R"({"exit_code": "0"})").map([](auto&&) { return ""s; }),
       "json: cannot unmarshal string into field exit_code of type int64"},
      {Decode<GetInvocationResponse>(R"([1])").map([](auto&&) { return ""s; }),
       "json: cannot unmarshal array into field reply of type object"},
      {dlog::DecodeStructuredEvent(R"({"info": {"msg": 7}})").map([](auto&&) { return ""s; }),
       "json: cannot unmarshal number into field info.msg of type string"},
  };
  for (const auto& [got, want] : cases) {
    ASSERT_FALSE(got.has_value()) << want;
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(ClientRecords, FinalStatesAndRequestTypes) {
  // Matching is exact: case, spelling or a trailing space makes a state not final.
  for (const char* s : {"success", "canceled", "failed"}) EXPECT_TRUE(IsInvocationStateFinal(s));
  for (const char* s : {"", "running", "Success", "cancelled", "failed "}) {
    EXPECT_FALSE(IsInvocationStateFinal(s)) << s;
  }
  EXPECT_EQ(String(RequestType::CLI), "cli");
  EXPECT_EQ(String(RequestType::Sqlfluff), "sqlfluff");
  EXPECT_EQ(String(RequestType::Sqlfmt), "sqlfmt");
}

}  // namespace
}  // namespace vyn::cli
