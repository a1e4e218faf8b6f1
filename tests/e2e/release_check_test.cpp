// The new-release notice of an interactive run, with a local HTTPS stand-in for the release feed
// and the day-long cache in the .vyn folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "emulator/emulator.h"
#include "emulator_suite.h"
#include "github/client.h"
#include "process.h"

namespace vyn::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The path the release check requests. Tests override its reply and count the requests made to it.
const std::string kRelease = "/repos/orvane/vyn-cli/releases/latest";
const std::string kNotice = "of the vyn Cloud CLI is now available";

class ReleaseCheck : public EmulatorSuite {
 protected:
  static void SetUpTestSuite() { StartEmulator(emulator::Options{}); }

  void SetUp() override {
    MakeRoot("release");
    cache_ = home_ / ".vyn" / "release-check.json";
  }
  void TearDown() override {
    // FinishTest must come back empty for every test; the last test uses up its override for this
    // reason.
    EXPECT_THAT(server_->FinishTest(), IsEmpty());
    EmulatorSuite::TearDown();
  }

  void answer(int status, std::string body) {
    server_->SetOverride("GET", kRelease, emulator::Reply::Json(status, std::move(body)));
  }

  // `vyn version` in a terminal, where the check runs.
  ProcResult version(std::string host = "", std::vector<std::string> extra = {}) {
    RunOptions o = ChildOptions(root_);
    o.env["TERM"] = "xterm";
    // TERM=xterm makes a colour terminal. The host defaults to the emulator, replacing the empty
    // value buildEnv adds that turns the check off.
    o.env["VYN_TEST_ONLY_RELEASE_API_HOST"] = host.empty() ? server_->host() : host;
    std::vector<std::string> args = {"version"};
    args.insert(args.end(), extra.begin(), extra.end());
    // No input is given, so nothing is typed, and the run ends when the program closes the
    // terminal.
    return RunInTerminal(VYN_BINARY, args, o);
  }

  static std::vector<emulator::RecordedRequest> releaseRequests() {
    return server_->Requests("GET", kRelease);
  }

  fs::path cache_;
};

