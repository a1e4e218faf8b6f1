// The invocation service client: the one interface through which commands reach the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/records.h"
#include "cli/reply.h"
#include "config/cli.h"
#include "net/http.h"
#include "platform/platform.h"
#include "util/channel.h"
#include "util/result.h"

namespace vyn::cli {

enum class RequestType : std::int32_t { CLI = 0, Sqlfluff = 1, Sqlfmt = 2 };

// The text sent to the service: "cli", "sqlfluff" or "sqlfmt".
std::string_view String(RequestType type);

// One item of an event stream: an event text exactly as the service sent it, or an error.
struct Event {
  std::string Message;
  std::optional<vyn::Error> Error;
};

// True exactly for "success", "canceled" and "failed".
bool IsInvocationStateFinal(std::string_view state);

using EventChannel = util::Channel<Event>;
using ErrorChannel = util::Channel<vyn::Error>;

class Client {
 public:
  virtual ~Client() = default;

  // POST .../cancel; prints "Invocation canceled" on success. Never retried.
  virtual Result<void> CancelInvocation(const std::string& invocationId) = 0;
  // Downloads every artifact of the invocation in parallel tasks; the channel carries one error per
  // failure and is closed when all downloads have ended (at once when download is false).
  virtual std::shared_ptr<ErrorChannel> GetCommandArtifacts(const std::string& invocationId,
                                                            bool download) = 0;
  // Streams the invocation's events from offset. Closed at the end of the stream; errors travel as
  // items. A consumer may Close the channel to stop the task.
  virtual std::shared_ptr<EventChannel> GetCommandEvents(const std::string& invocationId,
                                                         std::int64_t offset) = 0;
  virtual Result<GetInvocationResponse> GetVynInvocation(const std::string& invocationId) = 0;
  virtual Result<DevelopmentEnvironment> GetDevelopmentEnvironment(
      const std::string& projectId) = 0;
  virtual Result<GetInvocationEventCountResponse> GetEventCount(
      const std::string& invocationId) = 0;
  virtual Result<ListInvocationResponse> ListVynInvocations(const std::string& projectId) = 0;
  // Arms the cancel-or-detach handling of Ctrl-C and SIGTERM for the invocation; returns at once.
  virtual void RegisterSignalHandler(const std::string& invocationId,
                                     bool interactivityDisabled) = 0;
  // Packs and uploads the project, creates the invocation, arms the signal handler, returns the id.
  virtual Result<std::string> RunVynCoreCommand(const std::vector<std::string>& args,
                                                RequestType type) = 0;
};

// Knobs for tests; the defaults are what the program uses.
struct ClientOptions {
  Sleeper sleep;  // empty: a real sleep that a pause request or the client's end cuts short
  RetryPolicy retry;
  std::chrono::milliseconds pollInterval{1000};
  net::Limits limits;
  // Arms the interrupt handler. Empty: platform::OnTerminationSignal.
  std::function<void(std::function<void(platform::TerminationSignal)>)> onTerminationSignal;
  // Reads the answer to the cancel-or-detach prompt. Empty: one line of standard input (empty at
  // the end of input).
  std::function<std::string()> readAnswer;
  // Ends the process once the interrupt handler is done. Empty: platform::ExitProcess. A
  // replacement that returns lets the handler return.
  std::function<void(int status)> exit;
};

// The implementation behind Client (the builder's CreateVYNClient makes one).
std::unique_ptr<Client> NewVynClient(const config::CLI& config, const std::string& requestSource,
                                     ClientOptions options = {});

}  // namespace vyn::cli
