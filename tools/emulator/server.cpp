#include <fcntl.h>
#include <httplib.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "emulator/internal.h"

namespace emulator {

using detail::Artifact;
using detail::Bytes;
using detail::DetailOut;
using detail::JsonOut;
using detail::NoRouteOut;
using detail::Out;

namespace {

// Each char is cast to unsigned char before tolower, because a negative char value passed to
// tolower is undefined; used for header names and HTTP methods.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// These three states end a run; any other state, such as "running", is reported as still going.
bool IsFinal(std::string_view state) {
  return state == "success" || state == "canceled" || state == "failed";
}

// Builds a random version-4 UUID string: the high nibble of byte 6 is set to 4 and the top two
// bits of byte 8 to 10, then the 16 bytes are printed as 8-4-4-4-12 lowercase hex groups.
std::string NewId() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

// Splits on '/' and drops empty pieces, so "invocations/abc/events" gives three segments and
// "a//b/" gives only "a" and "b"; doubled or trailing slashes never change how Route matches a
// path.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

// Writes a JSON array of escaped strings; an empty list gives "[]".
void AppendStringList(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ',';
    detail::AppendJsonString(out, list[i]);
  }
  out += ']';
}

// One run as the API reports it, held by shared_ptr so a reader keeps it valid after `mu` is
// released or after Forget drops it from the map.
struct Invocation {
  std::string id;
  std::string project_id;
  std::vector<std::string> args;
  std::string type;
  // Wall-clock start in microseconds, only reported to clients; `start` below is the monotonic
  // clock that times the run.
  std::int64_t start_micros = 0;
  std::chrono::steady_clock::time_point start;
  // How long after `start` a run whose state is final keeps reporting "running"; zero makes the
  // final state show at once.
  std::chrono::milliseconds duration{0};
  std::vector<std::string> events;
  // Must be ascending and parallel to `events`: ViewOf counts the stamps at or below the elapsed
  // time with upper_bound.
  std::vector<std::int64_t> at_ms;  // empty: every event visible from the start
  // The state at the end of the run; while it is not one of IsFinal's states, ViewOf reports it
  // as-is with every event visible.
  std::string final_state = "success";
  int final_exit = 0;
  // Set by Cancel and FinishInvocation so the state and exit code are reported at once, whatever
  // the timing.
  bool forced = false;
  std::vector<std::string> file_artifacts, dir_artifacts;
  std::string overwrite_artifact;
  std::map<std::string, Artifact> artifacts;
  // When true, records show empty artifact lists and listed artifacts can't be downloaded until
  // the view is final; Adopt turns it off for scripted runs.
  bool artifacts_when_final = true;
  // When non-empty, Events serves these pages by exact offset instead of slicing `events`.
  std::vector<EventPage> pages;  // scripted paging
  // The engine thread is still planning the run: only what the create request knew (id, args,
  // type, start) is set yet, and whoever reads the invocation waits for `planned_cv`.
  bool planning = false;
};

// What a client sees at one moment: the state, the exit code, how many leading events are visible,
// and whether the run counts as over.
struct View {
  std::string state;
  int exit_code;
  size_t visible;
  bool final;
};

// Example: with at_ms {0, 500, 1200}, a 2000 ms duration and 700 ms elapsed, upper_bound finds two
// stamps at or below 700, so the view is "running" with exit code 0 and 2 events visible. From
// 2000 ms on it shows the final state with all three. Forced runs and runs whose final state is
// not final skip the clock entirely.
View ViewOf(const Invocation& inv, std::chrono::steady_clock::time_point now) {
  if (inv.forced || !IsFinal(inv.final_state)) {
    return {inv.final_state, inv.final_exit, inv.events.size(), IsFinal(inv.final_state)};
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - inv.start);
  if (elapsed >= inv.duration) {
    return {inv.final_state, inv.final_exit, inv.events.size(), true};
  }
  size_t visible = inv.at_ms.empty()
                       ? inv.events.size()
                       : static_cast<size_t>(
                             std::upper_bound(inv.at_ms.begin(), inv.at_ms.end(), elapsed.count()) -
                             inv.at_ms.begin());
  return {"running", 0, visible, false};
}

// Uses the view's state and exit code rather than the planned ones, so a run mid-way shows
// "running"; the artifact fields are emptied while artifacts_when_final hides them.
std::string RecordJson(const Invocation& inv, const View& v) {
  std::string out = "{\"id\":";
  detail::AppendJsonString(out, inv.id);
  out += ",\"state\":";
  detail::AppendJsonString(out, v.state);
  out += fmt::format(",\"exit_code\":{},\"args\":", v.exit_code);
  AppendStringList(out, inv.args);
  out += ",\"type\":";
  detail::AppendJsonString(out, inv.type);
  out += fmt::format(",\"start_timestamp_micros\":{}", inv.start_micros);
  bool show = v.final || !inv.artifacts_when_final;
  out += ",\"file_artifacts\":";
  AppendStringList(out, show ? inv.file_artifacts : std::vector<std::string>{});
  out += ",\"dir_artifacts\":";
  AppendStringList(out, show ? inv.dir_artifacts : std::vector<std::string>{});
  out += ",\"overwrite_artifact\":";
  detail::AppendJsonString(out, show ? inv.overwrite_artifact : "");
  out += ",\"project_id\":";
  detail::AppendJsonString(out, inv.project_id);
  out += "}";
  return out;
}

// A realistic development environment record for the given warehouse type.
std::string DevEnvJson(const Options& o, const std::string& type, bool tunnel) {
  using ojson = nlohmann::ordered_json;
  // Turns an option string into an integer for the JSON ids: text stoll can't parse yields 0, and
  // a numeric prefix such as "12ab" yields 12.
  auto num = [](const std::string& s) -> std::int64_t {
    try {
      return std::stoll(s);
    } catch (...) {
      return 0;
    }
  };
  // Filled for the known warehouse types only; any other type leaves `conn` null, so the
  // credentials below carry no block keyed by the type.
  ojson conn;
  if (type == "snowflake") {
    conn = {{"account", "emu12345.eu-west-1"},
            {"warehouse", "TRANSFORMING"},
            {"database", "ANALYTICS"},
            {"dbschema", "VYN_EMULATOR"},
            {"role", "TRANSFORMER"},
            {"user", "emulator_user"},
            {"client_session_keep_alive", false}};
  } else if (type == "bigquery") {
    conn = {{"dataset", "analytics"},
            {"project_id", "emulator-project"},
            {"private_key_id", "3c9f0e1d2b"},
            {"client_email", "vyn@emulator-project.iam.gserviceaccount.com"},
            {"client_id", "104200000000000000001"},
            {"auth_uri", "https://accounts.google.com/o/oauth2/auth"},
            {"token_uri", "https://oauth2.googleapis.com/token"},
            {"auth_provider_x509_cert_url", "https://www.googleapis.com/oauth2/v1/certs"},
            {"client_x509_cert_url", "https://www.googleapis.com/robot/v1/metadata/x509/vyn"},
            {"timeout_seconds", 300},
            {"location", "EU"},
            {"retries", 1},
            {"maximum_bytes_billed", 0},
            {"execution_project", "emulator-project"},
            {"impersonate_service_account", ""},
            {"job_creation_timeout_seconds", "60"},
            {"job_retry_deadline_seconds", "600"},
            {"priority", "interactive"},
            {"dataproc_cluster_name", ""},
            {"dataproc_region", ""},
            {"gcs_bucket", ""},
            {"refresh_token", "1//emulator-refresh-token"}};
  } else if (type == "postgres" || type == "redshift") {
    conn = {{"id", 4101},
            {"hostname", "warehouse.emulator.internal"},
            {"dbname", "analytics"},
            {"port", type == "redshift" ? 5439 : 5432},
            {"username", "emulator_user"},
            {"dbschema", "vyn_emulator"},
            {"tunnel_enabled", tunnel},
            {"tunnel_config",
             {{"username", "tunnel"},
              {"int", 22},
              {"hostname", "bastion.emulator.internal"},
              {"public_key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEmulatorKey vyn"}}}};
  } else if (type == "spark") {
    conn = {{"method", "thrift"},     {"host", "spark.emulator.internal"},
            {"port", 10001},          {"cluster", "emulator-cluster"},
            {"connect_timeout", 10},  {"connect_retries", 0},
            {"organization", "0"},    {"user", "emulator_user"},
            {"auth", "KERBEROS"},     {"kerberos_service_name", "hive"},
            {"dbschema", "analytics"}};
  } else if (type == "databricks_spark") {
    conn = {{"method", "http"},
            {"host", "emulator.cloud.databricks.com"},
            {"port", 443},
            {"cluster", "0615-emulator"},
            {"endpoint", ""},
            {"driver", ""},
            {"organization", "0"},
            {"user", "emulator_user"},
            {"dbschema", "analytics"}};
  } else if (type == "databricks") {
    conn = {{"host", "emulator.cloud.databricks.com"},
            {"http_path", "/sql/1.0/warehouses/0a1b2c3d4e5f"},
            {"catalog", "main"},
            {"dbschema", "analytics"}};
  } else if (type == "trino") {
    conn = {{"method", "ldap"},   {"host", "trino.emulator.internal"},
            {"port", 443},        {"user", "emulator_user"},
            {"database", "hive"}, {"dbschema", "analytics"}};
  } else if (type == "athena") {
    conn = {{"region_name", "eu-west-1"},
            {"database", "awsdatacatalog"},
            {"work_group", "primary"},
            {"spark_work_group", ""},
            {"s3_staging_dir", "s3://emulator-athena/staging/"},
            {"s3_data_dir", "s3://emulator-athena/data/"},
            {"s3_data_naming", "schema_table_unique"},
            {"s3_tmp_table_dir", ""},
            {"poll_interval", 1},
            {"num_retries", 5},
            {"num_boto3_retries", 5},
            {"num_iceberg_retries", 3},
            {"dbschema", "analytics"},
            {"threads", 4}};
  } else if (type == "fabric" || type == "synapse") {
    // The two types share one shape but name the address key differently, and the host name is
    // built from the type itself.
    conn = {{type == "fabric" ? "server" : "host", type + ".emulator.internal"},
            {"port", 1433},
            {"database", "analytics"},
            {"retries", 1},
            {"login_timeout", 10},
            {"query_timeout", 0},
            {"user", "emulator_user"},
            {"tenant_id", "8d3f3c1e-0000-4000-8000-000000000001"},
            {"client_id", "8d3f3c1e-0000-4000-8000-000000000002"},
            {"dbschema", "analytics"},
            {"target_name", "default"}};
  } else if (type == "teradata") {
    conn = {{"port", "1025"},
            {"tmode", "ANSI"},
            {"host", "teradata.emulator.internal"},
            {"retries", 3},
            {"logmech", "TD2"},
            {"user", "emulator_user"},
            {"dbschema", "analytics"},
            {"threads", 4}};
  }
  // The connection block is stored under the type's own name, next to the type field.
  ojson creds = {{"credentials_id", 52001}, {"target_name", "default"}, {"type", type}};
  if (!conn.is_null()) creds[type] = conn;
  // ordered_json keeps insertion order, so dump() writes the fields in the order given here.
  ojson env = {{"account_id", num(o.account_id)},   {"project_id", num(o.project_id)},
               {"project_name", o.project_name},    {"environment_id", num(o.environment_id)},
               {"environment_name", "Development"}, {"vyn_core_version", "1.9.2"},
               {"warehouse_credentials", creds}};
  return env.dump();
}

std::string YamlQuote(std::string_view s) {
  std::string out;
  detail::AppendJsonString(out, s);  // a JSON string is a valid double-quoted YAML scalar
  return out;
}

}  // namespace

