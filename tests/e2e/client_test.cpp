/*
 * End-to-end tests of the client against the in-process emulator, each run in the fixture's fresh
 * project directory. A test scripts an invocation or injects faults and overrides on the emulator,
 * then calls the client. It checks both what the client returns and what the emulator recorded:
 * headers, form parts, query offsets and request counts. Waits go through NewClient's recording
 * sleep hook, so paging and backoff schedules are asserted without real delay. Faults and
 * overrides a test leaves must be used up or cleared, because the fixture's TearDown expects
 * FinishTest to report nothing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client_fixture.h"

namespace vyn::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Base path of the invocation endpoints; a single invocation and its cancel, events and artifact
// routes sit below it.
constexpr const char* kInvocations = "/api/private/cli/v1/invocations";

// Part names in the order they were sent, with repeats kept, so ElementsAreArray checks both the
// order and one args part per argument.
std::vector<std::string> Names(const emulator::RecordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& part : r.form) names.push_back(part.name);
  return names;
}

// Calls each client entry point once and then checks every recorded request. The log holds at
// least ten: create, get, list, count, at least one events page, at least one artifact download,
// development environment, cancel, and the redirect with its followed request.
TEST_F(ClientTest, EveryRequestCarriesTheThreeHeaders) {
  emulator::ScriptedInvocation script;
  script.events = {R"({"info":{"msg":"one"}})"};
  script.file_artifacts = {"notes.txt"};
  script.artifacts = {{"notes.txt", "hello"}};
  server_->ScriptNextInvocation(script);

  auto client = NewClient(config_, "custom-source");
  auto id = client->RunVynCoreCommand({"run"}, cli::RequestType::CLI);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(client->GetVynInvocation(*id));
  EXPECT_TRUE(client->ListVynInvocations(config_.ProjectID));
  EXPECT_TRUE(client->GetEventCount(*id));
  EXPECT_FALSE(Drain(client->GetCommandEvents(*id, 0)).error);
  EXPECT_THAT(DrainErrors(client->GetCommandArtifacts(*id, true)), IsEmpty());
  EXPECT_TRUE(client->GetDevelopmentEnvironment(config_.ProjectID));
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(client->CancelInvocation(*id));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Invocation canceled\n");

  // A redirect is stamped too.
  emulator::Reply redirect{
      307, "", "text/plain", {{"Location", std::string(kInvocations) + "/" + *id}}};
  // The 307 sends the client from /moved to the real invocation, so the emulator records both
  // requests and the followed one comes last.
  server_->SetOverride("GET", std::string(kInvocations) + "/moved", redirect);
  auto moved = client->GetVynInvocation("moved");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->Id, *id);

  const auto log = server_->RequestLog();
  ASSERT_GE(log.size(), 10u);
  for (const auto& r : log) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_EQ(r.Header("authorization"), "Bearer " + server_->options().token);
    EXPECT_EQ(r.Header("x-vyn-cli-version"), "0.40.0");
    EXPECT_EQ(r.Header("x-vyn-request-source"), "custom-source");
  }
  EXPECT_EQ(log.back().path, std::string(kInvocations) + "/" + *id);
}

// An optional that is set, even to an empty string, adds a defer_env_id part right after
// project_id; an unset one adds none. The argument "a b" must stay a single args part. The zip
// file part always comes last.
TEST_F(ClientTest, CreateSendsTheFormInOrderAndRemovesTheArchive) {
  struct Case {
    const char* name;
    std::optional<std::string> deferId;
    cli::RequestType type;
    std::vector<std::string> expectedNames;
  };
  const std::vector<Case> cases = {
      {"without defer id",
       std::nullopt,
       cli::RequestType::CLI,
       {"project_id", "args", "args", "args", "type", "project_subdir", "project_file"}},
      {"with empty defer id",
       std::string(""),
       cli::RequestType::Sqlfluff,
       {"project_id", "defer_env_id", "args", "args", "args", "type", "project_subdir",
        "project_file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log before each case means Requests finds only this case's create request.
    server_->ClearRequestLog();
    config::CLI config = config_;
    config.DeferEnvironmentID = c.deferId;
    auto id = NewClient(config)->RunVynCoreCommand({"run", "--select", "a b"}, c.type);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_FALSE(id->empty());

    auto creates = server_->Requests("POST", kInvocations);
    ASSERT_EQ(creates.size(), 1u);
    const auto& r = creates[0];
    EXPECT_THAT(Names(r), ElementsAreArray(c.expectedNames));
    EXPECT_THAT(r.FormValues("project_id"), ElementsAre(config_.ProjectID));
    EXPECT_THAT(r.FormValues("args"), ElementsAre("run", "--select", "a b"));
    EXPECT_THAT(r.FormValues("type"), ElementsAre(std::string(cli::String(c.type))));
    EXPECT_THAT(r.FormValues("project_subdir"), ElementsAre(""));
    if (c.deferId) {
      EXPECT_THAT(r.FormValues("defer_env_id"), ElementsAre(*c.deferId));
    }
    // Entry names are relative to the project directory. The listed file comes first, then the
    // models directory, whose entries come in byte order, so stations.sql comes before trips.sql.
    const auto& file = r.form.back();
    EXPECT_EQ(file.filename, "project.zip");
    EXPECT_EQ(file.content_type, "application/octet-stream");
    auto entries = emulator::ReadZip(r.archive);
    ASSERT_TRUE(entries.has_value());
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.name);
    EXPECT_THAT(names, ElementsAre("vyn_project.yml", "models/stations.sql", "models/trips.sql"));
    // TMPDIR points at tmp_, so an empty tmp_ shows the client deleted its archive after sending
    // it.
    EXPECT_TRUE(fs::is_empty(tmp_)) << "archive left behind";
  }
}

// Covers three failures: a detail reply with an unexpected status, a transient 503 that must not
// be retried, and an address that cannot be reached. None of them leaves an archive in tmp_.
TEST_F(ClientTest, CreateFailuresReturnErrorsAndLeaveNoArchive) {
  // The detail text must come back exactly as sent, percent sign included.
  server_->SetOverride("POST", kInvocations, emulator::Reply::Detail(200, "100% wrong status"));
  auto wrongStatus = NewClient()->RunVynCoreCommand({"run"}, cli::RequestType::CLI);
  ASSERT_FALSE(wrongStatus);
  EXPECT_EQ(wrongStatus.error().message(), "100% wrong status");

  // Creation is never retried, even on a transient status.
  server_->ClearRequestLog();
  server_->InjectFault("POST", kInvocations, emulator::Fault::Status(503, "<html/>", "text/html"));
  auto unavailable = NewClient()->RunVynCoreCommand({"run"}, cli::RequestType::CLI);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message(),
            "server error creating invocation. Please try again or contact support");
  EXPECT_EQ(server_->Requests("POST", kInvocations).size(), 1u);

  config::CLI unreachable = config_;
  // No test server listens at this address, so the request fails to connect; the error must name
  // the host and port.
  unreachable.CloudCLIURL = "https://127.0.0.1:1";
  auto refused = NewClient(unreachable)->RunVynCoreCommand({"run"}, cli::RequestType::CLI);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("127.0.0.1:1"), std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// Each page is an offset, its events and an optional next offset: 0 gives e1 and e2 and points to
// 2, 2 is empty and points to 5, and 5 gives e3 with no next. That makes three requests with
// offsets 0, 2 and 5. There are two 1000 ms waits between them and none after the final page.
TEST_F(ClientTest, EventStreamPagesWithOneSecondBetweenPages) {
  emulator::ScriptedInvocation script;
  script.pages = {{0, {"e1", "e2"}, 2}, {2, {}, 5}, {5, {"e3"}, std::nullopt}};
  const std::string id = server_->AddInvocation(script);
  auto drained = Drain(NewClient()->GetCommandEvents(id, 0));
  EXPECT_FALSE(drained.error);
  EXPECT_THAT(drained.messages, ElementsAre("e1", "e2", "e3"));
  EXPECT_THAT(Sleeps(),
              ElementsAre(std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)));
  std::vector<std::string> offsets;
  for (const auto& r : server_->Requests("GET", EventsPath(id))) offsets.push_back(r.query);
  EXPECT_THAT(offsets, ElementsAre("offset=0", "offset=2", "offset=5"));
}

// A page with no next ends the stream. A failed invocation adds an error item after its events.
// Offset 3 matches no scripted page, so the emulator answers 400, which the client reports with
// its generic message.
TEST_F(ClientTest, EventStreamEndings) {
  struct Case {
    const char* name;
    emulator::ScriptedInvocation script;
    std::int64_t offset;
    std::vector<std::string> messages;
    std::optional<std::string> error;
  };
  auto pages = [](std::string state, std::vector<emulator::EventPage> p) {
    emulator::ScriptedInvocation s;
    s.state = std::move(state);
    s.pages = std::move(p);
    return s;
  };
  const std::vector<Case> cases = {
      {"first page without next and no events",
       pages("success", {{0, {}, std::nullopt}}),
       0,
       {},
       std::nullopt},
      {"failed invocation ends with an error item",
       pages("failed", {{4, {"x", "y"}, std::nullopt}}),
       4,
       {"x", "y"},
       "invocation failed, please try again"},
      {"page answered 400",
       pages("success", {{0, {"a"}, std::nullopt}}),
       3,
       {},
       "unexpected error. Please try again or contact support"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = server_->AddInvocation(c.script);
    auto drained = Drain(NewClient()->GetCommandEvents(id, c.offset));
    EXPECT_EQ(drained.messages, c.messages);
    EXPECT_EQ(drained.error, c.error);
  }

  // Unlike the cases above, the client is kept in a variable here, so the stream's task outlives
  // the reading.
  auto client = NewClient();  // the client owns the stream's task: it must outlive the reading
  auto unknown = client->GetCommandEvents("no-such-invocation", 0);
  auto first = unknown->Receive();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->Error.has_value());
  EXPECT_FALSE(first->Error->message().empty());
  EXPECT_FALSE(unknown->Receive().has_value());  // closed after the one error
}

// Pages 0 to 5 each carry one event and chain to the next page; page 6 points to itself.
TEST_F(ClientTest, PausedStreamMakesNoRequestUntilResumed) {
  emulator::ScriptedInvocation script;
  for (int i = 0; i < 6; ++i) {
    script.pages.push_back({i, {"e" + std::to_string(i)}, i + 1});
  }
  // The invocation is still running after e5: a pause can only be taken by a live stream, and a
  // stream that had already ended would leave the pauser waiting however slow the machine is.
  script.pages.push_back({6, {}, 6});
  const std::string id = server_->AddInvocation(script);
  auto client = NewClient();
  auto events = client->GetCommandEvents(id, 0);
  std::vector<std::string> got;
  got.push_back(events->Receive()->Message);

  std::atomic<bool> paused{false};
  // Sending the pause waits until the stream takes it. Meanwhile the main thread keeps receiving,
  // so events delivered before the pause still end up in got.
  std::thread pauser([&] {
    client->EventStreamingToggle()->Send(false);
    paused = true;
  });
  while (!paused) {
    if (auto e = events->ReceiveFor(std::chrono::milliseconds(5))) got.push_back(e->Message);
  }
  pauser.join();
  // Once paused, 200 ms must pass with no new events request and nothing queued.
  const auto before = server_->Requests("GET", EventsPath(id)).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server_->Requests("GET", EventsPath(id)).size(), before);
  EXPECT_FALSE(events->TryReceive().has_value());

  // After resuming, the rest arrive in order, so the pause neither loses nor repeats an event.
  client->EventStreamingToggle()->Send(true);
  while (got.size() < 6) {
    auto e = events->Receive();
    ASSERT_TRUE(e.has_value());
    ASSERT_FALSE(e->Error.has_value()) << e->Error->message();
    got.push_back(e->Message);
  }
  EXPECT_THAT(got, ElementsAre("e0", "e1", "e2", "e3", "e4", "e5"));
}

TEST_F(ClientTest, TransientFaultsLoseAndRepeatNoEvent) {
  emulator::ScriptedInvocation script;
  for (int i = 0; i < 8; ++i) {
    // Pages 0 to 6 chain to the next offset; page 7 has no next and ends the stream.
    script.pages.push_back(
        {i, {"e" + std::to_string(i)}, i < 7 ? std::optional<std::int64_t>(i + 1) : std::nullopt});
  }
  const std::string id = server_->AddInvocation(script);
  const std::string path = EventsPath(id);
  auto client = NewClient();
  auto events = client->GetCommandEvents(id, 0);
  std::vector<std::string> got;
  got.push_back(events->Receive()->Message);
  got.push_back(events->Receive()->Message);
  // Five faulty answers are queued after two events were read: two 503s, a dropped connection, a
  // reply cut off midway and a 429. With 8 pages that makes 13 requests, as counted below.
  server_->InjectFault("GET", path, emulator::Fault::Status(503, "<html>busy</html>", "text/html"),
                       2);
  server_->InjectFault("GET", path, emulator::Fault::DropConnection(), 1);
  server_->InjectFault("GET", path, emulator::Fault::CloseMidReply(), 1);
  server_->InjectFault("GET", path, emulator::Fault::Status(429, "{}"), 1);
  auto rest = Drain(events);
  EXPECT_FALSE(rest.error) << *rest.error;
  got.insert(got.end(), rest.messages.begin(), rest.messages.end());
  EXPECT_THAT(got, ElementsAre("e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7"));
  EXPECT_EQ(server_->Requests("GET", path).size(), 8u + 5u);  // every fault was met and retried

  // Reads other than the stream retry too.
  server_->InjectFault("GET", std::string(kInvocations) + "/" + id,
                       emulator::Fault::DropConnection(), 2);
  EXPECT_TRUE(client->GetVynInvocation(id));
}

TEST_F(ClientTest, FaultOutlastingTheRetryBudgetEndsWithTheUsualMessage) {
  emulator::ScriptedInvocation script;
  script.pages = {{0, {"a"}, 1}, {1, {"b"}, std::nullopt}};
  const std::string id = server_->AddInvocation(script);
  // A thousand 503s last longer than any retry budget, so the stream delivers the error before any
  // event.
  server_->InjectFault("GET", EventsPath(id), emulator::Fault::Status(503, "", "text/plain"), 1000);
  auto drained = Drain(NewClient()->GetCommandEvents(id, 0));
  EXPECT_THAT(drained.messages, IsEmpty());
  EXPECT_EQ(drained.error, "server error. Please try again or contact support");
  // The stream retries the same page again after delivering the error, until the client stops:
  // count the waits of the first round only. A round's backoff grows past two seconds towards
  // the 8 s cap; the next round starts again at half a second or less. The budget also counts
  // the attempts' own time, so on a loaded machine the waits add up to somewhat less than the
  // two minutes.
  std::chrono::milliseconds slept{0};
  // grown becomes true once a wait exceeds 2 s. The first wait of 500 ms or less after that
  // belongs to the next round and stops the sum. For example, in waits of 400, 900, 2500, 8000 …
  // 8000, 300, the 300 is not counted.
  bool grown = false;
  for (auto d : Sleeps()) {
    if (grown && d <= std::chrono::milliseconds(500)) break;
    grown = grown || d > std::chrono::seconds(2);
    slept += d;
  }
  EXPECT_TRUE(grown);
  EXPECT_GE(slept, std::chrono::seconds(60));
  EXPECT_LE(slept, std::chrono::seconds(120));
  // Drops the unused faults, which would otherwise fail TearDown.
  server_->ClearFaults();
}

// Four artifacts: target.zip is a file artifact unpacked into the project, notes.txt is a file
// artifact that must not appear there, logs/vyn.zip is a directory artifact from which only
// vyn.log is taken, and evil.zip holds an entry that climbs out of the project.
TEST_F(ClientTest, Artifacts) {
  const std::string target = emulator::MakeZip(
      {{"target/manifest.json", "{\"new\":true}"}, {"target/run_results.json", "{}"}});
  const std::string logs = emulator::MakeZip({{"vyn.log", "line one\n"}, {"other.log", "never"}});
  const std::string evil = emulator::MakeZip({{"../escaped.txt", "gotcha"}});

  emulator::ScriptedInvocation script;
  script.file_artifacts = {"target.zip", "notes.txt"};
  script.dir_artifacts = {"logs/vyn.zip"};
  script.overwrite_artifact = "evil.zip";
  script.artifacts = {
      {"target.zip", target}, {"notes.txt", "plain"}, {"logs/vyn.zip", logs}, {"evil.zip", evil}};
  const std::string id = server_->AddInvocation(script);
  // The old file is longer than the new content, so an exact match below shows the overwrite also
  // truncates.
  WriteFile(project_ / "target" / "manifest.json", "old content that is longer");

  auto client = NewClient();
  auto errors = DrainErrors(client->GetCommandArtifacts(id, true));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("escaped.txt"), std::string::npos) << errors[0];
  EXPECT_FALSE(fs::exists(root_ / "escaped.txt"));
  EXPECT_EQ(ReadFile(project_ / "target" / "manifest.json"), "{\"new\":true}");
  EXPECT_TRUE(fs::exists(project_ / "target" / "run_results.json"));
  EXPECT_FALSE(fs::exists(project_ / "notes.txt"));
  EXPECT_EQ(server_->Requests("GET", std::string(kInvocations) + "/" + id + "/artifact").size(),
            4u);
  // The path is a pattern here, so it matches every artifact download.
  EXPECT_EQ(server_->Requests("GET", ".*/artifact")[0].Param("artifact_name").has_value(), true);

  // Each directory-artifact download appends a block to vyn.log: thirty '=' characters, a space,
  // the id, a space, thirty '=', a newline, the log text and a blank line. A second download adds
  // a second block.
  const std::string block =
      std::string(30, '=') + " " + id + " " + std::string(30, '=') + "\nline one\n\n";
  EXPECT_EQ(ReadFile(project_ / "logs" / "vyn.log"), block);
  EXPECT_FALSE(fs::exists(project_ / "logs" / "other.log"));
  DrainErrors(client->GetCommandArtifacts(id, true));
  EXPECT_EQ(ReadFile(project_ / "logs" / "vyn.log"), block + block);
}

