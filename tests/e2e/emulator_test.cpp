// The emulator's own tests: every route driven over HTTPS by an independent client
// (cpp-httplib), verifying the generated certificate on the way.
#include "emulator/emulator.h"

#include "config/files.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

namespace emulator {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Base path of the invocation routes; each per-invocation route below is built by appending
// "/<id>" and a suffix, and the create request is a POST to this path itself.
constexpr const char* kCreate = "/api/private/cli/v1/invocations";

// Builds the small project archive that most tests upload. The trailing spaces after "rides" in
// daily_rides.sql are what make the sqlfluff lint in DebugAndSqlfluffOutcomes end with exit code 1
// and an LT01 finding. The two model names are the ones the run test selects and then finds in the
// manifest.
std::string ProjectZip() {
  return MakeZip({{"vyn_project.yml", "name: 'bikeshare'\nprofile: default\n"},
                  {"models/staging/stg_trips.sql", "select * from raw.trips\n"},
                  {"models/marts/daily_rides.sql", "select day, count(*) as rides   \nfrom x"},
                  {"seeds/stations.csv", "id,name\n1,Market St\n"}});
}

// Each test starts with its own server whose runs finish at once and whose event pages hold 4
// events. A test that needs other options calls StartServer again, which replaces the earlier
// server.
class EmulatorTest : public ::testing::Test {
 protected:
  void StartServer(Options o = {}) {
    // Only a run_duration left at its default is forced to zero, so a test that sets a duration,
    // such as one hour, keeps it. A caller that explicitly passes the default value also gets
    // zero.
    if (o.run_duration == Options{}.run_duration) o.run_duration = std::chrono::milliseconds(0);
    // Assigning to the unique_ptr destroys any earlier server first, so ids created on it are gone
    // after a restart.
    server_ = std::make_unique<Server>(o);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }
  void SetUp() override {
    Options o;
    // Four events per page, so an ordinary run spans several pages.
    // RunIsCreatedPagedCountedAndLeavesArtifacts checks that more than one page is read.
    o.events_page_size = 4;
    StartServer(o);
  }

  // Makes a new client per call, bound to the server's own certificate with verification on, so
  // every request here also checks the generated certificate. Passing with_auth false omits the
  // bearer token and the identity headers, which the 401 checks need.
  std::unique_ptr<httplib::SSLClient> Client(bool with_auth = true) {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", server_->port());
    c->set_ca_cert_path(server_->cert_path().c_str());
    c->enable_server_certificate_verification(true);
    // Ten seconds is well above the 50 ms Delay fault, so that fault slows a request down but does
    // not time it out.
    c->set_read_timeout(10);
    if (with_auth) {
      c->set_default_headers({{"authorization", "Bearer " + server_->options().token},
                              {"x-vyn-cli-version", "0.40.0"},
                              {"x-vyn-request-source", "cloud-cli"}});
    }
    return c;
  }

  // Sends the multipart form in a fixed order: project_id, one "args" part per argument, type, an
  // empty project_subdir, then the archive. RunIsCreatedPagedCountedAndLeavesArtifacts asserts
  // exactly this order from the request log.
  std::string Create(std::vector<std::string> args, std::string type = "cli",
                     std::string zip = ProjectZip()) {
    httplib::MultipartFormDataItems form = {{"project_id", server_->options().project_id, "", ""}};
    for (auto& a : args) form.push_back({"args", a, "", ""});
    form.push_back({"type", type, "", ""});
    form.push_back({"project_subdir", "", "", ""});
    form.push_back({"project_file", zip, "project.zip", "application/octet-stream"});
    auto res = Client()->Post(kCreate, form);
    // Anything other than a 202 is recorded as a failure, and an empty id is returned instead of
    // aborting. Callers either ASSERT on the id or fail later on a 404.
    if (!res || res->status != 202) {
      ADD_FAILURE() << "create failed: " << (res ? res->body : httplib::to_string(res.error()));
      return {};
    }
    // at() throws if the reply has no "id" field, which ends the test with an exception.
    return json::parse(res->body).at("id").get<std::string>();
  }

  // Expects a 200 for the path but still returns the parsed body. The parse does not throw, so a
  // body that is not JSON comes back as a discarded value, and a missing response comes back as
  // null JSON.
  json Get(const std::string& path) {
    auto res = Client()->Get(path.c_str());
    EXPECT_TRUE(res) << path;
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    return json::parse(res->body, nullptr, false);
  }

  // Follows the event pages from `offset` until "next" is null.
  std::vector<std::string> AllEvents(const std::string& id, int* pages = nullptr) {
    // Starts at offset 0 and follows each page's "next" value as the following offset. A page
    // without "next" counts as the end.
    std::vector<std::string> events;
    json next = 0;
    int n = 0;
    // The 1000-page cap ends the loop for a running invocation, whose "next" is never null.
    // Example: with a page size of 4 and 10 events in a finished run, the pages read are 0, 4 and
    // 8, and then next is null, giving 3 pages.
    while (!next.is_null() && n < 1000) {
      json page = Get(fmt::format("{}/{}/events?offset={}", kCreate, id, next.get<int>()));
      for (auto& e : page.at("events")) events.push_back(e.get<std::string>());
      next = page.contains("next") ? page["next"] : json();
      ++n;
    }
    if (pages != nullptr) *pages = n;
    return events;
  }

