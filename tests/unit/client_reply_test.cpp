/*
 * Tests the reply layer. MapReply turns a net::Response into its body or an error message under a
 * ReplyPolicy: 401 and 403 give kNotAuthorizedMessage even over a body read failure, a transport
 * error passes through unchanged, and server errors and per-policy statuses get fixed wording.
 * Otherwise the JSON detail is returned verbatim. IsTransient decides what WithRetry repeats, and
 * WithRetry sleeps through an injected function so the tests take no real time.
 */
#include "cli/reply.h"

#include <gtest/gtest.h>

#include <vector>

namespace vyn::cli {
namespace {

using std::chrono::milliseconds;

net::Response reply(long status, std::string body) {
  net::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A response whose transport or body read failed, with the flag IsTransient consults for such
// failures.
net::Response failed(long status, std::string error, bool transient) {
  net::Response r;
  r.status = status;
  r.error = std::move(error);
  r.transientError = transient;
  return r;
}

TEST(ClientReply, MapsEveryReplyClassInOrder) {
  const std::string notAuthorized(kNotAuthorizedMessage);
  struct Case {
    const char* name;
    net::Response reply;
    const ReplyPolicy* policy;
    bool ok;
    std::string text;  // body on success, error message otherwise
  };
  // A 200 under kCreatePolicy, which expects 202, is an error carrying the detail even when the
  // detail is empty; percent signs and braces must not be treated as format directives.
  const std::vector<Case> cases = {
      {"transport failure unchanged", failed(0, "GET \"u\": refused", true), &kGetInvocationPolicy,
       false, "GET \"u\": refused"},
      {"403 with json detail", reply(403, R"({"detail":"nope"})"), &kGetInvocationPolicy, false,
       notAuthorized},
      {"401", reply(401, ""), &kCancelPolicy, false, notAuthorized},
      {"502 html", reply(502, "<html>bad gateway</html>"), &kCreatePolicy, false,
       "server error creating invocation. Please try again or contact support"},
      {"500 artifact", reply(500, "{}"), &kArtifactPolicy, false,
       "server error downloading invocation artifacts. Please try again or contact support"},
      {"events 400", reply(400, R"({"detail":"x"})"), &kEventsPagePolicy, false,
       "unexpected error. Please try again or contact support"},
      {"dev env 404", reply(404, "<html/>"), &kDevelopmentEnvironmentPolicy, false,
       "vyn Cloud development environment misconfigured or not found"},
      {"dev env 400", reply(400, ""), &kDevelopmentEnvironmentPolicy, false,
       "vyn Cloud development environment misconfigured or not found"},
      {"401 wins over a body read failure", failed(401, "truncated", true), &kEventCountPolicy,
       false, notAuthorized},
      {"body read failure after statuses", failed(200, "GET \"u\": partial", true),
       &kEventCountPolicy, false, "GET \"u\": partial"},
      {"success keeps the body", reply(202, R"({"id":"1"})"), &kCreatePolicy, true,
       R"({"id":"1"})"},
      {"200 where 202 expected gives detail", reply(200, R"({"detail":""})"), &kCreatePolicy, false,
       ""},
      {"detail with percent verbatim", reply(409, R"({"detail":"100% %s %v {}"})"),
       &kGetInvocationPolicy, false, "100% %s %v {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = MapReply(c.reply, *c.policy);
    ASSERT_EQ(got.has_value(), c.ok);
    // Compares the body on success and the error message otherwise.
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.text);
  }
}

TEST(ClientReply, NonJsonErrorBodyYieldsDecoderError) {
  // A non-JSON body under a policy with no fixed wording for 404 surfaces the decoder's own error.
  auto got = MapReply(reply(404, "<html>not found</html>"), kGetInvocationPolicy);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("invalid JSON"), std::string::npos) << got.error().message();
}

TEST(ClientReply, TransientClassification) {
  // 429, 502, 503 and 504 are transient while 500 and 404 are not; transport failures follow their
  // transientError flag.
  EXPECT_TRUE(IsTransient(reply(503, "")));
  EXPECT_TRUE(IsTransient(reply(429, "")));
  EXPECT_TRUE(IsTransient(reply(502, "")));
  EXPECT_TRUE(IsTransient(reply(504, "")));
  EXPECT_FALSE(IsTransient(reply(500, "")));
  EXPECT_FALSE(IsTransient(reply(404, "")));
  EXPECT_TRUE(IsTransient(failed(0, "reset", true)));
  EXPECT_FALSE(IsTransient(failed(0, "certificate", false)));
}

TEST(ClientReply, RetryBacksOffCappedAndGivesUpWithinBudget) {
  RetryPolicy policy;  // 0.5 s doubling to 8 s, two minutes
  std::vector<milliseconds> sleeps;
  int attempts = 0;
  // The injected sleep only records each delay.
  net::Response last = WithRetry(
      policy, [&](milliseconds d) { sleeps.push_back(d); },
      [&] {
        ++attempts;
        return reply(503, "");
      });
  EXPECT_EQ(last.status, 503);
  EXPECT_EQ(attempts, static_cast<int>(sleeps.size()) + 1);
  milliseconds total{0};
  milliseconds ceiling = policy.initialDelay;
  // Each delay stays under a ceiling that doubles from initialDelay up to maxDelay (500, 1000,
  // 2000, 4000, 8000, 8000 ms and so on). Every delay but the last is also at least half the
  // ceiling.
  for (std::size_t i = 0; i < sleeps.size(); ++i) {
    total += sleeps[i];
    EXPECT_LE(sleeps[i], ceiling) << i;
    if (i + 1 < sleeps.size()) {
      EXPECT_GE(sleeps[i], ceiling / 2) << i;  // the last one is cut to the budget
    }
    ceiling = std::min(ceiling * 2, policy.maxDelay);
  }
  // Total sleeping lands within 5 ms of the budget, never over it.
  EXPECT_GE(total, policy.budget - milliseconds(5));
  EXPECT_LE(total, policy.budget);
  EXPECT_GT(attempts, 10);
}

TEST(ClientReply, RetryStopsAtFirstLastingAnswer) {
  int attempts = 0;
  net::Response last = WithRetry(
      RetryPolicy{}, [](milliseconds) {},
      [&] {
        ++attempts;
        // Two transient transport failures are retried; the 404 is not transient, so the third
        // attempt is the last.
        return attempts < 3 ? failed(0, "reset", true) : reply(404, R"({"detail":"gone"})");
      });
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(last.status, 404);
}

}  // namespace
}  // namespace vyn::cli