// Turning download off closes the channel without any request. An invocation with no artifacts
// yields no errors, and an unknown invocation yields exactly one.
TEST_F(ClientTest, ArtifactChannelEdges) {
  emulator::ScriptedInvocation none;
  const std::string id = server_->AddInvocation(none);
  auto client = NewClient();
  server_->ClearRequestLog();
  auto off = client->GetCommandArtifacts(id, false);
  EXPECT_FALSE(off->Receive().has_value());
  EXPECT_THAT(server_->RequestLog(), IsEmpty());

  EXPECT_THAT(DrainErrors(client->GetCommandArtifacts(id, true)), IsEmpty());
  EXPECT_EQ(DrainErrors(client->GetCommandArtifacts("no-such-invocation", true)).size(), 1u);

  // One artifact failing does not stop the others.
  emulator::ScriptedInvocation broken;
  broken.file_artifacts = {"a.zip", "b.zip"};
  broken.artifacts = {{"a.zip", emulator::MakeZip({{"a.txt", "a"}})},
                      {"b.zip", emulator::MakeZip({{"b.txt", "b"}})}};
  const std::string brokenId = server_->AddInvocation(broken);
  // Returning nullopt lets other requests get the emulator's normal reply, so only the a.zip
  // download answers 500. The override is unlimited, so it is removed right after the drain.
  const int failA = server_->SetOverride(
      "GET", ".*/artifact",
      [](const emulator::RecordedRequest& r) -> std::optional<emulator::Reply> {
        if (r.Param("artifact_name") != "a.zip") return std::nullopt;
        return emulator::Reply{500, "oops", "text/plain", {}};
      },
      emulator::kUnlimited);
  auto errors = DrainErrors(client->GetCommandArtifacts(brokenId, true));
  server_->RemoveOverride(failA);
  // The single error belongs to a.zip, and b.zip is still unpacked.
  EXPECT_THAT(errors, ElementsAre("server error downloading invocation artifacts. Please try again "
                                  "or contact support"));
  EXPECT_FALSE(fs::exists(project_ / "a.txt"));
  EXPECT_EQ(ReadFile(project_ / "b.txt"), "b");
}

