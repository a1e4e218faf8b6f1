/*
 * Follows an existing remote invocation: it resolves the id, falling back to the most recent
 * invocation, and reads the invocation's state once. A failed invocation ends the command early.
 * Otherwise the last 50 or fewer events are replayed and the stream is followed to its end.
 * Artifacts are fetched only when that initial state was already final. The handler opens the
 * session and reads the options before runReattach, and every error is fatal.
 */
#include "cmd/reattach.h"

#include <algorithm>

#include <fmt/format.h>

#include "cli/client.h"
#include "terminal/dlog/dlog.h"

namespace vyn::cmd {
namespace {

// The number of trailing events replayed before the live stream continues.
constexpr std::int64_t kReplayedEvents = 50;

// Closes the live status line on every way out of the handler but a fatal one (which closes it
// itself).
struct FlushOnReturn {
  // The destructor runs on any return after construction. runReattach creates it only once the id
  // is resolved.
  ~FlushOnReturn() { dlog::Flush(); }
};

}  // namespace

// Clamped at zero: 120 events give offset 70, and 30 events give 0, which replays all of them.
std::int64_t reattachOffset(std::int64_t count) {
  return std::max<std::int64_t>(0, count - kReplayedEvents);
}

Result<ReattachOptions> readReattachOptions(const Command& command) {
  OptionReader r(command);
  ReattachOptions o;
  o.id = r.String("id");
  o.downloadArtifacts = r.Bool("download-artifacts");
  // Returns the options, or the first error from either read.
  return r.Finish(std::move(o));
}

void runReattach(Session& session, const ReattachOptions& options) {
  cli::Client& client = *session.client;
  std::string id = options.id;
  // An empty id selects the most recent invocation that the session's manager knows of.
  if (id.empty()) {
    auto latest = session.manager->GetLatestInvocationID();
    if (!latest) {
      dlog::Fatalf("Encountered an error: cannot reattach to the most recent invocation - {}",
                   latest.error());
    }
    id = *latest;
  }
  FlushOnReturn flush;

  dlog::Infoln(fmt::format("Found invocation {}", id));
  dlog::Info("Getting status of invocation");
  auto invocation = client.GetVynInvocation(id);
  if (!invocation) dlog::Fatal(invocation.error());
  // Only an invocation that had already ended when we looked has artifacts to fetch.
  const std::string state = invocation->State;
  if (state == "failed") {
    dlog::Infoln(
        "Unable to reattach to the previous invocation due to it failing to complete. Please "
        "try running a new invocation");
    return;
  }

  dlog::Info("Streaming invocation logs");
  client.RegisterSignalHandler(id, session.config.InteractivityDisabled);
  auto count = client.GetEventCount(id);
  if (!count) dlog::Fatal(count.error());
  // The stream ends when Receive yields nothing. An error event, or an event the logger cannot
  // emit, is fatal.
  auto events = client.GetCommandEvents(id, reattachOffset(count->Count));
  while (auto event = events->Receive()) {
    if (event->Error) dlog::Fatal(*event->Error);
    if (auto emitted = dlog::EmitCoreEvent(event->Message); !emitted) {
      dlog::Fatalf("Encountered an error {}", emitted.error());
    }
  }

  // For an invocation that was still running when its state was read, only the logs are streamed.
  if (!cli::IsInvocationStateFinal(state)) return;
  dlog::Info("Invocation has finished");
  auto failures = client.GetCommandArtifacts(id, options.downloadArtifacts);
  bool failed = false;
  // Each received item is one download failure. All of them are logged before the single summary
  // line.
  while (auto error = failures->Receive()) {
    dlog::Infoln(fmt::format("Error: {}", error->message()));
    failed = true;
  }
  if (failed) dlog::Info("Some errors occurred when downloading artifacts. Please see the logs.");
}

Handler reattachCommandHandler(dep::Builder& builder) {
  // Positional words are ignored; only the options matter.
  return [&builder](Command& command, const std::vector<std::string>&) -> Result<void> {
    Session session = OpenSession(builder);
    auto options = readReattachOptions(command);
    if (!options) dlog::Fatal(options.error());
    runReattach(session, *options);
    return {};
  };
}

std::unique_ptr<Command> Reattach(dep::Builder& builder) {
  auto c = std::make_unique<Command>(
      "reattach", "Reattach to the most recent invocation to retrieve logs and artifacts");
  c->Flags().String(
      "id", "", "",
      "The ID of the invocation to reattach to. Defaults to the most recent invocation.");
  // Artifacts are downloaded unless the user turns this switch off.
  c->Flags().Bool("download-artifacts", "", true, "Download artifacts produced by the command");
  c->run = reattachCommandHandler(builder);
  return c;
}

}  // namespace vyn::cmd
