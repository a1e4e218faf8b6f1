// How the replies of the invocation service become results or errors, shared by every operation.
#pragma once

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.h"
#include "util/result.h"

namespace vyn::cli {

inline constexpr std::string_view kNotAuthorizedMessage =
    "request not authorized. This is often due to a corporate proxy or firewall blocking traffic "
    "to vyn Cloud. Less commonly, your vyn API key may be malformed or does not have the required "
    "permissions to perform the request.";

struct ReplyPolicy {
  long successStatus = 200;
  std::string_view serverError;
  std::vector<std::pair<long, std::string_view>> otherStatuses;
};

extern const ReplyPolicy kCreatePolicy;
extern const ReplyPolicy kGetInvocationPolicy;  // get and list
extern const ReplyPolicy kEventsPagePolicy;
extern const ReplyPolicy kEventCountPolicy;
extern const ReplyPolicy kArtifactPolicy;
extern const ReplyPolicy kCancelPolicy;
extern const ReplyPolicy kDevelopmentEnvironmentPolicy;

// Maps one reply: transport failure, 401/403, 500 and above, the operation's own statuses, body
// read failure, then the success status (the body is returned for decoding) or the service's
// "detail" text as the error message.
Result<std::string> MapReply(const net::Response& reply, const ReplyPolicy& policy);

// True for failures worth another attempt of an idempotent read: refused or reset connections,
// time-outs, truncated replies, and HTTP 429, 502, 503, 504.
bool IsTransient(const net::Response& reply);

// Capped exponential backoff with jitter for transient failures. The budget counts the backoff
// sleeps plus the time spent in the attempts.
struct RetryPolicy {
  std::chrono::milliseconds initialDelay{500};
  std::chrono::milliseconds maxDelay{8000};
  std::chrono::milliseconds budget{120000};
};

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Runs attempt until it returns a reply that is not transient or the budget is spent; returns the
// last reply.
net::Response WithRetry(const RetryPolicy& policy, const Sleeper& sleep,
                        const std::function<net::Response()>& attempt);

}  // namespace vyn::cli