// Linear search by lower-cased name. It only works because Record lower-cases every stored name;
// of duplicate headers the first wins, since Record's stable sort keeps their arrival order.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return std::nullopt;
}

// Every value of a repeated form field, in body order.
std::vector<std::string> RecordedRequest::FormValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& p : form) {
    if (p.name == name) out.push_back(p.value);
  }
  return out;
}

// Query parameter lookup; for a repeated parameter it returns the entry find reaches first.
std::optional<std::string> RecordedRequest::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  if (it == params.end()) return std::nullopt;
  return it->second;
}

// An error reply whose body is the service's detail JSON, built by DetailOut.
Reply Reply::Detail(int status, std::string_view detail) {
  return {status, *DetailOut(status, detail).body};
}

// A fault that answers with the given status, body and content type instead of routing the
// request.
Fault Fault::Status(int status, std::string body, std::string content_type) {
  Fault f;
  f.action = Action::kReply;
  f.reply = {status, std::move(body), std::move(content_type)};
  return f;
}

// Holds the server's state and its request pipeline; request threads, the engine thread and the
// public Server methods all meet on `mu`.
struct Server::Impl {
  // connection_type and tunnel_enabled are copied out of opts so their setters can change them
  // later under `mu`; opts itself is only read after construction.
  explicit Impl(Options o)
      : opts(std::move(o)),
        connection_type(opts.connection_type),
        tunnel_enabled(opts.tunnel_enabled),
        sl(opts.query_pending_polls) {}

  // A test override. The first rule whose method and path regex match takes the request.
  // `remaining` counts the uses left: zero disables the rule and a negative count is never
  // decremented. `used` counts matches for UnusedOverrides.
  struct OverrideRule {
    int id;
    std::string method;
    std::string pattern;
    std::regex re;
    std::shared_ptr<OverrideFn> fn;
    int remaining;
    int used = 0;
  };
  // An injected fault. Faults are checked after overrides, in insertion order, with the same
  // counting rules; `re` must match the whole path.
  struct FaultRule {
    std::string method;
    std::regex re;
    Fault fault;
    int remaining;
    std::string operation;  // GraphQL operation name; empty: any request of the path
  };

  Options opts;
  // Created by Start; it is reset again if binding fails.
  std::unique_ptr<httplib::SSLServer> svr;
  std::thread thread;
  int port = 0;
  std::string cert_path;
  // Set only when Start made its own directory for the certificate; the destructor removes it.
  std::string temp_dir;
  // Read and written without `mu`; it guards Start and Stop against running twice.
  bool running = false;

