// Local stand-in for vyn Cloud: the invocation REST service and the semantic-layer GraphQL
// endpoint, served over HTTPS on 127.0.0.1 with a certificate generated at start.
//
// Used in-process by end-to-end tests and by the `vyn-emulator` program. Every public member of
// Server is safe to call from any thread while the server runs.
//
// Typical test:
//   emulator::Server server({.run_duration = std::chrono::milliseconds(0)});
//   ASSERT_TRUE(server.Start());
//   server.WriteCloudYml(home_dir);                    // ~/.vyn/vyn_cloud.yml for the client
//   setenv("SSL_CERT_FILE", server.cert_path().c_str(), 1);
//   ... run `vyn run` ...
//   auto creates = server.Requests("POST", "/api/private/cli/v1/invocations");
//   EXPECT_THAT(server.FinishTest(), IsEmpty());        // every override used, nothing unexpected
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace emulator {

// How the simulated engine ends its invocations.
enum class FailureMode {
  kNone,            // invocations succeed (sqlfluff lint still exits 1 on violations)
  kFailRuns,        // every invocation ends "failed" with exit code 1 and an error event
  kFailConnection,  // only `debug` invocations report a failed warehouse connection
};

struct Options {
  int port = 0;           // 0 picks a free port
  std::string cert_path;  // PEM written here; empty: a file in a private temp directory
  std::string host_name = "127.0.0.1";  // name used in host(): "127.0.0.1" or "localhost"
  std::string project_id = "70403103953001";
  std::string project_name = "bikeshare";
  std::string account_id = "70403103920001";
  std::string token = "vyn_emu_4f1c2b7e9d0a4c3e8b6a5d2f1e0c9b8a";
  std::string token_name = "emulator-token";
  std::string environment_id = "70403103932001";  // development environment id
  std::chrono::milliseconds run_duration{2000};   // running -> final state
  FailureMode failure_mode = FailureMode::kNone;
  std::size_t events_page_size = 1000;       // most events in one page
  std::string connection_type = "postgres";  // warehouse type of the development environment
  bool tunnel_enabled = false;               // postgres/redshift: connect through the SSH tunnel
  bool has_development_environment = true;   // false: 404 on development_environment
  int query_pending_polls = 2;  // non-final statuses a semantic-layer query/export goes through
  bool quiet = true;            // false: one access-log line per request on stderr
  // false: requests (uploads included) are not kept for RequestLog(); a long-running program
  // would otherwise grow by every project it is sent.
  bool keep_request_log = true;
  // Most invocations kept: past it, the oldest finished ones are forgotten (404 from then on),
  // as a long-running program must. 0: every invocation is kept.
  std::size_t max_invocations = 0;
};

// One header or form field as received (header names lower-cased).
using Field = std::pair<std::string, std::string>;

struct FormPart {
  std::string name;
  std::string value;  // content; empty for "project_file", whose bytes are in `archive`
  std::string filename;
  std::string content_type;
};

struct RecordedRequest {
  std::string method;
  std::string path;                                // without the query
  std::string query;                               // raw query text after '?', empty when none
  std::multimap<std::string, std::string> params;  // decoded query parameters
  std::vector<Field> headers;                      // sorted by name, names lower-cased
  std::string body;            // raw body; empty for multipart requests (see form)
  std::vector<FormPart> form;  // multipart fields in the order sent
  std::string archive;         // bytes of the "project_file" part, if any
  std::chrono::system_clock::time_point received;

  // First value of a header (name compared case-insensitively).
  std::optional<std::string> Header(std::string_view name) const;
  // Values of every form field of that name, in order.
  std::vector<std::string> FormValues(std::string_view name) const;
  std::optional<std::string> Param(std::string_view name) const;
};

// A complete reply, used by overrides and faults.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<Field> headers;

  static Reply Json(int status, std::string body) { return {status, std::move(body)}; }
  static Reply Detail(int status, std::string_view detail);  // {"detail": detail}
};

