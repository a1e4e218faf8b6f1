#include "cmd/cancel.h"

#include "cli/client.h"
#include "state/manager.h"
#include "terminal/dlog/dlog.h"

namespace vyn::cmd {

Handler cancelCommandHandler(dep::Builder& builder) {
  return [&builder](Command& command, const std::vector<std::string>&) -> Result<void> {
    auto config = builder.LoadConfiguration();
    if (!config) dlog::Fatalf("Encountered an error loading configuration: {}", config.error());
    auto manager = builder.GetStateManager(*config);
    if (!manager) dlog::Fatalf("Encountered an error loading state: {}", manager.error());
    auto client = builder.CreateVYNClient(*config);

    auto id = command.GetString("id");
    if (!id) dlog::Fatal(id.error());
    if (id->empty()) {
      auto latest = (*manager)->GetLatestInvocationID();
      if (!latest) {
        dlog::Fatalf("Encountered an error: cannot cancel the most recent invocation - {}",
                     latest.error());
      }
      *id = *latest;
    }
    if (auto canceled = client->CancelInvocation(*id); !canceled) dlog::Fatal(canceled.error());
    return {};
  };
}

std::unique_ptr<Command> Cancel(dep::Builder& builder) {
  auto c = std::make_unique<Command>("cancel", "Cancel an invocation.");
  c->Flags().String("id", "", "",
                    "The ID of the invocation to cancel. Defaults to the most recent invocation.");
  c->run = cancelCommandHandler(builder);
  return c;
}

}  // namespace vyn::cmd
