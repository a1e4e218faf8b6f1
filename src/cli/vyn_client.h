// cli::VynClient: the invocation service client on the shared HTTPS transport.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/client.h"

namespace vyn::cli {

class VynClient final : public Client {
 public:
  VynClient(const config::CLI& config, const std::string& requestSource, ClientOptions options);
  // Stops the background tasks (event streams, artifact downloads) and joins them: their queues
  // are closed, their requests and waits cut short.
  ~VynClient() override;
  VynClient(const VynClient&) = delete;
  VynClient& operator=(const VynClient&) = delete;

  Result<void> CancelInvocation(const std::string& invocationId) override;
  std::shared_ptr<ErrorChannel> GetCommandArtifacts(const std::string& invocationId,
                                                    bool download) override;
  std::shared_ptr<EventChannel> GetCommandEvents(const std::string& invocationId,
                                                 std::int64_t offset) override;
  Result<GetInvocationResponse> GetVynInvocation(const std::string& invocationId) override;
  Result<DevelopmentEnvironment> GetDevelopmentEnvironment(const std::string& projectId) override;
  Result<GetInvocationEventCountResponse> GetEventCount(const std::string& invocationId) override;
  Result<ListInvocationResponse> ListVynInvocations(const std::string& projectId) override;
  void RegisterSignalHandler(const std::string& invocationId, bool interactivityDisabled) override;
  Result<std::string> RunVynCoreCommand(const std::vector<std::string>& args,
                                        RequestType type) override;

  // The pause (false) and resume (true) requests of the running event streams.
  std::shared_ptr<util::Channel<bool>> EventStreamingToggle() const;

  // Shared with the background tasks and the interrupt handler.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vyn::cli