  mutable std::mutex mu;
  // Woken by Stop so a delay fault ends early instead of holding its request thread.
  std::condition_variable stop_cv;
  bool stopping = false;
  // Only filled when keep_request_log is set; RequestLog and Requests copy entries out of it.
  std::vector<std::shared_ptr<const RecordedRequest>> log;  // shared: archives can be large
  std::vector<OverrideRule> overrides;
  // Ids handed out by SetOverride start at 1 and are never reused.
  int next_override = 1;
  // In strict mode a request that no override claims gets a 501 and is recorded as unexpected.
  bool strict = false;
  // Requests refused by strict mode or with no route; FinishTest reports and clears them.
  std::vector<RecordedRequest> unexpected;
  std::vector<FaultRule> faults;
  // Filled by ScriptNextInvocation; each create request takes the front script, first in first
  // out.
  std::deque<ScriptedInvocation> scripts;
  // Invocations by id; `order` holds the same ids oldest first, which List walks backwards and
  // Forget trims from the front.
  std::map<std::string, std::shared_ptr<Invocation>> invocations;
  std::vector<std::string> order;
  // Runs are planned on one engine thread, so a create request is answered once the upload is
  // read and checked. Jobs left at Stop() are still done: no reader waits forever.
  std::thread engine;
  // EngineLoop runs these plan jobs one at a time, in push order.
  std::deque<std::function<void()>> engine_jobs;
  bool engine_quit = false;
  std::condition_variable engine_cv;
  std::condition_variable planned_cv;
  // Incremented when a job is queued and decremented by the job itself, so List can wait until no
  // plan is pending.
  size_t planning = 0;  // invocations whose run is being planned
  std::string connection_type;
  bool tunnel_enabled = false;
  // Set by SetSemanticManifestAvailable; while unset, a manifest counts as present once any
  // invocation exists.
  std::optional<bool> manifest;
  detail::SemanticLayer sl;

  // An empty method or "*" matches any method; otherwise methods compare case-insensitively.
  static bool MethodMatches(const std::string& want, const std::string& got) {
    return want.empty() || want == "*" || Lower(want) == Lower(got);
  }