// Scripted state, exit code and arguments come back through GetVynInvocation, and the count equals
// the three scripted events.
TEST_F(ClientTest, Queries) {
  emulator::ScriptedInvocation script;
  script.state = "failed";
  script.exit_code = 2;
  script.args = {"run", "-s", "m"};
  script.events = {"a", "b", "c"};
  const std::string id = server_->AddInvocation(script);
  auto client = NewClient();

  auto inv = client->GetVynInvocation(id);
  ASSERT_TRUE(inv) << inv.error().message();
  EXPECT_EQ(inv->State, "failed");
  EXPECT_EQ(inv->ExitCode, 2);
  EXPECT_THAT(inv->Args, ElementsAre("run", "-s", "m"));
  EXPECT_EQ(client->GetEventCount(id)->Count, 3);
  auto list = client->ListVynInvocations(config_.ProjectID);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_FALSE(list->Invocations.empty());

  const std::string devEnv =
      "/api/private/cli/v1/resources/" + config_.ProjectID + "/development_environment";
  auto env = client->GetDevelopmentEnvironment(config_.ProjectID);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->Credentials.Type, "postgres");
  EXPECT_TRUE(env->Credentials.Postgres.has_value());

  // A 404 on the development environment maps to a fixed message rather than the detail text.
  server_->SetOverride("GET", devEnv, emulator::Reply::Detail(404, "missing"));
  EXPECT_EQ(client->GetDevelopmentEnvironment(config_.ProjectID).error().message(),
            "vyn Cloud development environment misconfigured or not found");
  // A 200 reply with this partial credentials object must still be rejected.
  server_->SetOverride("GET", devEnv, emulator::Reply::Json(200, R"({"warehouse_credentials":
                           {"type":"postgres","postgres":{"port":"5432"}}})"));
  EXPECT_FALSE(client->GetDevelopmentEnvironment(config_.ProjectID));
  server_->SetOverride("GET", std::string(kInvocations) + "/" + id,
                       emulator::Reply::Json(403, R"({"detail":"not this"})"));
  EXPECT_EQ(client->GetVynInvocation(id).error().message(), cli::kNotAuthorizedMessage);

  // Cancel is not retried.
  server_->ClearRequestLog();
  const std::string cancelPath = std::string(kInvocations) + "/" + id + "/cancel";
  // A single 503 on cancel gives the error with no retry, which the request count below confirms.
  server_->InjectFault("POST", cancelPath, emulator::Fault::Status(503, "", "text/plain"));
  EXPECT_EQ(client->CancelInvocation(id).error().message(),
            "server error canceling invocation. Please try again or contact support");
  EXPECT_EQ(server_->Requests("POST", cancelPath).size(), 1u);
  // Checks here that every override set in this test was consumed.
  EXPECT_THAT(server_->UnusedOverrides(), IsEmpty());
}