  std::unique_ptr<Server> server_;
};

// Decodes standard Base64 with OpenSSL; an input that EVP_DecodeBlock rejects yields an empty
// string.
std::string Base64Decode(const std::string& in) {
  // Three output bytes come from every four input characters, so the input length is always room
  // enough.
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts the zero bytes that stand for '=' padding. For example, an 8-character
  // input ending in "==" returns n = 6 and pad = 2, so the result keeps 4 bytes.
  size_t pad = in.size() >= 2 && in[in.size() - 1] == '=' ? (in[in.size() - 2] == '=' ? 2 : 1) : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

TEST_F(EmulatorTest, RunIsCreatedPagedCountedAndLeavesArtifacts) {
  std::string zip = ProjectZip();
  // The selector travels as one argument containing a space, so three "args" parts are sent, not
  // four.
  std::string id = Create({"run", "--select", "stg_trips daily_rides"}, "cli", zip);
  ASSERT_FALSE(id.empty());

  // The request log keeps the form in the order sent, the archive and the identity headers.
  auto creates = server_->Requests("POST", kCreate);
  ASSERT_EQ(creates.size(), 1u);
  std::vector<std::string> names;
  for (auto& p : creates[0].form) names.push_back(p.name);
  EXPECT_THAT(names, ElementsAre("project_id", "args", "args", "args", "type", "project_subdir",
                                 "project_file"));
  EXPECT_THAT(creates[0].FormValues("args"),
              ElementsAre("run", "--select", "stg_trips daily_rides"));
  EXPECT_EQ(creates[0].archive, zip);
  // The header was sent in lower case, so this lookup shows that Header matches names without
  // regard to case.
  EXPECT_EQ(creates[0].Header("X-Vyn-CLI-Version"), "0.40.0");
  EXPECT_EQ(creates[0].Header("x-vyn-request-source"), "cloud-cli");

  json inv = Get(fmt::format("{}/{}", kCreate, id));
  EXPECT_EQ(inv["id"], id);
  EXPECT_EQ(inv["state"], "success");
  EXPECT_EQ(inv["exit_code"], 0);
  EXPECT_EQ(inv["type"], "cli");
  EXPECT_EQ(inv["args"], json({"run", "--select", "stg_trips daily_rides"}));
  // The start time must be an integer count of microseconds, not a string.
  EXPECT_TRUE(inv["start_timestamp_micros"].is_number_integer());
  EXPECT_EQ(inv["dir_artifacts"], json({"target.zip"}));
  EXPECT_EQ(inv["file_artifacts"], json({"logs/vyn.log.zip"}));

  int pages = 0;
  auto events = AllEvents(id, &pages);
  // With pages of 4 events, any run that has more than 4 events needs a second page.
  EXPECT_GT(pages, 1);  // page size 4
  json count = Get(fmt::format("{}/{}/count_events", kCreate, id));
  // count_events must agree with the number of events actually paged out.
  EXPECT_EQ(count["count"], events.size());
  // Accepts a date, a 'T', a time with optional fractional seconds, and either 'Z' or a numeric
  // offset.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))");
  int model_results = 0;
  for (const auto& text : events) {
    json e = json::parse(text);
    ASSERT_TRUE(e["data"]["msg"].is_string()) << text;
    for (const char* key : {"category", "code", "invocation_id", "level", "msg", "name", "ts"}) {
      EXPECT_TRUE(e["info"][key].is_string()) << key << " in " << text;
    }
    EXPECT_TRUE(e["info"]["extra"].is_object());
    EXPECT_EQ(e["info"]["invocation_id"], id);
    EXPECT_TRUE(std::regex_match(e["info"]["ts"].get<std::string>(), rfc3339)) << text;
    if (e["info"]["name"] == "LogModelResult") ++model_results;
  }
  // Two models were selected, so the event stream must hold exactly two model-result events.
  EXPECT_EQ(model_results, 2);
  EXPECT_THAT(events.back(), HasSubstr("Done. PASS=2"));

  // A position past the end of a finished stream is an empty last page.
  json past = Get(fmt::format("{}/{}/events?offset={}", kCreate, id, events.size() + 10));
  // Reading at 10 past the end of a finished stream is not an error: the page is empty and next is
  // null, which is what ends AllEvents.
  EXPECT_THAT(past["events"], IsEmpty());
  EXPECT_TRUE(past["next"].is_null());

  auto client = Client();
  auto target = client->Get(fmt::format("{}/{}/artifact?artifact_name=target.zip", kCreate, id));
  ASSERT_TRUE(target);
  ASSERT_EQ(target->status, 200);
  // The target artifact is itself a zip archive; its manifest and run results describe the two
  // selected models.
  auto entries = ReadZip(target->body);
  ASSERT_TRUE(entries);
  std::map<std::string, std::string> files;
  for (auto& e : *entries) files[e.name] = e.data;
  json manifest = json::parse(files.at("target/manifest.json"));
  EXPECT_TRUE(manifest["nodes"].contains("model.bikeshare.stg_trips"));
  EXPECT_TRUE(manifest["nodes"].contains("model.bikeshare.daily_rides"));
  EXPECT_EQ(json::parse(files.at("target/run_results.json"))["results"].size(), 2u);

  auto logs =
      client->Get(fmt::format("{}/{}/artifact?artifact_name=logs/vyn.log.zip", kCreate, id));
  ASSERT_TRUE(logs);
  auto log_entries = ReadZip(logs->body);
  ASSERT_TRUE(log_entries);
  ASSERT_EQ(log_entries->size(), 1u);
  EXPECT_EQ((*log_entries)[0].name, "vyn.log");
  EXPECT_THAT((*log_entries)[0].data, HasSubstr("Running with vyn-core="));

  // The session listing is keyed by project id and must show the one invocation created on this
  // server.
  json list = Get(
      fmt::format("/api/private/cli/v1/sessions/{}/invocations", server_->options().project_id));
  ASSERT_EQ(list["invocations"].size(), 1u);
  EXPECT_EQ(list["invocations"][0]["id"], id);
}

// Runs are planned after the create reply: whoever reads a new invocation first (its events,
// the list, the log, a test hook, even after Stop) must see the whole plan, never half of it.
TEST_F(EmulatorTest, ReadersOfANewRunSeeItsWholePlan) {
  // A page size of 1000 keeps AllEvents well under its 1000-page cap for the more than 6000 events
  // that 3000 models produce.
  Options o;
  o.events_page_size = 1000;
  StartServer(o);
  std::vector<ZipEntry> files = {{"vyn_project.yml", "name: big\n"}};
  for (int i = 0; i < 3000; ++i) files.push_back({fmt::format("models/m_{}.sql", i), "select 1\n"});
  std::string zip = MakeZip(files);

  std::string id = Create({"run"}, "cli", zip);
  // count_events is the first read after the create reply. If the plan were only half built at
  // that moment, this count would be smaller than the number of events read later.
  json count = Get(fmt::format("{}/{}/count_events", kCreate, id));
  json list = Get(
      fmt::format("/api/private/cli/v1/sessions/{}/invocations", server_->options().project_id));
  ASSERT_EQ(list["invocations"].size(), 1u);
  EXPECT_EQ(list["invocations"][0]["state"], "success");
  auto events = AllEvents(id);
  EXPECT_GT(events.size(), 6000u);  // a start and a result line per model
  EXPECT_EQ(count["count"], events.size());
  EXPECT_THAT(events.back(), HasSubstr("PASS=3000"));

  // The log artifact has a line per event, in order.
  auto logs =
      Client()->Get(fmt::format("{}/{}/artifact?artifact_name=logs/vyn.log.zip", kCreate, id));
  ASSERT_TRUE(logs);
  auto entries = ReadZip(logs->body);
  ASSERT_TRUE(entries && entries->size() == 1u);
  std::istringstream log((*entries)[0].data);
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  // One log line per event; the last line carries the msg of the last event, so the log follows
  // the stream's order.
  ASSERT_EQ(lines.size(), events.size());
  EXPECT_THAT(lines.back(),
              HasSubstr(json::parse(events.back())["info"]["msg"].get<std::string>()));

  // A plan still pending at Stop is finished, not dropped.
  std::string late = Create({"run"}, "cli", zip);
  server_->Stop();
  auto record = server_->InvocationJson(late);
  ASSERT_TRUE(record);
  EXPECT_EQ(json::parse(*record)["state"], "success");
}

// Past `max_invocations` the oldest finished invocations are forgotten; running ones never are.
TEST_F(EmulatorTest, OldestFinishedInvocationsAreForgottenPastTheLimit) {
  struct Case {
    std::chrono::milliseconds run;
    size_t kept;
  };
  // Each case starts a new server with a limit of 2. Runs of 0 ms are finished at once, so the
  // oldest of three is forgotten. Runs of one hour are still running, so all three stay even
  // though the limit is 2.
  for (const Case& c : {Case{std::chrono::milliseconds(0), 2}, Case{std::chrono::hours(1), 3}}) {
    SCOPED_TRACE(c.run.count());
    Options o;
    o.run_duration = c.run;
    o.max_invocations = 2;
    StartServer(o);
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
      ids.push_back(Create({"run"}));
      // Reading each invocation right after it is created makes it planned before the next create,
      // so the count of kept invocations does not depend on timing.
      Get(fmt::format("{}/{}", kCreate, ids.back()));  // planned, and so are those before it
    }
    EXPECT_EQ(server_->InvocationIds().size(), c.kept);
    auto first = Client()->Get(fmt::format("{}/{}", kCreate, ids[0]));
    ASSERT_TRUE(first);
    // The first id is answered only when nothing was forgotten, which is the running case. The
    // third id is always kept.
    EXPECT_EQ(first->status, c.kept == 3 ? 200 : 404);
    EXPECT_EQ(Get(fmt::format("{}/{}", kCreate, ids[2]))["id"], ids[2]);
  }
}

TEST_F(EmulatorTest, RunningInvocationPagesWithNextAndCancelEndsIt) {
  Options o;
  // An hour-long run stays in the running state for the whole test, so the page's next offset and
  // the cancel can both be observed.
  o.run_duration = std::chrono::hours(1);
  StartServer(o);
  std::string id = Create({"build"});
  json inv = Get(fmt::format("{}/{}", kCreate, id));
  EXPECT_EQ(inv["state"], "running");
  EXPECT_THAT(inv["dir_artifacts"], IsEmpty());

  json page = Get(fmt::format("{}/{}/events?offset=0", kCreate, id));
  ASSERT_TRUE(page["next"].is_number_integer());  // still running: never null
  // From offset 0, the next offset equals the number of events returned so far.
  EXPECT_EQ(page["next"].get<size_t>(), page["events"].size());

  // Cancel is a POST with an empty JSON body. After it, the state is "canceled" and the stream
  // ends with a canceled message, so AllEvents stops.
  auto res = Client()->Post(fmt::format("{}/{}/cancel", kCreate, id), "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  inv = Get(fmt::format("{}/{}", kCreate, id));
  EXPECT_EQ(inv["state"], "canceled");
  auto events = AllEvents(id);
  ASSERT_FALSE(events.empty());
  EXPECT_THAT(events.back(), HasSubstr("canceled"));
}

TEST_F(EmulatorTest, DebugAndSqlfluffOutcomes) {
  auto last_msg = [&](const std::string& id) {
    auto events = AllEvents(id);
    return events.empty() ? std::string() : events.back();
  };
  // A debug run on the default server ends its stream with a passing check message.
  EXPECT_THAT(last_msg(Create({"debug", "--no-use-colors"})), HasSubstr("All checks passed!"));

  std::string lint = Create({"lint", "--format", "human"}, "sqlfluff");
  // The linter's exit code comes from the trailing spaces in daily_rides.sql in ProjectZip.
  EXPECT_EQ(Get(fmt::format("{}/{}", kCreate, lint))["exit_code"], 1);  // trailing spaces
  auto events = AllEvents(lint);
  std::string all;
  // Joins the msg of every event, so the FAIL header for the file and the LT01 code can each be
  // found anywhere in the output.
  for (auto& e : events) all += json::parse(e)["info"]["msg"].get<std::string>() + "\n";
  EXPECT_THAT(all, HasSubstr("== [models/marts/daily_rides.sql] FAIL"));
  EXPECT_THAT(all, HasSubstr("LT01"));

  Options o;
  // Starts a new server whose debug run reports a failed connection as an error-level last event.
  o.failure_mode = FailureMode::kFailConnection;
  StartServer(o);
  std::string debug = Create({"debug"});
  json last = json::parse(last_msg(debug));
  EXPECT_EQ(last["info"]["level"], "error");
  EXPECT_THAT(last["data"]["msg"].get<std::string>(), HasSubstr("unable to connect"));

  // A server started with kFailRuns ends each run as failed with exit code 1.
  o.failure_mode = FailureMode::kFailRuns;
  StartServer(o);
  json inv = Get(fmt::format("{}/{}", kCreate, Create({"run"})));
  EXPECT_EQ(inv["state"], "failed");
  EXPECT_EQ(inv["exit_code"], 1);
}

TEST_F(EmulatorTest, AuthorizationAndBadInputGetDetail) {
  struct Case {
    std::string name;
    std::function<httplib::Result(httplib::SSLClient&)> send;
    int status;
    std::string detail;
  };
  std::string pid = server_->options().project_id;
  // Wraps a multipart form into a sender. The items are captured by value so that each case keeps
  // its own form.
  auto form = [&](httplib::MultipartFormDataItems items) {
    return [items](httplib::SSLClient& c) { return c.Post(kCreate, items); };
  };
  // Each case sends one request on a new authorised client and expects the status together with
  // the exact text of the JSON "detail" field.
  std::vector<Case> cases = {
      {"missing fields", form({{"project_id", pid, "", ""}}), 400, "type is required"},
      {"not a zip",
       form({{"project_id", pid, "", ""},
             {"type", "cli", "", ""},
             {"project_subdir", "", "", ""},
             {"project_file", "not a zip", "project.zip", "application/octet-stream"}}),
       400, "project_file is not a valid zip archive"},
      {"bad type", form({{"project_id", pid, "", ""}, {"type", "shell", "", ""}}), 400,
       "invalid type \"shell\""},
      {"unknown project", form({{"project_id", "999", "", ""}}), 404, "project 999 not found"},
      {"malformed multipart",
       [](httplib::SSLClient& c) {
         // The body declares boundary "x" but its part has no header block, which is the malformed
         // case.
         return c.Post(kCreate, "--x\r\nno headers here", "multipart/form-data; boundary=x");
       },
       400, "malformed multipart/form-data body"},
      {"json instead of form",
       [](httplib::SSLClient& c) { return c.Post(kCreate, "{}", "application/json"); }, 400,
       "expected a multipart/form-data body"},
      {"unknown invocation",
       [](httplib::SSLClient& c) { return c.Get("/api/private/cli/v1/invocations/nope"); }, 404,
       "invocation nope not found"},
      {"bad offset",
       [&](httplib::SSLClient& c) {
         // The bad-offset and unknown-artifact cases create a real run inside the sender, so only
         // the query parameter is wrong.
         return c.Get(fmt::format("{}/{}/events?offset=abc", kCreate, Create({"run"})).c_str());
       },
       400, "invalid offset \"abc\""},
      {"unknown artifact",
       [&](httplib::SSLClient& c) {
         return c.Get(
             fmt::format("{}/{}/artifact?artifact_name=x.zip", kCreate, Create({"run"})).c_str());
       },
       404, "artifact x.zip not found"},
      {"graphql body not json",
       [](httplib::SSLClient& c) {
         // The GraphQL route checks its own headers before the body. These cases send a complete
         // set of headers with a body that is not JSON, and then no headers at all.
         httplib::Headers h = {{"x-vyn-cli-version", "1"},
                               {"invocationId", "i"},
                               {"projectId", "70403103953001"},
                               {"x-vyn-partner-source", "cloud-cli"}};
         return c.Post("/api/private/graphql", h, "{not json", "application/json");
       },
       400, "request body is not JSON"},
      {"graphql header missing",
       [](httplib::SSLClient& c) {
         return c.Post("/api/private/graphql", "{}", "application/json");
       },
       400, "missing header invocationid"},
  };
  for (const auto& c : cases) {
    auto client = Client();
    auto res = c.send(*client);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    json body = json::parse(res->body, nullptr, false);
    EXPECT_EQ(body["detail"], c.detail) << c.name << ": " << res->body;
  }

  // The empty string stands for no authorization header. The other two values give a wrong bearer
  // token and the wrong scheme, and each of the three must get 401 with a string detail.
  for (const char* header : {"", "Bearer wrong", "Token x"}) {
    auto client = Client(false);
    httplib::Headers h;
    if (*header != '\0') h.emplace("authorization", header);
    auto res = client->Get(
        fmt::format("/api/private/cli/v1/resources/{}/development_environment", pid).c_str(), h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << header;
    EXPECT_TRUE(json::parse(res->body)["detail"].is_string());
  }
}

TEST_F(EmulatorTest, DevelopmentEnvironmentPerConnectionType) {
  std::string path = fmt::format("/api/private/cli/v1/resources/{}/development_environment",
                                 server_->options().project_id);
  for (std::string type :
       {"snowflake", "bigquery", "postgres", "redshift", "spark", "databricks_spark", "databricks",
        "trino", "athena", "fabric", "synapse", "teradata"}) {
    // Switches the connection type on the running server. The reply names the type and carries a
    // credentials object under a key equal to that type.
    server_->SetConnectionType(type);
    json env = Get(path);
    // project_id is compared as a number, because the option holds it as a string.
    EXPECT_EQ(env["project_id"], std::stoll(server_->options().project_id));
    EXPECT_TRUE(env["environment_id"].is_number_integer());
    EXPECT_EQ(env["warehouse_credentials"]["type"], type);
    EXPECT_TRUE(env["warehouse_credentials"][type].is_object()) << type;
  }
  server_->SetConnectionType("postgres");
  // Only the postgres credentials carry a tunnel configuration; its "int" field is 22.
  EXPECT_EQ(Get(path)["warehouse_credentials"]["postgres"]["tunnel_config"]["int"], 22);

  Options o;
  // Without a development environment the same route answers 404.
  o.has_development_environment = false;
  StartServer(o);
  auto res = Client()->Get(path.c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

class GraphqlTest : public EmulatorTest {
 protected:
  // Sends one GraphQL operation with the headers this route requires and returns the parsed body.
  // The doubled braces are fmt escapes that produce literal braces in the query text. Errors from
  // the operation arrive inside a 200 body under "errors", so callers inspect the body, not the
  // status.
  json Op(const std::string& op, const std::string& root, json vars = nullptr) {
    json body = {
        {"query", fmt::format("\nquery {} {{\n\t{}(environmentId: -1) {{\n}}\n}}\n", op, root)},
        {"operationName", op}};
    // Variables are sent only when given, so operations without variables send no "variables" key.
    if (!vars.is_null()) body["variables"] = vars;
    httplib::Headers h = {{"x-vyn-cli-version", "0.40.0"},
                          {"invocationId", "inv-1"},
                          {"projectId", server_->options().project_id},
                          {"x-vyn-partner-source", "cloud-cli"}};
    auto res = Client()->Post("/api/private/graphql", h, body.dump(), "application/json");
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body);
  }
};

TEST_F(GraphqlTest, ManifestMissingUntilFirstInvocation) {
  // Before any invocation has been created the semantic manifest is missing, and the operation
  // answers with an error message. The "parse" invocation created next makes it available.
  json r = Op("ListMetric", "metrics");
  ASSERT_TRUE(r["errors"].is_array());
  EXPECT_THAT(r["errors"][0]["message"].get<std::string>(),
              HasSubstr("Unable to get semantic manifest from cloud cli"));
  Create({"parse"});
  r = Op("ListMetric", "metrics");
  EXPECT_FALSE(r.contains("errors"));
  EXPECT_FALSE(r["data"]["metrics"].empty());
  auto requests = server_->Requests("POST", "/api/private/graphql");
  ASSERT_FALSE(requests.empty());
  // The headers were sent as invocationId and x-vyn-partner-source and are read back in lower
  // case.
  EXPECT_EQ(requests.back().Header("invocationid"), "inv-1");
  EXPECT_EQ(requests.back().Header("x-vyn-partner-source"), "cloud-cli");
}

TEST_F(GraphqlTest, QueryPollsToSuccessfulWithDecodableResult) {
  server_->SetSemanticManifestAvailable(true);
  json created = Op("BuildQueryRequest", "createQuery",
                    {{"metrics", {{{"name", "trips"}}}},
                     {"groupBy", {{{"name", "trip__user_type"}}}},
                     {"orderBy", {{{"metric", {{"name", "trips"}}}, {"descending", true}}}},
                     {"limit", 10}});
  // createQuery returns an id that GetQueryResult is then polled with until it reports SUCCESSFUL
  // or FAILED.
  std::string id = created["data"]["createQuery"]["queryId"];
  std::vector<std::string> statuses;
  json q;
  do {
    q = Op("GetQueryResult", "query", {{"queryId", id}})["data"]["query"];
    statuses.push_back(q["status"]);
  } while (q["status"] != "SUCCESSFUL" && q["status"] != "FAILED" && statuses.size() < 10);
  EXPECT_EQ(statuses.size(), 3u);  // two non-final statuses by default
  ASSERT_EQ(statuses.back(), "SUCCESSFUL");
  // jsonResult is Base64 text wrapping a JSON table with a schema and two rows. orderBy descending
  // means the first row's trips are at least those of the second.
  json result = json::parse(Base64Decode(q["jsonResult"]), nullptr, false);
  ASSERT_FALSE(result.is_discarded()) << q["jsonResult"];
  std::vector<std::string> fields;
  for (auto& f : result["schema"]["fields"]) fields.push_back(f["name"]);
  EXPECT_THAT(fields, ElementsAre("index", "trip__user_type", "trips"));
  ASSERT_EQ(result["data"].size(), 2u);
  EXPECT_GE(result["data"][0]["trips"].get<double>(), result["data"][1]["trips"].get<double>());

  // An unknown metric name still returns a query id; it is the polled result that fails, and its
  // error names the metric.
  json bad = Op("BuildQueryRequest", "createQuery", {{"metrics", {{{"name", "nope"}}}}});
  id = bad["data"]["createQuery"]["queryId"];
  do {
    q = Op("GetQueryResult", "query", {{"queryId", id}})["data"]["query"];
  } while (q["status"] != "SUCCESSFUL" && q["status"] != "FAILED");
  EXPECT_EQ(q["status"], "FAILED");
  EXPECT_THAT(q["error"].get<std::string>(), HasSubstr("nope"));
}

TEST_F(GraphqlTest, ExportDestinationsGrowUntilSuccessful) {
  server_->SetSemanticManifestAvailable(true);
  json created = Op("ExecuteExportRequest", "executeExport",
                    {{"savedQueries", {"daily_trips", "station_revenue"}}});
  std::string id = created["data"]["executeExport"]["queryId"];
  std::vector<json> seen;
  json s;
  do {
    // Each poll records the destinations exported so far, until the export reports SUCCESSFUL or
    // FAILED or ten polls have been made.
    s = Op("GetExportResult", "queryExportStatus", {{"queryId", id}})["data"]["queryExportStatus"];
    seen.push_back(s["exportedDestinations"]);
  } while (s["status"] != "SUCCESSFUL" && s["status"] != "FAILED" && seen.size() < 10);
  ASSERT_EQ(s["status"], "SUCCESSFUL");
  ASSERT_EQ(seen.back().size(), 3u);
  // The list never shrinks and earlier entries keep their positions, so each poll only appends.
  for (size_t i = 1; i < seen.size(); ++i) {
    ASSERT_GE(seen[i].size(), seen[i - 1].size());
    for (size_t j = 0; j < seen[i - 1].size(); ++j) EXPECT_EQ(seen[i][j], seen[i - 1][j]);
  }
  EXPECT_LT(seen.front().size(), seen.back().size());
  EXPECT_EQ(seen.back()[0]["destination"], "analytics.daily_trips");
}

TEST_F(EmulatorTest, FaultsApplyToTheNextMatchingRequestsOnly) {
  std::string id = Create({"run"});
  std::string path = fmt::format("{}/{}", kCreate, id);
  std::string normal = Client()->Get(path.c_str())->body;

  // The fault answers the next two matching GETs with 502, an HTML body and an HTML content type;
  // the third request gets the normal 200.
  server_->InjectFault("GET", ".*/invocations/[^/]+",
                       Fault::Status(502, "<html>bad</html>", "text/html"), 2);
  for (int i = 0; i < 2; ++i) {
    auto res = Client()->Get(path.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502);
    EXPECT_EQ(res->body, "<html>bad</html>");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
  }
  EXPECT_EQ(Client()->Get(path.c_str())->status, 200);

  server_->InjectFault("GET", ".*", Fault::TruncateBody());
  auto cut = Client()->Get(path.c_str());
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 200);
  // TruncateBody sends the first half of the normal body with status 200. Example: a 301-byte body
  // arrives as its first 150 bytes.
  EXPECT_EQ(cut->body, normal.substr(0, normal.size() / 2));

  server_->InjectFault("GET", ".*", Fault::CloseMidReply());
  auto mid = Client()->Get(path.c_str());
  // CloseMidReply closes the connection before the declared length is sent, so the client gets no
  // result.
  EXPECT_FALSE(mid);  // the declared length is never reached

  server_->InjectFault("GET", ".*", Fault::DropConnection());
  auto dropped = Client()->Get(path.c_str());
  EXPECT_FALSE(dropped);

  // A delay fault slows the answer by at least 50 ms without changing its body.
  server_->InjectFault("GET", ".*", Fault::Delay(std::chrono::milliseconds(50)));
  auto start = std::chrono::steady_clock::now();
  auto late = Client()->Get(path.c_str());
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, normal);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(Client()->Get(path.c_str())->body, normal);
  // Every request, faulted or not, is in the log.
  EXPECT_EQ(server_->Requests("GET", ".*/invocations/[^/]+").size(), 9u);
}

TEST_F(EmulatorTest, OverridesAreStrictAboutUse) {
  // An override without a count answers once and then lets the usual route answer, as the second
  // count_events request shows with its 404.
  server_->SetOverride("GET", ".*/count_events", Reply::Json(200, R"({"count":130})"));
  server_->SetOverride("GET", ".*/never", Reply::Detail(500, "x"));
  int calls = 0;
  // A callback override that returns nullopt only observes: the request still gets the usual
  // answer. kUnlimited keeps it installed for every match.
  server_->SetOverride(
      "GET", ".*/invocations/abc",
      [&](const RecordedRequest& r) -> std::optional<Reply> {
        ++calls;
        EXPECT_EQ(r.Header("x-vyn-request-source"), "cloud-cli");
        return std::nullopt;  // fall through to the usual answer
      },
      kUnlimited);
  auto c = Client();
  EXPECT_EQ(c->Get("/api/private/cli/v1/invocations/x/count_events")->body, R"({"count":130})");
  EXPECT_EQ(c->Get("/api/private/cli/v1/invocations/x/count_events")->status, 404);  // one-shot
  EXPECT_EQ(c->Get("/api/private/cli/v1/invocations/abc")->status, 404);
  EXPECT_EQ(calls, 1);
  // The override that nothing matched is reported by its method and pattern.
  EXPECT_THAT(server_->UnusedOverrides(), ElementsAre("GET .*/never"));

  // In strict mode a lookup of an unknown invocation gets 501 and is recorded as an unexpected
  // request.
  server_->SetStrict(true);
  auto res = c->Get("/api/private/cli/v1/invocations/zzz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 501);
  ASSERT_EQ(server_->UnexpectedRequests().size(), 1u);
  EXPECT_EQ(server_->UnexpectedRequests()[0].path, "/api/private/cli/v1/invocations/zzz");
  server_->SetStrict(false);

  // A fixture's end-of-test check: unused overrides and requests no route serves, then a clean
  // slate. An unknown invocation id has a route (its 404 is an answer); an unknown path has not.
  EXPECT_EQ(c->Get("/api/private/cli/v1/invocations/nope")->status, 404);
  EXPECT_EQ(c->Get("/api/private/cli/v1/nowhere")->status, 404);
  // A DELETE on a known route gets 405, and like the unknown path it counts as unexpected.
  EXPECT_EQ(c->Delete("/api/private/cli/v1/invocations/abc")->status, 405);
  // FinishTest reports the unused overrides first, then the unexpected requests in order, and
  // clears both, so the second call is empty.
  EXPECT_THAT(server_->FinishTest(),
              ElementsAre("unused override: GET .*/never",
                          "unexpected request: GET /api/private/cli/v1/invocations/zzz",
                          "unexpected request: GET /api/private/cli/v1/nowhere",
                          "unexpected request: DELETE /api/private/cli/v1/invocations/abc"));
  EXPECT_THAT(server_->FinishTest(), IsEmpty());
}

TEST_F(EmulatorTest, ScriptedPagesAndMaliciousArtifactsAreServedVerbatim) {
  // Entries whose names point outside the extraction root or are absolute, plus a directory entry.
  // They are served byte for byte, so the client's own unpacking is what gets tested.
  std::string evil = MakeZip({{"../outside.txt", "x"}, {"/etc/abs.txt", "y"}, {"ok/", "", true}});
  ScriptedInvocation s;
  s.id = "scripted-1";
  s.state = "failed";
  s.exit_code = 2;
  // Each page is an offset, its events and the next offset (nullopt ends the stream). Offset 0
  // gives "a" and "b" with next 2, offset 2 gives an empty page with next 2, and offset 5 gives
  // "c" and ends.
  s.pages = {{0, {"a", "b"}, 2}, {2, {}, 2}, {5, {"c"}, std::nullopt}};
  s.dir_artifacts = {"evil.zip"};
  s.artifacts = {{"evil.zip", evil}};
  EXPECT_EQ(server_->AddInvocation(s), "scripted-1");

  json page = Get(fmt::format("{}/scripted-1/events?offset=2", kCreate));
  EXPECT_THAT(page["events"], IsEmpty());
  EXPECT_EQ(page["next"], 2);
  page = Get(fmt::format("{}/scripted-1/events?offset=5", kCreate));
  EXPECT_EQ(page["events"], json({"c"}));
  EXPECT_TRUE(page["next"].is_null());
  // Offset 1 does not begin any scripted page, so it is refused with 400.
  auto res = Client()->Get(fmt::format("{}/scripted-1/events?offset=1", kCreate).c_str());
  EXPECT_EQ(res->status, 400);

  json inv = Get(fmt::format("{}/scripted-1", kCreate));
  EXPECT_EQ(inv["state"], "failed");
  EXPECT_EQ(inv["exit_code"], 2);
  auto art =
      Client()->Get(fmt::format("{}/scripted-1/artifact?artifact_name=evil.zip", kCreate).c_str());
  ASSERT_TRUE(art);
  EXPECT_EQ(art->body, evil);
  auto entries = ReadZip(art->body);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "../outside.txt");
  EXPECT_EQ((*entries)[1].name, "/etc/abs.txt");
  EXPECT_TRUE((*entries)[2].directory);

  // The next created invocation follows its script.
  ScriptedInvocation next;
  next.events = {"only"};
  next.state = "success";
  // ScriptNextInvocation applies to the next create only. That invocation's events are exactly the
  // scripted ones, and AllEvents stops because its state is success.
  server_->ScriptNextInvocation(next);
  std::string id = Create({"run"});
  EXPECT_EQ(AllEvents(id), std::vector<std::string>{"only"});
}

TEST_F(EmulatorTest, CloudYmlIsReadyForTheClient) {
  // The pid and the port make the directory unique to this process and this server.
  auto home = std::filesystem::temp_directory_path() /
              ("emu-home-" + std::to_string(::getpid()) + "-" + std::to_string(server_->port()));
  CloudYmlOptions o;
  o.defer_env_id = "123";
  o.extra_projects = {{"42", "other.example:443", "t", "secret", std::nullopt, std::nullopt}};
  auto path = server_->WriteCloudYml(home, o);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file, since it holds the token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Read back as the client reads it.
  auto y = vyn::config::LoadVynCloudYml(path.parent_path().string());
  ASSERT_TRUE(y) << y.error().message();
  EXPECT_EQ(y->Version, "1");
  EXPECT_EQ(y->Context.ActiveProjectID, server_->options().project_id);
  EXPECT_EQ(y->Context.ActiveAccountHost, server_->host());
  EXPECT_EQ(y->Context.DeferEnvID, std::optional<std::string>("123"));
  // The emulator's own project comes first and the extra project second.
  ASSERT_EQ(y->Projects.size(), 2u);
  EXPECT_EQ(y->Projects[0].TokenValue, server_->options().token);
  EXPECT_EQ(y->Projects[0].AccountHost, server_->host());
  EXPECT_EQ(y->Projects[0].TestOnlySLURL, std::optional<std::string>(server_->url()));
  EXPECT_EQ(y->Projects[1].ProjectID, "42");
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace emulator

namespace emulator {
namespace {

// One scenario file with a hook of every kind, then each observed over HTTPS.
TEST_F(EmulatorTest, ScenarioDrivesEveryHook) {
  const char* text = R"({
    "description": "a flaky network and a failing run",
    "options": {"run_duration": "0", "page_size": 2, "connection_type": "snowflake"},
    "overrides": [
      {"method": "GET", "path": ".*/count_events", "status": 200, "body": {"count": 7}, "times": 1}
    ],
    "faults": [
      {"method": "GET", "path": ".*/invocations/scripted", "fault": "status", "status": 502,
       "body": "<html>gateway</html>", "content_type": "text/html"},
      {"path": ".*/events", "fault": "truncate-body", "count": 1},
      {"method": "GET", "path": ".*/never", "fault": "delay", "delay": "20ms"},
      {"operation": "ListMetric", "fault": "status", "status": 500, "body": "down"}
    ],
    "invocations": [
      {"when": "existing", "id": "scripted", "state": "failed", "exit_code": 1,
       "events": [{"info": {"msg": "one"}}, "two", "three"],
       "dir_artifacts": ["target.zip"],
       "artifacts": {"target.zip": {"zip": [{"name": "../escape.txt", "data": "x"}]},
                     "notes.txt": {"base64": "aGVsbG8="}}},
      {"generated_events": {"count": 3, "template": "event {n} of 3"}}
    ]
  })";
  std::string error;
  // Parse reports a failure by returning an empty value and filling error; the counts show that
  // all hooks were read.
  auto sc = Scenario::Parse(text, &error);
  ASSERT_TRUE(sc) << error;
  EXPECT_EQ(sc->overrides(), 1);
  EXPECT_EQ(sc->faults(), 4);
  EXPECT_EQ(sc->invocations(), 2);
  Options o;
  // Options go into Options before StartServer, because a server takes its options when it is
  // constructed. Apply then installs the overrides, faults and invocations on the started server.
  sc->ApplyOptions(o);
  EXPECT_EQ(o.events_page_size, 2u);
  EXPECT_EQ(o.run_duration, std::chrono::milliseconds(0));
  StartServer(o);
  sc->Apply(*server_);

  std::string base = fmt::format("{}/scripted", kCreate);
  // The status fault carries no count, and the GET right after it gets 200, so it met only this
  // request.
  auto bad = Client()->Get(base.c_str());
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 502);
  EXPECT_EQ(bad->body, "<html>gateway</html>");
  json inv = Get(base);
  EXPECT_EQ(inv["state"], "failed");
  EXPECT_EQ(inv["exit_code"], 1);
  EXPECT_EQ(Get(base + "/count_events"), json({{"count", 7}}));

  // The truncate-body fault meets one events request, whose cut body is not valid JSON. AllEvents
  // then reads every page intact.
  auto cut = Client()->Get((base + "/events?offset=0").c_str());
  ASSERT_TRUE(cut);
  EXPECT_TRUE(json::parse(cut->body, nullptr, false).is_discarded());
  // An event given as a JSON object is served as its compact serialisation; plain strings are
  // served as they are.
  EXPECT_EQ(AllEvents("scripted"),
            (std::vector<std::string>{R"({"info":{"msg":"one"}})", "two", "three"}));

  auto zip = Client()->Get((base + "/artifact?artifact_name=target.zip").c_str());
  ASSERT_TRUE(zip);
  auto entries = ReadZip(zip->body);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->at(0).name, "../escape.txt");
  // The Base64 artifact is served decoded.
  EXPECT_EQ(Client()->Get((base + "/artifact?artifact_name=notes.txt").c_str())->body, "hello");

  // The generated-events invocation is used by the next create, and {n} counts from 1 up to the
  // given count.
  std::string id = Create({"run"});
  EXPECT_EQ(AllEvents(id),
            (std::vector<std::string>{"event 1 of 3", "event 2 of 3", "event 3 of 3"}));
  EXPECT_THAT(server_->UnusedOverrides(), IsEmpty());

  // A GraphQL fault meets only its operation.
  auto graphql = [&](const char* op) {
    json body = {{"query", "query {}"}, {"operationName", op}};
    httplib::Headers headers = {{"invocationId", "any"},
                                {"projectId", server_->options().project_id},
                                {"x-vyn-partner-source", "cloud-cli"}};
    auto r = Client()->Post("/api/private/graphql", headers, body.dump(), "application/json");
    return r ? r->status : -1;
  };
  EXPECT_EQ(graphql("ListSavedQueries"), 200);
  // The status fault meets only ListMetric and only once: the other operation and the second
  // ListMetric call both get 200.
  EXPECT_EQ(graphql("ListMetric"), 500);
  EXPECT_EQ(graphql("ListMetric"), 200);
}

// Each error starts with the JSON path of the bad value, such as faults[0].fault. The checks match
// substrings, so each message may go on to list what is accepted.
TEST(ScenarioTest, MistakesAreReportedWithTheirPlace) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{", "not valid JSON"},
      {"[]", "scenario: expected an object"},
      {R"({"fault": []})", R"(scenario: unknown key "fault")"},
      {R"({"options": {"run_duration": "soon"}})", "options.run_duration: expected a duration"},
      {R"({"options": {"failure_mode": "sometimes"}})", "options.failure_mode: expected none"},
      {R"({"faults": [{"path": ".*", "fault": "explode"}]})", "faults[0].fault: expected status"},
      {R"({"faults": [{"path": "(", "fault": "drop-connection"}]})",
       "faults[0].path: invalid regular expression"},
      {R"({"faults": [{"path": ".*", "fault": "delay"}]})", "faults[0].delay: required"},
      {R"({"faults": [{"path": ".*", "operation": "ListMetric", "fault": "drop-connection"}]})",
       "faults[0].operation: a GraphQL operation takes no method or path"},
      {R"({"overrides": [{"path": ".*", "status": 42}]})", "overrides[0].status: expected"},
      {R"({"overrides": [{"path": ".*", "times": 0}]})", "overrides[0].times: expected -1"},
      {R"({"invocations": [{"when": "later"}]})", "invocations[0].when: expected next or existing"},
      {R"({"invocations": [{"artifacts": {"a.zip": {"text": "x", "base64": "eA=="}}}]})",
       R"(invocations[0].artifacts["a.zip"]: expected exactly one)"},
      {R"({"invocations": [{"artifacts": {"a": {"base64": "!!"}}}]})",
       R"(invocations[0].artifacts["a"].base64: not valid Base64)"},
      {R"({"invocations": [{"pages": [{"offset": -1}]}]})",
       "invocations[0].pages[0].offset: expected an integer of at least 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(Scenario::Parse(c.text, &error));
    EXPECT_THAT(error, HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace emulator

namespace emulator {
namespace {

// The README's scenario examples stay valid.
TEST(ScenarioTest, ReadmeExamplesParse) {
  // An unreadable README leaves the text empty, so no block is found and the count check fails.
  std::ifstream in(std::string(VYN_SOURCE_DIR) + "/tools/emulator/README.md");
  std::stringstream text;
  text << in.rdbuf();
  std::string doc = text.str();
  int found = 0;
  // Scans each fenced block opened by the eight characters "```json\n", skips past the opening
  // fence, and parses the text up to the closing fence.
  for (size_t pos = doc.find("```json\n"); pos != std::string::npos;
       pos = doc.find("```json\n", pos)) {
    pos += 8;
    size_t end = doc.find("```", pos);
    ASSERT_NE(end, std::string::npos);
    std::string error;
    EXPECT_TRUE(Scenario::Parse(doc.substr(pos, end - pos), &error)) << error;
    ++found;
  }
  // At least three JSON blocks must be found, so a README that loses its examples also fails.
  EXPECT_GE(found, 3);
}

}  // namespace
}  // namespace emulator