  // The query is kept as the raw text after '?'. Connection address pseudo-headers and the
  // internal multipart header are dropped, and the client's multipart content type is restored
  // under content-type. Names are lower-cased and stable-sorted, so tests see a fixed order while
  // duplicates keep their arrival order.
  RecordedRequest Record(const httplib::Request& req, std::string body,
                         std::vector<FormPart> form) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    auto q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.params) r.params.emplace(k, v);
    bool multipart = req.has_header(kMultipartHeader);
    for (const auto& [k, v] : req.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT" ||
          Lower(k) == Lower(kMultipartHeader)) {
        continue;
      }
      if (multipart && Lower(k) == "content-type") {
        r.headers.emplace_back("content-type", req.get_header_value(kMultipartHeader));
        continue;
      }
      r.headers.emplace_back(Lower(k), v);
    }
    std::stable_sort(r.headers.begin(), r.headers.end(),
                     [](const Field& a, const Field& b) { return a.first < b.first; });
    r.body = std::move(body);
    for (auto& p : form) {
      if (p.name == "project_file") r.archive = std::move(p.value);  // kept once, not twice
    }
    r.form = std::move(form);
    r.received = std::chrono::system_clock::now();
    return r;
  }

  // Parses without exceptions; a body that is not a JSON object, or that lacks a string
  // operationName, yields an empty name.
  static std::string GraphQLOperation(const std::string& body) {
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object()) return {};
    auto it = doc.find("operationName");
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  // kTruncateBody sends the first half of the body, so 10 bytes become 5. kCloseMidReply announces
  // the full length but its provider stops at the half, so the client sees the connection end
  // early. Other bodies under 64 KiB are copied into the response; larger ones stream from the
  // shared buffer, which the lambda keeps alive.
  static void Write(httplib::Response& res, const Out& o, Fault::Action action) {
    // A null body is sent as this shared empty string, so the code below never dereferences null.
    static const auto kEmpty = std::make_shared<const std::string>();
    res.status = o.status;
    for (const auto& [k, v] : o.headers) res.set_header(k, v);
    Bytes body = o.body ? o.body : kEmpty;
    if (action == Fault::Action::kTruncateBody) {
      res.set_content(body->substr(0, body->size() / 2), o.content_type);
      return;
    }
    if (action == Fault::Action::kCloseMidReply) {
      size_t half = body->size() / 2;
      res.set_content_provider(body->size(), o.content_type,
                               [body, half](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (offset >= half) return false;
                                 sink.write(body->data() + offset, std::min(length, half - offset));
                                 return true;
                               });
      return;
    }
    if (body->size() < (64u << 10)) {
      res.set_content(*body, o.content_type);
      return;
    }
    // Large bodies (artifacts, big event pages) are streamed from the shared buffer.
    res.set_content_provider(body->size(), o.content_type,
                             [body](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Each write is capped at 4 MiB; the library asks again from the
                               // next offset until the declared length is sent.
                               size_t n = std::min<size_t>(length, 4u << 20);
                               return sink.write(body->data() + offset, n);
                             });
  }

  // The steps run in a fixed order: record and log, then an override, then strict mode, then a
  // fault, then routing. An override that returns no reply falls through, and because `fn` is then
  // set, strict mode does not flag the request. `early` carries a reply Serve already decided,
  // such as for a malformed body; that request is still logged and can still be faulted.
  void Handle(const httplib::Request& req, httplib::Response& res, std::string body,
              std::vector<FormPart> form, std::optional<Out> early = std::nullopt) {
    auto shared =
        std::make_shared<const RecordedRequest>(Record(req, std::move(body), std::move(form)));
    const RecordedRequest& rec = *shared;
    std::shared_ptr<OverrideFn> fn;
    {
      std::lock_guard lock(mu);
      // Logged before any override runs, so a test sees the request even when its override throws.
      if (opts.keep_request_log) log.push_back(shared);
      for (auto& o : overrides) {
        if (o.remaining == 0 || !MethodMatches(o.method, rec.method) ||
            !std::regex_match(rec.path, o.re)) {
          continue;
        }
        if (o.remaining > 0) --o.remaining;
        ++o.used;
        fn = o.fn;
        break;
      }
    }
    if (fn) {
      std::optional<Reply> r;
      try {
        // Called without `mu`, so an override may call the Server's public methods, which take the
        // lock.
        r = (*fn)(rec);
      } catch (const std::exception& e) {
        // An exception from the override becomes a 500 detail reply carrying its message.
        r = Reply::Detail(500, std::string("override failed: ") + e.what());
      }
      if (r) {
        Out o = JsonOut(r->status, std::move(r->body));
        o.content_type = r->content_type;
        o.headers = r->headers;
        Write(res, o, Fault::Action::kReply);
        return;
      }
    }
    std::optional<Fault> fault;
    {
      std::lock_guard lock(mu);
      if (strict && !fn) {
        unexpected.push_back(rec);
        Write(res, DetailOut(501, fmt::format("unexpected request: {} {}", rec.method, rec.path)),
              Fault::Action::kReply);
        return;
      }
      std::optional<std::string> operation;  // read from the body once, when a rule asks
      for (auto& f : faults) {
        if (f.remaining == 0 || !MethodMatches(f.method, rec.method) ||
            !std::regex_match(rec.path, f.re)) {
          continue;
        }
        if (!f.operation.empty()) {
          // The body is parsed at most once per request, and only when some matching rule names an
          // operation.
          if (!operation) operation = GraphQLOperation(rec.body);
          if (*operation != f.operation) continue;
        }
        if (f.remaining > 0) --f.remaining;
        fault = f.fault;
        break;
      }
    }
    Fault::Action action = Fault::Action::kReply;
    if (fault) {
      switch (fault->action) {
        case Fault::Action::kReply: {
          Out o = JsonOut(fault->reply.status, fault->reply.body);
          o.content_type = fault->reply.content_type;
          o.headers = fault->reply.headers;
          Write(res, o, Fault::Action::kReply);
          return;
        }
        // Waits out the fault's delay, or less if Stop sets `stopping`, then routes the request as
        // usual.
        case Fault::Action::kDelay: {
          std::unique_lock lock(mu);
          stop_cv.wait_for(lock, fault->delay, [&] { return stopping; });
          break;
        }
        // Shuts the socket down underneath the TLS session, so the client sees a dropped
        // connection.
        case Fault::Action::kDropConnection:
          if (req.ssl != nullptr) {
            int fd = SSL_get_fd(req.ssl);
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
          }
          res.status = 500;
          res.set_content("", "text/plain");
          return;
        // Truncation and mid-reply close are applied in Write, after routing has produced the real
        // body.
        default:
          action = fault->action;
      }
    }
    // Replies go out uncompressed whatever the client accepts: compressing large event pages
    // would make the emulator the slowest part of any benchmark.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    Out out = early ? *early : Route(shared);
    // A request with no route is kept as unexpected whether or not strict mode is on.
    if (out.no_route) {
      std::lock_guard lock(mu);
      unexpected.push_back(rec);
    }
    Write(res, out, action);
  }

  // The invocation once its run is planned; null if there is none of that id. `lock` holds
  // `mu` and is released while the engine thread plans.
  std::shared_ptr<Invocation> FindPlanned(std::unique_lock<std::mutex>& lock,
                                          const std::string& id) {
    // Loops because `planned_cv` wakes every waiter whenever any plan finishes. The map is
    // searched again after each wait, since Forget or AddInvocation may have changed it meanwhile.
    for (;;) {
      auto it = invocations.find(id);
      if (it == invocations.end()) return nullptr;
      if (!it->second->planning) return it->second;
      planned_cv.wait(lock);
    }
  }

  // Forgets the oldest finished invocations beyond `max_invocations` (with `mu` held). One that
  // is running or still being planned is kept, whatever its age.
  void Forget() {
    // A limit of zero keeps every invocation. Example with a limit of 2 and order {a finished, b
    // running, c finished}: a is erased, the size drops to 2 and the loop stops, leaving b and c.
    // Ids in `order` with no map entry are dropped as well.
    if (opts.max_invocations == 0) return;
    auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < order.size() && order.size() > opts.max_invocations;) {
      auto it = invocations.find(order[i]);
      if (it != invocations.end() && (it->second->planning || !ViewOf(*it->second, now).final)) {
        ++i;
        continue;
      }
      if (it != invocations.end()) invocations.erase(it);
      order.erase(order.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  // Holds `mu` except while a job runs. It returns only when asked to quit with an empty queue, so
  // jobs queued before Stop still run and wake their waiters.
  void EngineLoop() {
    std::unique_lock lock(mu);
    for (;;) {
      engine_cv.wait(lock, [&] { return engine_quit || !engine_jobs.empty(); });
      if (engine_jobs.empty()) return;
      auto job = std::move(engine_jobs.front());
      engine_jobs.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  // Called with `mu` held.
  bool ManifestAvailable() const {
    if (manifest) return *manifest;
    return !order.empty();
  }

  // The checks run in this order: the /api/ prefix, the bearer token against opts.token, then the
  // route. A request under /api/ without a token therefore gets 401 even when its path would be a
  // 404.
  Out Route(const std::shared_ptr<const RecordedRequest>& request) {
    const RecordedRequest& r = *request;
    if (r.path.rfind("/api/", 0) != 0) return NoRouteOut(404);
    auto auth = r.Header("authorization");
    if (!auth) return DetailOut(401, "Authentication credentials were not provided.");
    if (*auth != "Bearer " + opts.token) return DetailOut(401, "Invalid token.");

    // GraphQL calls need all four client headers and the configured project id before the body is
    // passed to `sl`.
    if (r.path == "/api/private/graphql") {
      if (r.method != "POST") return NoRouteOut(405);
      for (const char* h :
           {"x-vyn-cli-version", "invocationid", "projectid", "x-vyn-partner-source"}) {
        if (!r.Header(h)) return DetailOut(400, fmt::format("missing header {}", h));
      }
      if (*r.Header("projectid") != opts.project_id) {
        return DetailOut(404, fmt::format("project {} not found", *r.Header("projectid")));
      }
      bool available;
      {
        std::lock_guard lock(mu);
        available = ManifestAvailable();
      }
      return sl.Handle(r.body, available);
    }

    // The remaining routes live under this prefix. A known path with the wrong method gets 405 and
    // an unknown path gets 404.
    const std::string_view prefix = "/api/private/cli/v1/";
    if (r.path.rfind(prefix, 0) != 0) return NoRouteOut(404);
    auto seg = Segments(std::string_view(r.path).substr(prefix.size()));
    auto method_is = [&](const char* m) { return r.method == m; };
    if (seg.size() == 1 && seg[0] == "invocations") {
      if (!method_is("POST")) return NoRouteOut(405);
      return Create(request);
    }
    if (seg.size() == 3 && seg[0] == "sessions" && seg[2] == "invocations") {
      if (!method_is("GET")) return NoRouteOut(405);
      return List(std::string(seg[1]));
    }
    if (seg.size() == 3 && seg[0] == "resources" && seg[2] == "development_environment") {
      if (!method_is("GET")) return NoRouteOut(405);
      if (seg[1] != opts.project_id) {
        return DetailOut(404, fmt::format("project {} not found", seg[1]));
      }
      // The lock covers connection_type and tunnel_enabled, which the setters may change at any
      // time.
      std::lock_guard lock(mu);
      if (!opts.has_development_environment) {
        return DetailOut(404, "development environment not found");
      }
      return JsonOut(200, DevEnvJson(opts, connection_type, tunnel_enabled));
    }
    Artifact artifact;
    // Invocation routes: the record, events, count_events and artifact use GET, and cancel uses
    // POST. `lock` lives only in this block, so the artifact chosen here is produced after the
    // lock is released.
    if (seg.size() >= 2 && seg.size() <= 3 && seg[0] == "invocations") {
      std::string id(seg[1]);
      std::string_view what = seg.size() == 3 ? seg[2] : "";
      bool post = what == "cancel";
      if (!(what.empty() || what == "events" || what == "count_events" || what == "artifact" ||
            post)) {
        return NoRouteOut(404);
      }
      if (r.method != (post ? "POST" : "GET")) return NoRouteOut(405);
      std::unique_lock lock(mu);
      // Blocks while the invocation is still being planned, with `mu` released during the wait.
      auto found = FindPlanned(lock, id);
      if (!found) return DetailOut(404, fmt::format("invocation {} not found", id));
      Invocation& inv = *found;
      View v = ViewOf(inv, std::chrono::steady_clock::now());
      if (what.empty()) return JsonOut(200, RecordJson(inv, v));
      if (what == "count_events") return JsonOut(200, fmt::format("{{\"count\":{}}}", v.visible));
      if (what == "events") return Events(inv, v, r);
      if (what == "artifact") {
        Out refusal;
        artifact = FindArtifact(inv, v, r, &refusal);
        if (!artifact) return refusal;
      } else {
        return Cancel(inv, v);
      }
    }
    if (artifact) {
      // Made on first download, outside the lock: other requests go on meanwhile.
      Out o;
      o.status = 200;
      o.content_type = "application/octet-stream";
      o.body = artifact->Get();
      return o;
    }
    return NoRouteOut(404);
  }

  // The offset must be a whole non-negative integer: "12" is accepted, while "12x" and "-1" get a
  // 400. Scripted pages are served by exact offset; otherwise each page is a slice of the visible
  // events, at least one event long.
  Out Events(const Invocation& inv, const View& v, const RecordedRequest& r) {
    auto raw = r.Param("offset");
    if (!raw) return DetailOut(400, "offset is required");
    std::int64_t offset = -1;
    try {
      size_t used = 0;
      offset = std::stoll(*raw, &used);
      if (used != raw->size()) offset = -1;
    } catch (...) {
      offset = -1;
    }
    if (offset < 0) return DetailOut(400, fmt::format("invalid offset {:?}", *raw));
    std::string out = "{\"events\":[";
    if (!inv.pages.empty()) {
      auto page = std::find_if(inv.pages.begin(), inv.pages.end(),
                               [&](const EventPage& p) { return p.offset == offset; });
      if (page == inv.pages.end())
        return DetailOut(400, fmt::format("no page at offset {}", offset));
      for (size_t i = 0; i < page->events.size(); ++i) {
        if (i != 0) out += ',';
        detail::AppendJsonString(out, page->events[i]);
      }
      out += page->next ? fmt::format("],\"next\":{}}}", *page->next) : "],\"next\":null}";
      return JsonOut(200, std::move(out));
    }
    // Example with a page size of 100 and 250 visible events: offset 0 returns events 0 to 99 with
    // next 100. Offset 200 returns 200 to 249 with next 250, or null once the run is final. An
    // offset past the visible count returns no events and the same offset as next, so the client
    // polls there again.
    auto from =
        static_cast<size_t>(std::min<std::int64_t>(offset, static_cast<std::int64_t>(v.visible)));
    size_t to = std::min(v.visible, from + std::max<size_t>(1, opts.events_page_size));
    size_t bytes = 0;
    // Eight bytes per event covers quotes and commas for plain text; escaping may need more, which
    // only costs a reallocation.
    for (size_t i = from; i < to; ++i) bytes += inv.events[i].size() + 8;
    out.reserve(bytes + 64);
    for (size_t i = from; i < to; ++i) {
      if (i != from) out += ',';
      detail::AppendJsonString(out, inv.events[i]);
    }
    std::int64_t next = std::max<std::int64_t>(offset, static_cast<std::int64_t>(to));
    if (v.final && to >= v.visible) {
      out += "],\"next\":null}";
    } else {
      out += fmt::format("],\"next\":{}}}", next);
    }
    return JsonOut(200, std::move(out));
  }

  // The artifact a download asks for; null with the refusal in *refusal.
  static Artifact FindArtifact(const Invocation& inv, const View& v, const RecordedRequest& r,
                               Out* refusal) {
    // Artifacts not named in any list, such as ones SetArtifact adds under other names, can be
    // fetched at any time. Listed ones stay hidden until the run is final when
    // artifacts_when_final is set.
    auto name = r.Param("artifact_name");
    if (!name || name->empty()) {
      *refusal = DetailOut(400, "artifact_name is required");
      return nullptr;
    }
    auto it = inv.artifacts.find(*name);
    bool listed = std::find(inv.file_artifacts.begin(), inv.file_artifacts.end(), *name) !=
                      inv.file_artifacts.end() ||
                  std::find(inv.dir_artifacts.begin(), inv.dir_artifacts.end(), *name) !=
                      inv.dir_artifacts.end() ||
                  inv.overwrite_artifact == *name;
    if (it == inv.artifacts.end() || (listed && inv.artifacts_when_final && !v.final)) {
      *refusal = DetailOut(404, fmt::format("artifact {} not found", *name));
      return nullptr;
    }
    return it->second;
  }

  // A final run can't be canceled and gets its record back unchanged. Otherwise the events not yet
  // visible are dropped, and at_ms is cleared so the rest and the cancel event show at once.
  // `forced` makes the canceled state and exit code 130 show immediately. Directory and overwrite
  // artifacts and target.zip are dropped, and a listed log archive is rebuilt from the cut event
  // list.
  Out Cancel(Invocation& inv, const View& v) {
    if (v.final) return JsonOut(200, RecordJson(inv, v));
    inv.events.resize(v.visible);
    inv.at_ms.clear();
    inv.events.push_back(detail::CoreEvent(inv.id, "warn", "Z055", "InvocationCanceled",
                                           "The invocation was canceled by the user",
                                           std::chrono::system_clock::now()));
    inv.forced = true;
    inv.final_state = "canceled";
    inv.final_exit = 130;
    inv.dir_artifacts.clear();
    inv.overwrite_artifact.clear();
    inv.artifacts.erase("target.zip");
    if (std::find(inv.file_artifacts.begin(), inv.file_artifacts.end(), "logs/vyn.log.zip") !=
        inv.file_artifacts.end()) {
      inv.artifacts["logs/vyn.log.zip"] = detail::ReadyArtifact(detail::LogZip(inv.events));
    }
    return JsonOut(200, RecordJson(inv, ViewOf(inv, std::chrono::steady_clock::now())));
  }

  // Waits until no plan is pending so no half-planned record is listed, then lists this project's
  // invocations newest first.
  Out List(const std::string& project_id) {
    if (project_id != opts.project_id) {
      return DetailOut(404, fmt::format("project {} not found", project_id));
    }
    std::unique_lock lock(mu);
    planned_cv.wait(lock, [&] { return planning == 0; });
    auto now = std::chrono::steady_clock::now();
    std::string out = "{\"invocations\":[";
    bool first = true;
    for (std::size_t n = order.size(); n-- > 0;) {  // newest first
      const Invocation& inv = *invocations[order[n]];
      if (inv.project_id != project_id) continue;
      if (!first) out += ',';
      first = false;
      out += RecordJson(inv, ViewOf(inv, now));
    }
    out += "]}";
    return JsonOut(200, std::move(out));
  }

  // The form is checked in this order: a multipart body, a project_id matching the configured
  // project, a type of cli, sqlfluff or sqlfmt, a project_subdir, and a project_file part with a
  // file name. The first failure becomes the reply. On success the reply is 202 with the new id,
  // sent before the plan is made.
  Out Create(const std::shared_ptr<const RecordedRequest>& request) {
    const RecordedRequest& r = *request;
    if (r.form.empty()) return DetailOut(400, "expected a multipart/form-data body");
    auto one = [&](const char* name) -> std::optional<std::string> {
      auto v = r.FormValues(name);
      if (v.empty()) return std::nullopt;
      return v.front();
    };
    auto project = one("project_id");
    if (!project || project->empty()) return DetailOut(400, "project_id is required");
    if (*project != opts.project_id) {
      return DetailOut(404, fmt::format("project {} not found", *project));
    }
    auto type = one("type");
    if (!type) return DetailOut(400, "type is required");
    if (*type != "cli" && *type != "sqlfluff" && *type != "sqlfmt") {
      return DetailOut(400, fmt::format("invalid type {:?}", *type));
    }
    auto subdir = one("project_subdir");
    if (!subdir) return DetailOut(400, "project_subdir is required");
    const FormPart* file = nullptr;
    // If several parts are named project_file, the last one is checked.
    for (const auto& p : r.form) {
      if (p.name == "project_file") file = &p;
    }
    if (file == nullptr || file->filename.empty()) {
      return DetailOut(400, "project_file is required");
    }

    auto inv = std::make_shared<Invocation>();
    inv->project_id = *project;
    inv->args = r.FormValues("args");
    inv->type = *type;
    auto now_sys = std::chrono::system_clock::now();
    inv->start = std::chrono::steady_clock::now();
    inv->start_micros = detail::UnixMicros(now_sys);
    std::optional<ScriptedInvocation> script;
    std::function<void()> job;  // plans an engine run
    FailureMode mode;
    std::string conn;
    const auto not_zip = [] { return DetailOut(400, "project_file is not a valid zip archive"); };
    // A scripted invocation skips the engine, whose reading of the archive is the check.
    bool scripted;
    {
      std::lock_guard lock(mu);
      scripted = !scripts.empty();
    }
    // For a scripted run the zip check happens before the script is taken, outside the lock. If
    // another request takes the last script in between, this one falls through to the engine path,
    // where EngineRun::Read checks the archive.
    if (scripted && !detail::IsZip(r.archive)) return not_zip();
    {
      std::lock_guard lock(mu);
      if (!scripts.empty()) {
        script = std::move(scripts.front());
        scripts.pop_front();
      }
      mode = opts.failure_mode;
      conn = connection_type;
    }
    if (script) {
      Adopt(*inv, std::move(*script));
      if (inv->args.empty()) inv->args = r.FormValues("args");
    } else {
      inv->id = NewId();
      inv->duration = opts.run_duration;
      inv->planning = true;
      detail::EngineInput in;
      in.args = inv->args;
      in.type = inv->type;
      // An aliasing shared_ptr: it points at the archive but owns the whole recorded request,
      // keeping the upload alive for the run without copying it.
      in.archive = std::shared_ptr<const std::string>(request, &request->archive);
      in.project_subdir = *subdir;
      in.invocation_id = inv->id;
      in.default_project_name = opts.project_name;
      in.connection_type = conn;
      in.failure_mode = mode;
      in.start = now_sys;
      in.duration = opts.run_duration;
      // Reading and checking the archive happen on the request thread, so a bad upload is refused
      // here; only PlanRun is left to the engine thread.
      auto run = detail::EngineRun::Read(std::move(in));
      if (!run) return not_zip();
      // Runs on the engine thread. It stores the plan under `mu`, clears `planning` on the
      // invocation and in the counter, and wakes every reader waiting in FindPlanned or List.
      job = [this, inv, run = std::make_shared<detail::EngineRun>(std::move(*run))] {
        detail::EngineOutput out = run->PlanRun();
        std::lock_guard lock(mu);
        inv->events = std::move(out.events);
        inv->at_ms = std::move(out.at_ms);
        inv->final_state = out.state;
        inv->final_exit = out.exit_code;
        inv->file_artifacts = std::move(out.file_artifacts);
        inv->dir_artifacts = std::move(out.dir_artifacts);
        inv->overwrite_artifact = std::move(out.overwrite_artifact);
        inv->artifacts = std::move(out.artifacts);
        inv->planning = false;
        --planning;
        planned_cv.notify_all();
      };
    }
    std::string id = inv->id;
    {
      std::lock_guard lock(mu);
      // A script may reuse an id that is already present; it is refused with 409 and no job is
      // queued, so the planning count stays balanced.
      if (invocations.count(id) != 0)
        return DetailOut(409, fmt::format("invocation {} exists", id));
      invocations[id] = std::move(inv);
      order.push_back(id);
      Forget();
      // The counter goes up in the same locked block that publishes the invocation, so List never
      // sees the invocation without its pending plan counted.
      if (job) {
        ++planning;
        engine_jobs.push_back(std::move(job));
        engine_cv.notify_one();
      }
    }
    std::string body = "{\"id\":";
    detail::AppendJsonString(body, id);
    body += "}";
    return JsonOut(202, std::move(body));
  }

  // Fills an invocation from a script.
  static void Adopt(Invocation& inv, ScriptedInvocation s) {
    // A script without an id gets a random one. The duration is zero, so a final scripted state
    // shows at once. artifacts_when_final is off, so artifact lists and downloads are available
    // from the start. Script arguments replace the request's only when non-empty.
    inv.id = s.id.empty() ? NewId() : s.id;
    if (!s.args.empty()) inv.args = std::move(s.args);
    inv.type = s.type;
    if (s.start_timestamp_micros) inv.start_micros = *s.start_timestamp_micros;
    inv.duration = std::chrono::milliseconds(0);
    inv.events = std::move(s.events);
    inv.pages = std::move(s.pages);
    inv.final_state = s.state;
    inv.final_exit = s.exit_code;
    inv.file_artifacts = std::move(s.file_artifacts);
    inv.dir_artifacts = std::move(s.dir_artifacts);
    inv.overwrite_artifact = std::move(s.overwrite_artifact);
    for (auto& [name, bytes] : s.artifacts) {
      inv.artifacts[name] = detail::ReadyArtifact(std::move(bytes));
    }
    inv.artifacts_when_final = false;
  }

  // Header that carries a multipart request's real content type past the HTTP layer, whose
  // own form parser is far slower than ours and loses the order of differently named fields.
  static constexpr const char* kMultipartHeader = "X-Emulator-Multipart-Content-Type";

  // Reads the body for methods that carry one. For uploads flagged by the pre-routing handler it
  // parses the multipart form itself, then hands everything to Handle.
  void Serve(const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* reader) {
    std::string body;
    std::vector<FormPart> form;
    std::optional<Out> early;
    if (reader != nullptr) {
      // Reserve the declared length (bounded) so a large upload is not copied while it grows.
      std::uint64_t declared = req.get_header_value<std::uint64_t>("Content-Length");
      // The reservation is capped at 1 GiB whatever length the client declares.
      body.reserve(static_cast<size_t>(std::min<std::uint64_t>(declared, 1ull << 30)));
      bool ok = (*reader)([&](const char* data, size_t n) {
        body.append(data, n);
        return true;
      });
      if (!ok) early = DetailOut(400, "could not read the request body");
      if (ok && req.has_header(kMultipartHeader)) {
        auto boundary = detail::MultipartBoundary(req.get_header_value(kMultipartHeader));
        // Each span is the (offset, length) of a part's value inside `body`; file parts are left
        // as spans rather than copied.
        std::vector<std::pair<size_t, size_t>> spans;
        auto parts = boundary ? detail::ParseMultipart(body, *boundary, &spans) : std::nullopt;
        if (!parts || parts->empty()) {
          early = DetailOut(400, "malformed multipart/form-data body");
        } else {
          form = std::move(*parts);
          // File parts were not copied: the project archive becomes the body's own buffer,
          // trimmed in place; any other file part is copied out first.
          size_t archive = form.size();
          for (size_t i = 0; i < form.size(); ++i) {
            if (form[i].filename.empty()) continue;
            if (form[i].name == "project_file") {
              archive = i;
            } else {
              form[i].value = body.substr(spans[i].first, spans[i].second);
            }
          }
          if (archive < form.size()) {
            // Trims the body to the archive in place: for a span of (120, 5000), resize keeps the
            // first 5120 bytes and the erase drops the first 120, leaving exactly the 5000 archive
            // bytes.
            body.resize(spans[archive].first + spans[archive].second);
            body.erase(0, spans[archive].first);
            form[archive].value = std::move(body);
          }
        }
        // Multipart requests are recorded with an empty body; their content lives in `form`.
        body = std::string();
      }
    }
    Handle(req, res, std::move(body), std::move(form), std::move(early));
  }
};

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Stops first, so no thread still uses the server when the temporary certificate directory is
// removed; removal errors are ignored.
Server::~Server() {
  Stop();
  if (!impl_->temp_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->temp_dir, ec);
  }
}

// Returns false with the reason in *error, and `error` may be null. Calling it while already
// running fails with "already started".
bool Server::Start(std::string* error) {
  std::string ignored;
  std::string& err = error != nullptr ? *error : ignored;
  Impl& s = *impl_;
  if (s.running) {
    err = "already started";
    return false;
  }
  // A client that disconnects mid-reply must not kill the process with SIGPIPE.
  struct sigaction old {};
  // Only a default SIGPIPE action is replaced; a handler set by the host program stays in place.
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
    std::signal(SIGPIPE, SIG_IGN);
  }
  // A fresh certificate and key are made on each Start.
  auto tls = detail::GenerateCertificate(&err);
  if (!tls) return false;

  std::filesystem::path cert = s.opts.cert_path;
  std::error_code ec;
  if (cert.empty()) {
    // Without a cert_path option, the certificate goes in a new temporary directory under TMPDIR,
    // or under /tmp when TMPDIR is unset or empty.
    const char* tmp = std::getenv("TMPDIR");
    std::string templ =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vyn-emulator-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
      err = fmt::format("creating a temporary directory: {}", std::strerror(errno));
      return false;
    }
    s.temp_dir = templ;
    cert = std::filesystem::path(templ) / "cert.pem";
  } else if (cert.has_parent_path()) {
    std::filesystem::create_directories(cert.parent_path(), ec);
  }
  {
    // Written next to the target and renamed, so a reader never sees half a certificate.
    std::filesystem::path partial = cert;
    partial += ".partial";
    std::ofstream f(partial, std::ios::binary | std::ios::trunc);
    f << tls->cert_pem;
    f.close();
    // The comma expression renames only after a good write, then tests the rename's error code;
    // either failure gives a message, using the rename error's text when there is one.
    if (!f || (std::filesystem::rename(partial, cert, ec), ec)) {
      err = fmt::format("writing the certificate to {}: {}", cert.string(),
                        ec ? ec.message() : std::string("write failed"));
      return false;
    }
  }
  s.cert_path = cert.string();

  s.svr = std::make_unique<httplib::SSLServer>(tls->cert.get(), tls->key.get());
  if (!s.svr->is_valid()) {
    err = "the TLS server could not be set up";
    return false;
  }
  // Requests are handled on a pool of 32 worker threads.
  s.svr->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Headers and body go out in separate writes; without this, Nagle's algorithm and the peer's
  // delayed acknowledgement hold every paged reply back by tens of milliseconds.
  s.svr->set_tcp_nodelay(true);
  // A high per-connection request count and a 5 second idle timeout let a client reuse one
  // connection while it polls a run.
  s.svr->set_keep_alive_max_count(100000);
  s.svr->set_keep_alive_timeout(5);
  s.svr->set_read_timeout(30);
  s.svr->set_write_timeout(30);
  // Errors raised by the HTTP layer itself (bad request line, unreadable body) get the
  // service's error shape too.
  httplib::Server::HandlerWithResponse on_error = [](const httplib::Request&,
                                                     httplib::Response& res) {
    // Error replies that already have a body or a content type, such as the ones Handle writes,
    // are left alone.
    if (!res.body.empty() || res.has_header("Content-Type")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.set_content(
        *DetailOut(res.status, fmt::format("request failed with status {}", res.status)).body,
        "application/json");
    return httplib::Server::HandlerResponse::Handled;
  };
  s.svr->set_error_handler(on_error);
  // An exception escaping a handler becomes a 500 in the detail shape, carrying the message when
  // it is a std::exception.
  s.svr->set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                  std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(std::move(ep));
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    res.status = 500;
    res.set_content(*DetailOut(500, "internal emulator error: " + what).body, "application/json");
  });
  if (!s.opts.quiet) {
    s.svr->set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), req.target.c_str(), res.status);
    });
  }
  s.svr->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // Runs before the body is read. The request object is not const where the HTTP layer
    // owns it; renaming the content type makes it hand us the raw form body.
    std::string type = req.get_header_value("Content-Type");
    // Matching on either a boundary or the type prefix sends a multipart type with no usable
    // boundary down this path too, where Serve refuses it as malformed.
    if (detail::MultipartBoundary(type) || Lower(type).rfind("multipart/form-data", 0) == 0) {
      auto& r = const_cast<httplib::Request&>(req);
      r.headers.erase("Content-Type");
      r.headers.emplace(Impl::kMultipartHeader, type);
      r.headers.emplace("Content-Type", "application/octet-stream");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Every method goes through Serve; only the methods that may carry a body get a content reader.
  auto plain = [&s](const httplib::Request& req, httplib::Response& res) {
    s.Serve(req, res, nullptr);
  };
  auto with_body = [&s](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) { s.Serve(req, res, &reader); };
  s.svr->Get(".*", plain);
  s.svr->Options(".*", plain);
  s.svr->Post(".*", with_body);
  s.svr->Put(".*", with_body);
  s.svr->Patch(".*", with_body);
  s.svr->Delete(".*", with_body);

  // Listens only on the loopback address. Port 0 takes any free port, and a failed bind resets the
  // server and makes Start fail.
  if (s.opts.port == 0) {
    s.port = s.svr->bind_to_any_port("127.0.0.1");
  } else {
    s.port = s.svr->bind_to_port("127.0.0.1", s.opts.port) ? s.opts.port : -1;
  }
  if (s.port <= 0) {
    err = fmt::format("cannot listen on 127.0.0.1:{}", s.opts.port);
    s.svr.reset();
    return false;
  }
  {
    std::lock_guard lock(s.mu);
    s.stopping = false;
  }
  // Set without the lock because the engine thread has not been started yet.
  s.engine_quit = false;
  s.engine = std::thread([&s] { s.EngineLoop(); });
  s.thread = std::thread([&s] { s.svr->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so do not return before it does.
  while (!s.svr->is_running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  s.running = true;
  return true;
}

// The HTTP side stops first. `stopping` ends delay faults, then the accept loop stops and its
// thread is joined, so no request can queue a job after the engine is told to quit. The engine
// then drains its queue before it exits.
void Server::Stop() {
  Impl& s = *impl_;
  if (!s.running) return;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
  }
  s.stop_cv.notify_all();
  s.svr->stop();
  if (s.thread.joinable()) s.thread.join();
  {
    std::lock_guard lock(s.mu);
    s.engine_quit = true;
  }
  s.engine_cv.notify_all();
  if (s.engine.joinable()) s.engine.join();
  s.running = false;
}

int Server::port() const { return impl_->port; }
// Combines the configured host_name with the bound port, while the listener itself binds
// 127.0.0.1.
std::string Server::host() const {
  return fmt::format("{}:{}", impl_->opts.host_name, impl_->port);
}
std::string Server::url() const { return "https://" + host(); }
std::string Server::cert_path() const { return impl_->cert_path; }
const Options& Server::options() const { return impl_->opts; }

// Builds the client's config YAML by hand, with every value double-quoted by YamlQuote. The active
// host is this server's unless an active project other than the configured one is named; then it
// is the account_host of the last extra project with that id. The server's own project comes first
// under its project_name, then each extra project named "project-" plus its id.
std::string Server::CloudYml(const CloudYmlOptions& o) const {
  const Options& opt = impl_->opts;
  std::string y = "version: " + YamlQuote(o.version) + "\ncontext:\n";
  y += "    active-project: " + YamlQuote(o.active_project.value_or(opt.project_id)) + "\n";
  std::string active_host = host();
  if (o.active_project && *o.active_project != opt.project_id) {
    for (const auto& p : o.extra_projects) {
      if (p.project_id == *o.active_project) active_host = p.account_host;
    }
  }
  y += "    active-host: " + YamlQuote(active_host) + "\n";
  if (o.defer_env_id) y += "    defer-env-id: " + YamlQuote(*o.defer_env_id) + "\n";
  y += "projects:\n";
  auto entry = [&y](const std::string& name, const CloudYmlProject& p) {
    y += "    - project-name: " + YamlQuote(name) + "\n";
    y += "      project-id: " + YamlQuote(p.project_id) + "\n";
    if (p.account_id) y += "      account-id: " + YamlQuote(*p.account_id) + "\n";
    y += "      account-host: " + YamlQuote(p.account_host) + "\n";
    y += "      token-name: " + YamlQuote(p.token_name) + "\n";
    y += "      token-value: " + YamlQuote(p.token_value) + "\n";
    if (p.sl_url) y += "      test-only-sl-url: " + YamlQuote(*p.sl_url) + "\n";
  };
  CloudYmlProject self{
      opt.project_id, host(),
      opt.token_name, opt.token,
      opt.account_id, o.include_sl_url ? std::optional<std::string>(url()) : std::nullopt};
  entry(opt.project_name, self);
  for (const auto& p : o.extra_projects) entry("project-" + p.project_id, p);
  return y;
}

// Creates the directory with owner-only permissions, replacing any others, and writes the file
// with mode 0600. fchmod also covers a file that already existed, since open's mode applies only
// on creation. Short writes are continued until all text is written; a failed open or write
// throws.
std::filesystem::path Server::WriteCloudYml(const std::filesystem::path& home,
                                            const CloudYmlOptions& o) const {
  std::filesystem::path dir = home / ".vyn";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  std::filesystem::path file = dir / "vyn_cloud.yml";
  std::string text = CloudYml(o);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + file.string());
  ::fchmod(fd, 0600);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + file.string());
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return file;
}