// A reply larger than the client keeps in memory fails the request as soon as it passes the
// limit (the body is counted as it arrives, whatever length the peer announced), and is not
// retried.
TEST_F(ClientTest, OversizedRepliesFailWithoutRetry) {
  emulator::ScriptedInvocation script;
  const std::string id = server_->AddInvocation(script);
  const std::string path = std::string(kInvocations) + "/" + id;
  cli::ClientOptions options;
  options.sleep = [](std::chrono::milliseconds) {};
  // The limit is 16 << 10 = 16384 bytes, and the id below is 1 << 20 characters, so the reply
  // passes the limit early in the body.
  options.limits.replyBytes = 16 << 10;
  cli::VynClient client(config_, "cloud-cli", options);
  // Set without a count, so the second GetVynInvocation below gets the emulator's normal reply,
  // which is small.
  server_->SetOverride(
      "GET", path, emulator::Reply::Json(200, R"({"id":")" + std::string(1 << 20, 'x') + R"("})"));
  auto got = client.GetVynInvocation(id);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::HasSubstr("the reply is larger than 16384 bytes"));
  EXPECT_EQ(server_->Requests("GET", path).size(), 1u);
  // A reply within the limit is read as before.
  EXPECT_TRUE(client.GetVynInvocation(id));
}