// Answer for an override: a reply, or nullopt to let the emulator answer as usual.
using OverrideFn = std::function<std::optional<Reply>(const RecordedRequest&)>;

inline constexpr int kUnlimited = -1;

struct Fault {
  enum class Action {
    kReply,           // answer `reply` instead of the normal reply
    kDelay,           // wait `delay`, then answer normally
    kDropConnection,  // close the connection without sending anything
    kCloseMidReply,   // send headers and half of the body, then close (declared length kept)
    kTruncateBody,    // a well-formed reply whose body is the first half of the normal one
  };
  Action action = Action::kReply;
  Reply reply;
  std::chrono::milliseconds delay{0};

  static Fault Status(int status, std::string body, std::string content_type = "application/json");
  static Fault Delay(std::chrono::milliseconds d) { return {Action::kDelay, {}, d}; }
  static Fault DropConnection() { return {Action::kDropConnection, {}, {}}; }
  static Fault CloseMidReply() { return {Action::kCloseMidReply, {}, {}}; }
  static Fault TruncateBody() { return {Action::kTruncateBody, {}, {}}; }
};

// One page served for GET .../events?offset=<offset>.
struct EventPage {
  std::int64_t offset = 0;
  std::vector<std::string> events;
  std::optional<std::int64_t> next;  // nullopt: "next": null
};

// An invocation whose behaviour the test fixes instead of the simulated engine.
struct ScriptedInvocation {
  std::string id;  // empty: generated
  std::string state = "success";
  int exit_code = 0;
  std::vector<std::string> args;
  std::string type = "cli";
  std::optional<std::int64_t> start_timestamp_micros;  // nullopt: now
  // Events served with the usual offset paging ("next" null after the last page)...
  std::vector<std::string> events;
  // ...or, when not empty, exactly these pages (an unknown offset gets 400).
  std::vector<EventPage> pages;
  std::vector<std::string> file_artifacts;
  std::vector<std::string> dir_artifacts;
  std::string overwrite_artifact;
  std::map<std::string, std::string> artifacts;  // name -> bytes; unnamed -> 404
};

struct ZipEntry {
  std::string name;  // stored verbatim: absolute names and ".." steps are allowed
  std::string data;
  bool directory = false;
  std::uint32_t mode = 0644;
};

// A zip archive with the entries in order (no sanitising of names).
std::string MakeZip(const std::vector<ZipEntry>& entries);
// Entries of a zip archive, in archive order (directories included); nullopt if malformed.
std::optional<std::vector<ZipEntry>> ReadZip(const std::string& bytes);

// Extra entry of the credentials file written by WriteCloudYml.
struct CloudYmlProject {
  std::string project_id;
  std::string account_host;
  std::string token_name;
  std::string token_value;
  std::optional<std::string> account_id;
  std::optional<std::string> sl_url;  // test-only-sl-url
};

struct CloudYmlOptions {
  std::string version = "1";
  std::optional<std::string> defer_env_id;
  bool include_sl_url = true;                   // point the semantic layer at this emulator
  std::vector<CloudYmlProject> extra_projects;  // listed after the emulator's project
  std::optional<std::string> active_project;    // default: the emulator's project
};