// Copies out every logged request, so the caller holds no lock and doesn't see later changes.
std::vector<RecordedRequest> Server::RequestLog() const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  out.reserve(impl_->log.size());
  for (const auto& r : impl_->log) out.push_back(*r);
  return out;
}

// The regex is compiled before the lock is taken, so a bad pattern throws without holding `mu`; it
// must match the whole path.
std::vector<RecordedRequest> Server::Requests(std::string_view method,
                                              const std::string& path_regex) const {
  std::regex re(path_regex);
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    if (Impl::MethodMatches(std::string(method), r->method) && std::regex_match(r->path, re)) {
      out.push_back(*r);
    }
  }
  return out;
}

void Server::ClearRequestLog() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

// Returns the id that RemoveOverride takes. The rule goes after the existing ones, so an earlier
// matching rule keeps priority.
int Server::SetOverride(std::string method, std::string path_regex, OverrideFn fn, int times) {
  std::regex re(path_regex);
  std::lock_guard lock(impl_->mu);
  int id = impl_->next_override++;
  impl_->overrides.push_back({id, std::move(method), std::move(path_regex), std::move(re),
                              std::make_shared<OverrideFn>(std::move(fn)), times});
  return id;
}

// Gives the same reply on every match until `times` is used up.
void Server::SetOverride(std::string method, std::string path_regex, Reply reply, int times) {
  SetOverride(
      std::move(method), std::move(path_regex),
      [reply = std::move(reply)](const RecordedRequest&) -> std::optional<Reply> { return reply; },
      times);
}

