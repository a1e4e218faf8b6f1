/*
 * Builds the per-command Session from the builder, loading configuration first because both the
 * state manager and the client are made from it, and forwards a ProjectRun's fields unchanged to
 * util::InvokeVYN.
 */
#include "cmd/session.h"

#include "cmd/util/invoke.h"
#include "terminal/dlog/dlog.h"

namespace vyn::cmd {

Session OpenSession(const dep::Builder& builder) {
  auto config = builder.LoadConfiguration();
  if (!config) dlog::Fatalf("Encountered an error loading configuration: {}", config.error());
  auto manager = builder.GetStateManager(*config);
  if (!manager) dlog::Fatalf("Encountered an error loading state: {}", manager.error());
  auto client = builder.CreateVYNClient(*config);
  return {std::move(*config), std::move(*manager), std::move(client)};
}

std::int64_t RunProject(Session& session, const ProjectRun& run) {
  return util::InvokeVYN(*session.client, *session.manager, run.args, run.detach,
                         run.downloadArtifacts, run.requestType);
}

}  // namespace vyn::cmd