class Server {
 public:
  explicit Server(Options options = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Generates the certificate, writes it, binds 127.0.0.1 and serves on a background thread.
  // false (with a reason in *error) when any step fails.
  bool Start(std::string* error = nullptr);
  void Stop();  // idempotent; waits for the serving thread

  int port() const;
  std::string host() const;  // "<host_name>:<port>", the account host for the client
  std::string url() const;   // "https://" + host()
  std::string cert_path() const;
  const Options& options() const;

  // --- credentials file -------------------------------------------------------------------
  std::string CloudYml(const CloudYmlOptions& o = {}) const;
  // Writes <home>/.vyn/vyn_cloud.yml (owner-only permissions); returns its path.
  std::filesystem::path WriteCloudYml(const std::filesystem::path& home,
                                      const CloudYmlOptions& o = {}) const;

  // --- request log ----------------------------------------------------------------------
  std::vector<RecordedRequest> RequestLog() const;
  // Requests whose method matches (empty: any) and whose path matches the regex entirely.
  std::vector<RecordedRequest> Requests(std::string_view method,
                                        const std::string& path_regex) const;
  void ClearRequestLog();

  // --- overrides: answered before anything else; the first registered match wins -----------
  // `times` uses (kUnlimited for every match); a used-up override no longer matches.
  int SetOverride(std::string method, std::string path_regex, OverrideFn fn, int times = 1);
  void SetOverride(std::string method, std::string path_regex, Reply reply, int times = 1);
  void RemoveOverride(int id);
  // Descriptions ("METHOD regex") of overrides with uses left (unlimited ones: never used).
  std::vector<std::string> UnusedOverrides() const;
  // When on, a request that no override answers gets 501 and is listed in UnexpectedRequests().
  // Strict or not, a request that no override takes and no route serves (404 "Not Found", 405)
  // is listed there too.
  void SetStrict(bool strict);
  std::vector<RecordedRequest> UnexpectedRequests() const;
  // For test fixtures, at the end of every test: the unused overrides and the unexpected
  // requests, one line each (empty when the test used the emulator as it meant to); then forgets
  // overrides, faults and unexpected requests, ready for the next test.
  std::vector<std::string> FinishTest();

  // --- fault injection: applied to the next `count` matching requests (after overrides) -----
  void InjectFault(std::string method, const std::string& path_regex, Fault fault, int count = 1);
  // The same for the GraphQL endpoint, limited to requests of one operation ("operationName").
  void InjectGraphQLFault(std::string operation, Fault fault, int count = 1);
  void ClearFaults();

  // --- invocations ------------------------------------------------------------------------
  // The next created invocation follows this script instead of the simulated engine (FIFO).
  void ScriptNextInvocation(ScriptedInvocation script);
  // Adds an invocation directly (as if created earlier); returns its id.
  std::string AddInvocation(ScriptedInvocation script);
  // Replaces or adds an artifact served for an invocation (need not be listed in the record).
  void SetArtifact(const std::string& invocation_id, const std::string& name, std::string bytes);
  // Ends a running invocation now with the given final state and exit code.
  bool FinishInvocation(const std::string& invocation_id, const std::string& state = "success",
                        int exit_code = 0);
  // The record as the get route returns it (JSON text), nullopt for an unknown id.
  std::optional<std::string> InvocationJson(const std::string& invocation_id) const;
  std::vector<std::string> InvocationIds() const;  // in creation order

  // --- development environment and semantic layer ----------------------------------------
  void SetConnectionType(const std::string& type);
  // postgres/redshift: whether the connection goes through the SSH tunnel.
  void SetTunnelEnabled(bool enabled);
  // nullopt: available once the project has had an invocation (the default).
  void SetSemanticManifestAvailable(std::optional<bool> available);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A scenario file: options, overrides, faults and scripted invocations described in JSON, so a
// user can rehearse failures against the real client without writing C++ (README.md shows the
// format). Everything is checked when the scenario is read; applying it cannot fail.
class Scenario {
 public:
  // nullopt with the reason (where in the document and what is wrong) in *error.
  static std::optional<Scenario> Parse(std::string_view json, std::string* error);
  static std::optional<Scenario> Load(const std::filesystem::path& file, std::string* error);

  void ApplyOptions(Options& options) const;  // before the server is made
  void Apply(Server& server) const;           // after Start: overrides, faults, invocations

  int overrides() const { return overrides_; }
  int faults() const { return faults_; }
  int invocations() const { return invocations_; }

 private:
  std::function<void(Options&)> options_;
  std::vector<std::function<void(Server&)>> hooks_;
  int overrides_ = 0, faults_ = 0, invocations_ = 0;
};

}  // namespace emulator