void Server::RemoveOverride(int id) {
  std::lock_guard lock(impl_->mu);
  auto& v = impl_->overrides;
  v.erase(std::remove_if(v.begin(), v.end(), [id](const auto& o) { return o.id == id; }), v.end());
}

// Lists rules that still have uses left, plus unlimited rules that never matched, as "METHOD
// pattern" with "*" standing for an empty method.
std::vector<std::string> Server::UnusedOverrides() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& o : impl_->overrides) {
    if (o.remaining > 0 || (o.remaining == kUnlimited && o.used == 0)) {
      out.push_back(fmt::format("{} {}", o.method.empty() ? "*" : o.method, o.pattern));
    }
  }
  return out;
}

void Server::SetStrict(bool strict) {
  std::lock_guard lock(impl_->mu);
  impl_->strict = strict;
}

std::vector<RecordedRequest> Server::UnexpectedRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->unexpected;
}

// UnusedOverrides takes `mu` itself, so it runs before the lock here. Overrides, faults and
// unexpected requests are cleared for the next test; the request log, scripts and invocations are
// kept.
std::vector<std::string> Server::FinishTest() {
  std::vector<std::string> problems;
  for (auto& o : UnusedOverrides()) problems.push_back("unused override: " + o);
  std::lock_guard lock(impl_->mu);
  for (const auto& r : impl_->unexpected) {
    problems.push_back(fmt::format("unexpected request: {} {}", r.method, r.path));
  }
  impl_->unexpected.clear();
  impl_->overrides.clear();
  impl_->faults.clear();
  return problems;
}

