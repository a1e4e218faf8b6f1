/*
 * Drives one remote invocation to its end. The arguments are path-normalized and sent, the
 * returned id is cached through the state manager and attached to the logger, and then, unless
 * detached, the event stream is replayed into the logger. Artifact download errors are collected,
 * and the final invocation record supplies the exit code.
 */
#include "cmd/util/invoke.h"

#include <fmt/format.h>

#include "cmd/util/params.h"
#include "terminal/dlog/dlog.h"

namespace vyn::cmd::util {

std::int64_t InvokeVYN(cli::Client& client, state::Manager& manager,
                       const std::vector<std::string>& args, bool detach, bool download,
                       cli::RequestType requestType) {
  dlog::Info("Sending project to vyn cloud");
  auto id = client.RunVynCoreCommand(normalizeParams(args), requestType);
  if (!id) dlog::Fatalf("Encountered an error: {}", id.error().message());

  // Caching happens before the detached return, so a detached run also leaves its id in the state.
  if (auto cached = manager.CacheInvocationID(*id); !cached) {
    dlog::Fatal(cached.error().message());
  }
  dlog::SetInvocationID(*id);
  dlog::PrintToStdout(fmt::format("Created invocation id {}", *id));
  dlog::Info("Waiting for response");
  if (detach) {
    dlog::Info("Running in detached mode");
    // Flushed here because the detached path returns before the flush at the end.
    dlog::Flush();
    return 0;
  }

  dlog::Info("Streaming invocation logs");
  auto events = client.GetCommandEvents(*id, 0);
  // Receive yields an empty value once the stream ends; an event error or a failure to emit an
  // event aborts the whole command.
  while (auto event = events->Receive()) {
    if (event->Error) dlog::Fatalf("Encountered an error: {}", event->Error->message());
    if (auto emitted = dlog::EmitCoreEvent(event->Message); !emitted) {
      dlog::Fatalf("Encountered an error: {}", emitted.error().message());
    }
  }

  dlog::Info("Downloading artifacts");
  auto failures = client.GetCommandArtifacts(*id, download);
  bool failed = false;
  // Artifact failures are only reported: the loop drains every error, and the exit code still
  // comes from the invocation record.
  while (auto error = failures->Receive()) {
    dlog::Infoln(fmt::format("Error: {}", error->message()));
    failed = true;
  }
  if (failed) dlog::Info("Some errors occurred when downloading artifacts. Please see the logs.");

  dlog::Info("Invocation has finished");
  auto invocation = client.GetVynInvocation(*id);
  if (!invocation) dlog::Fatalf("Encountered an error: {}", invocation.error().message());
  dlog::Flush();
  return invocation->ExitCode;
}

}  // namespace vyn::cmd::util