TEST_F(ReleaseCheck, WarnsOnlyWhenTheFeedNamesANewerVersion) {
  const struct {
    int status;
    std::string body;
    std::string latest;  // empty: no notice
    bool remembered;     // only a reply that names a version is remembered
  } table[] = {
      {200, R"({"name": "v0.41", "tag_name": "v0.41"})", "0.41.0", true},
      {200, R"({"name": "0.40.0"})", "", true},
      {200, R"({"name": "0.39.9"})", "", true},
      {200, R"({"name": "1.0.0-beta"})", "1.0.0-beta", true},
      {403, R"({"message": "API rate limit exceeded"})", "", false},
      {200, R"({"name": "nightly build"})", "", false},
      {200, "<html>", "", false},
  };
  // v0.41 is read as 0.41.0, newer than the built 0.40.0. 0.40.0 and 0.39.9 are not newer but are
  // still cached. A 403, a name that is not a version, and a body that is not JSON leave neither
  // cache nor notice.
  for (const auto& row : table) {
    SCOPED_TRACE(row.body);
    // Wiping .vyn and the request log makes each row start without a cache and count only its own
    // request.
    fs::remove_all(home_ / ".vyn");
    server_->ClearRequestLog();
    answer(row.status, row.body);
    auto r = version("", {"--no-color"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("vyn Cloud CLI - 0.40.0"));
    if (row.latest.empty()) {
      EXPECT_THAT(r.out, Not(HasSubstr(kNotice)));
    } else {
      EXPECT_THAT(r.out, HasSubstr("WARNING: version " + row.latest + " " + kNotice +
                                   ". As of now, old versions are not actively supported - "
                                   "update now!"));
    }
    auto requests = releaseRequests();
    // Exactly one GET per run, sent with the GitHub JSON media type, no authorization header and
    // no body.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("accept"), "application/vnd.github+json");
    EXPECT_EQ(requests[0].Header("authorization"), std::nullopt);
    EXPECT_TRUE(requests[0].body.empty());
    EXPECT_EQ(fs::exists(cache_), row.remembered);
  }
}

TEST_F(ReleaseCheck, NoticeIsColouredInAColourTerminal) {
  answer(200, R"({"name": "v0.41"})");
  auto r = version();
  // In ANSI colour codes, 33 is yellow, 32 green, and 0 resets.
  EXPECT_THAT(r.out, HasSubstr("\x1b[33mWARNING:\x1b[0m version \x1b[32m0.41.0\x1b[0m " + kNotice));
}

TEST_F(ReleaseCheck, FreshCacheAnswersWithoutARequestAndStaleCacheIsRefreshed) {
  const auto now = std::chrono::system_clock::now();
  // A cache stamped now is fresh, so the notice comes from it and no request is made.
  ASSERT_TRUE(github::WriteReleaseCache(cache_.string(), {"0.41.0", now}));
  auto fresh = version("", {"--no-color"});
  EXPECT_THAT(fresh.out, HasSubstr("WARNING: version 0.41.0 " + kNotice));
  EXPECT_THAT(releaseRequests(), IsEmpty());

  // 25 hours is past a day, so the run asks again. The newer 0.42.1 replaces the cached value,
  // with a fresh timestamp.
  ASSERT_TRUE(github::WriteReleaseCache(cache_.string(), {"0.41.0", now - std::chrono::hours(25)}));
  answer(200, R"({"name": "v0.42.1"})");
  auto stale = version("", {"--no-color"});
  EXPECT_THAT(stale.out, HasSubstr("WARNING: version 0.42.1 " + kNotice));
  EXPECT_EQ(releaseRequests().size(), 1u);
  auto cached = github::ReadReleaseCache(cache_.string());
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->Latest, "0.42.1");
  EXPECT_LE(now - std::chrono::minutes(1), cached->CheckedAt);

  // A failed refresh keeps the old file and stays silent.
  ASSERT_TRUE(github::WriteReleaseCache(cache_.string(), {"0.41.0", now - std::chrono::hours(25)}));
  server_->InjectFault("GET", kRelease, emulator::Fault::Status(500, "{}"));
  auto failed = version("", {"--no-color"});
  EXPECT_EQ(failed.status, 0);
  // The kept cache still names 0.41.0, newer than the build, yet no notice follows a failed
  // refresh.
  EXPECT_THAT(failed.out, Not(HasSubstr(kNotice)));
  EXPECT_EQ(github::ReadReleaseCache(cache_.string())->Latest, "0.41.0");
}

TEST_F(ReleaseCheck, UnreachableFeedLeavesTheCommandAlone) {
  // Nothing listens on port 0: the connection is refused at once.
  auto r = version("127.0.0.1:0");
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("vyn Cloud CLI - 0.40.0"));
  EXPECT_THAT(r.out, Not(HasSubstr(kNotice)));
  // An unreachable feed leaves no cache behind.
  EXPECT_FALSE(fs::exists(cache_));
}

TEST_F(ReleaseCheck, NotRunForScriptedOutput) {
  answer(200, R"({"name": "v0.41"})");
  // Neither --no-input nor JSON logging makes a request, so the reply set above is still unused
  // afterwards.
  for (const auto& extra : std::vector<std::string>{"--no-input", "--log-format=json"}) {
    auto r = version("", {extra});
    EXPECT_THAT(r.out, Not(HasSubstr(kNotice))) << extra;
  }
  EXPECT_THAT(releaseRequests(), IsEmpty());
  server_->ClearRequestLog();
  // Uses up the override so the suite's strictness holds.
  (void)version("", {"--no-color"});
}

}  // namespace
}  // namespace vyn::testing