// Faults are tried in insertion order, so this one fires only when no earlier fault matches;
// `count` follows the same rules as override counts.
void Server::InjectFault(std::string method, const std::string& path_regex, Fault fault,
                         int count) {
  std::regex re(path_regex);
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back({std::move(method), std::move(re), std::move(fault), count, {}});
}

// Matches only POSTs to the GraphQL path whose body names this operation.
void Server::InjectGraphQLFault(std::string operation, Fault fault, int count) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(
      {"POST", std::regex("/api/private/graphql"), std::move(fault), count, std::move(operation)});
}

void Server::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

void Server::ScriptNextInvocation(ScriptedInvocation script) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.push_back(std::move(script));
}

// Adds a ready invocation without any request. An existing id is replaced in place and keeps its
// position in `order`, with no second entry.
std::string Server::AddInvocation(ScriptedInvocation script) {
  auto inv = std::make_shared<Invocation>();
  inv->project_id = impl_->opts.project_id;
  inv->start = std::chrono::steady_clock::now();
  inv->start_micros = detail::UnixMicros(std::chrono::system_clock::now());
  Impl::Adopt(*inv, std::move(script));
  std::string id = inv->id;
  std::lock_guard lock(impl_->mu);
  if (impl_->invocations.count(id) == 0) impl_->order.push_back(id);
  impl_->invocations[id] = std::move(inv);
  impl_->Forget();
  return id;
}

