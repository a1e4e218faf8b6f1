/*
 * Turns raw transport replies into results and runs idempotent reads under retry. Each operation
 * passes one of the ReplyPolicy constants below to MapReply once a reply is final, and WithRetry
 * uses IsTransient to decide when a reply is final. MapReply checks in a fixed order, so the
 * 401/403 and 5xx messages take precedence over any status an operation lists for itself.
 */
#include "cli/reply.h"

#include <algorithm>

#include "cli/records.h"

namespace vyn::cli {

const ReplyPolicy kCreatePolicy{
    202, "server error creating invocation. Please try again or contact support", {}};
const ReplyPolicy kGetInvocationPolicy{
    200, "server error getting invocation. Please try again or contact support", {}};
// Event page reads show a generic message for 400 instead of the service's detail text.
const ReplyPolicy kEventsPagePolicy{
    200,
    "server error. Please try again or contact support",
    {{400, "unexpected error. Please try again or contact support"}}};
const ReplyPolicy kEventCountPolicy{200, "server error. Please try again or contact support", {}};
const ReplyPolicy kArtifactPolicy{
    200, "server error downloading invocation artifacts. Please try again or contact support", {}};
const ReplyPolicy kCancelPolicy{
    200, "server error canceling invocation. Please try again or contact support", {}};
// 400 and 404 share one message because either means the environment cannot be used.
const ReplyPolicy kDevelopmentEnvironmentPolicy{
    200,
    "server error. Please try again or contact support",
    {{400, "vyn Cloud development environment misconfigured or not found"},
     {404, "vyn Cloud development environment misconfigured or not found"}}};

Result<std::string> MapReply(const net::Response& reply, const ReplyPolicy& policy) {
  // Status 0 means no HTTP reply arrived, so the transport's error text, if any, is the only cause
  // to report.
  if (reply.status == 0) return Err(reply.error.value_or("no reply from the service"));
  if (reply.status == 401 || reply.status == 403) return Err(std::string(kNotAuthorizedMessage));
  if (reply.status >= 500) return Err(std::string(policy.serverError));
  // Only reached below 500 and for statuses other than 401 and 403, so an entry for 503 or 401 in
  // otherStatuses would never match.
  for (const auto& [status, message] : policy.otherStatuses) {
    if (reply.status == status) return Err(std::string(message));
  }
  // A failed body read outranks even the success status, so a truncated success body is never
  // handed to a decoder.
  if (reply.error) return Err(*reply.error);
  if (reply.status == policy.successStatus) return reply.body;
  // Any other status, for example 404 on a create, reports the service's detail text; a body that
  // does not decode reports the decoder's message instead.
  auto detail = Decode<errorResponse>(reply.body);
  if (!detail) return Err(detail.error());
  return Err(detail->Detail);
}

bool IsTransient(const net::Response& reply) {
  // Transport failures are classified by the transport itself, and the status is not consulted.
  if (reply.error) return reply.transientError;
  switch (reply.status) {
    case 429:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

net::Response WithRetry(const RetryPolicy& policy, const Sleeper& sleep,
                        const std::function<net::Response()>& attempt) {
  using std::chrono::milliseconds;
  // thread_local gives each thread its own generator, so concurrent retries never share its state.
  thread_local std::minstd_rand rng(std::random_device{}());
  milliseconds spent{0};
  milliseconds delay = policy.initialDelay;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    net::Response reply = attempt();
    spent += std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    // The budget is checked only after an attempt, so a slow attempt can overrun it; a
    // non-transient reply returns at once with no sleep.
    if (!IsTransient(reply) || spent >= policy.budget) return reply;
    // Jitter in [delay/2, delay] keeps many clients from retrying in step.
    const auto half = delay.count() / 2;
    // With delay 500 ms, half is 250 and the wait falls in [250, 500]; with delay 1 ms, half is 0
    // and the wait is 0.
    milliseconds wait{half + static_cast<long>(rng() % static_cast<unsigned long>(half + 1))};
    // Trimming the last wait to the remaining budget lets one final attempt run just as the budget
    // is reached.
    wait = std::min(wait, policy.budget - spent);
    sleep(wait);
    spent += wait;
    // With the defaults the delays run 500, 1000, 2000, 4000 and 8000 ms, then stay at 8000.
    delay = std::min(delay * 2, policy.maxDelay);
  }
}

}  // namespace vyn::cli
