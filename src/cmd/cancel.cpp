/*
 * Builds the cancel command: its handler opens a session, reads the id option into CancelOptions
 * and has runCancel ask the session's client to cancel that invocation. Each failure goes to
 * dlog::Fatal or dlog::Fatalf.
 */
#include "cmd/cancel.h"

#include "terminal/dlog/dlog.h"

namespace vyn::cmd {

Result<CancelOptions> readCancelOptions(const Command& command) {
  OptionReader r(command);
  CancelOptions o;
  o.id = r.String("id");
  return r.Finish(std::move(o));
}

void runCancel(Session& session, const CancelOptions& options) {
  std::string id = options.id;
  // An empty id is the option's default, and it stands for the latest invocation ID the manager
  // reports. A failure to get that ID is reported as fatal before any cancel request is made.
  if (id.empty()) {
    auto latest = session.manager->GetLatestInvocationID();
    if (!latest) {
      dlog::Fatalf("Encountered an error: cannot cancel the most recent invocation - {}",
                   latest.error());
    }
    id = *latest;
  }
  if (auto canceled = session.client->CancelInvocation(id); !canceled) {
    dlog::Fatal(canceled.error());
  }
}

Handler cancelCommandHandler(dep::Builder& builder) {
  // The builder is captured by reference, so it must outlive the returned handler. Each run opens
  // a new session.
  return [&builder](Command& command, const std::vector<std::string>&) -> Result<void> {
    Session session = OpenSession(builder);
    auto options = readCancelOptions(command);
    if (!options) dlog::Fatal(options.error());
    runCancel(session, *options);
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