// The data is prepared before the lock is taken; nothing happens if no invocation has that id.
void Server::SetArtifact(const std::string& invocation_id, const std::string& name,
                         std::string bytes) {
  auto data = detail::ReadyArtifact(std::move(bytes));
  std::unique_lock lock(impl_->mu);
  if (auto inv = impl_->FindPlanned(lock, invocation_id)) inv->artifacts[name] = std::move(data);
}

// Forces the given state and exit code at once, even a non-final state; returns false when no
// invocation has that id.
bool Server::FinishInvocation(const std::string& invocation_id, const std::string& state,
                              int exit_code) {
  std::unique_lock lock(impl_->mu);
  auto found = impl_->FindPlanned(lock, invocation_id);
  if (!found) return false;
  Invocation& inv = *found;
  inv.forced = true;
  inv.final_state = state;
  inv.final_exit = exit_code;
  return true;
}

// Waits for a pending plan before building the record, like the HTTP record route.
std::optional<std::string> Server::InvocationJson(const std::string& invocation_id) const {
  std::unique_lock lock(impl_->mu);
  auto inv = impl_->FindPlanned(lock, invocation_id);
  if (!inv) return std::nullopt;
  return RecordJson(*inv, ViewOf(*inv, std::chrono::steady_clock::now()));
}

// Ids oldest first, including any whose plan is still pending.
std::vector<std::string> Server::InvocationIds() const {
  std::lock_guard lock(impl_->mu);
  return impl_->order;
}

void Server::SetConnectionType(const std::string& type) {
  std::lock_guard lock(impl_->mu);
  impl_->connection_type = type;
}

void Server::SetTunnelEnabled(bool enabled) {
  std::lock_guard lock(impl_->mu);
  impl_->tunnel_enabled = enabled;
}

void Server::SetSemanticManifestAvailable(std::optional<bool> available) {
  std::lock_guard lock(impl_->mu);
  impl_->manifest = available;
}

}  // namespace emulator