// The token goes only to the configured host: a redirect to another host is followed without
// it, and a redirect to plain HTTP is not followed at all.
TEST_F(ClientTest, RedirectsKeepTheTokenAtTheServiceHost) {
  const std::string id = server_->AddInvocation(emulator::ScriptedInvocation{});
  const std::string path = "/api/private/cli/v1/invocations/" + id;
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string location;
    bool followed;
  };
  // The first location differs from the configured address only by host name, so it reaches the
  // same emulator, which refuses it for lacking the token. The plain-HTTP location must not be
  // requested at all.
  for (const Case& c : {Case{"https://localhost:" + port + path, true},
                        Case{"http://127.0.0.1:" + port + path, false}}) {
    SCOPED_TRACE(c.location);
    server_->ClearRequestLog();
    server_->SetOverride("GET", path,
                         emulator::Reply{302, "", "text/plain", {{"location", c.location}}});
    auto client = NewClient();
    auto invocation = client->GetVynInvocation(id);
    auto requests = server_->Requests("GET", path);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].Header("authorization"), "Bearer " + config_.TokenValue);
    if (!c.followed) {
      EXPECT_FALSE(invocation.has_value());
      EXPECT_EQ(requests.size(), 1u);
      continue;
    }
    // The emulator wants the token on every request, so the redirected one is refused.
    ASSERT_FALSE(invocation.has_value());
    EXPECT_EQ(invocation.error().message(), cli::kNotAuthorizedMessage);
    ASSERT_EQ(requests.size(), 2u);
    // The followed request went to the new host and kept the version header but not the token.
    EXPECT_EQ(requests[1].Header("host"), "localhost:" + port);
    EXPECT_EQ(requests[1].Header("authorization"), std::nullopt);
    EXPECT_EQ(requests[1].Header("x-vyn-cli-version"), "0.40.0");
  }
}

}  // namespace
}  // namespace vyn::testing
