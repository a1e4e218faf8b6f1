#include "cli/vyn_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <semaphore>
#include <thread>

#include "cli/archive.h"
#include "cli/artifact_files.h"
#include "config/archive.h"
#include "platform/platform.h"
#include "terminal/dlog/dlog.h"
#include "util/url.h"
#include "zip/writer.h"

namespace vyn::cli {

namespace {
constexpr std::string_view kInvocationsPath = "/api/private/cli/v1/invocations";
constexpr std::string_view kDetachNonInteractive =
    "Interactivity is disabled, detaching from invocation. The invocation will continue running "
    "in the background and can be reattached to or canceled";
constexpr std::string_view kCancelPrompt =
    "\nCancel the invocation? \nY: Cancel the invocation and exit \nN: Detach from the invocation "
    "and exit. The invocation will continue running in the background and can be reattached to";

// The path of one invocation's resource; the id may come from the service or the command line.
// Downloads that run at once; the other download tasks wait for a slot.
constexpr std::ptrdiff_t kParallelDownloads = 4;

// A temporary file never outlives the operation: removed here on return, and by the exit
// clean-ups when the process ends first (a signal or a fatal error).
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() { platform::RemoveTempFile(path); }
};

std::string invocationPath(std::string_view id, std::string_view rest = {}) {
  return fmt::format("{}/{}{}", kInvocationsPath, util::PathSegment(id), rest);
}

// Ids are opaque to the client but end up in URLs, the id cache and the terminal: the create
// reply must carry a short, printable one.
Result<void> checkCreatedID(std::string_view id) {
  constexpr std::size_t kMaxID = 256;
  const bool printable = std::all_of(id.begin(), id.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F;
  });
  if (id.empty()) {
    return Err(
        "server error creating invocation: the reply carries no invocation id. Please try again "
        "or contact support");
  }
  if (!printable || id.size() > kMaxID || id == "." || id == "..") {
    return Err(
        "server error creating invocation: the reply carries a malformed invocation id. Please "
        "try again or contact support");
  }
  return {};
}
}  // namespace

struct VynClient::State {
  std::shared_ptr<const config::CLI> config;
  net::Transport transport;
  std::shared_ptr<util::Channel<bool>> eventStreamingToggle;
  ClientOptions options;
  const bool realSleep;  // no sleep injected: waits can be cut short

  // The client's background tasks: joined when the client ends, after their queues are closed.
  std::mutex tasksMu;
  std::vector<std::thread> tasks;                  // guarded by tasksMu
  std::vector<std::function<void()>> closeQueues;  // guarded by tasksMu

  // stopping: the client is ending. handedOver: the interrupt handler has taken over and is
  // ending the process; no task may move the workflow on (close a queue, start a request).
  mutable std::mutex stopMu;
  mutable std::condition_variable stopCv;
  std::atomic<bool> stopping{false};
  std::atomic<bool> handedOver{false};

  State(const config::CLI& cfg, const std::string& requestSource, ClientOptions opts)
      : config(std::make_shared<const config::CLI>(cfg)),
        transport({{"authorization", "Bearer " + cfg.TokenValue},
                   {"x-vyn-cli-version", cfg.Version},
                   {"x-vyn-request-source", requestSource}},
                  opts.limits),
        eventStreamingToggle(std::make_shared<util::Channel<bool>>()),
        options(std::move(opts)),
        realSleep(!options.sleep) {
    if (!options.onTerminationSignal) options.onTerminationSignal = platform::OnTerminationSignal;
    if (!options.readAnswer) {
      options.readAnswer = [] {
        std::string line;
        std::getline(std::cin, line);
        return line;
      };
    }
    if (!options.exit) options.exit = [](int status) { platform::ExitProcess(status); };
  }

  std::string url(std::string_view path) const { return config->CloudCLIURL + std::string(path); }

  void spawn(std::function<void()> task, std::function<void()> closeQueue) {
    std::lock_guard lock(tasksMu);
    closeQueues.push_back(std::move(closeQueue));
    tasks.emplace_back(std::move(task));
  }

  void stop() {
    {
      std::lock_guard lock(stopMu);
      stopping = true;
    }
    stopCv.notify_all();
    eventStreamingToggle->Close();
    std::vector<std::thread> running;
    {
      std::lock_guard lock(tasksMu);
      for (auto& close : closeQueues) close();
      running.swap(tasks);
    }
    for (std::thread& t : running) t.join();
  }

  // Where a task goes once the interrupt handler has taken over: nowhere, until the process ends
  // (or, in tests, the client).
  void waitForStop() {
    std::unique_lock lock(stopMu);
    stopCv.wait(lock, [this] { return stopping.load(); });
  }

  // The wait between attempts of a read: the client's end cuts it short.
  void sleepFor(std::chrono::milliseconds d) const {
    if (!realSleep) return options.sleep(d);
    std::unique_lock lock(stopMu);
    stopCv.wait_for(lock, d, [this] { return stopping.load(); });
  }

  // An idempotent read: transient failures are retried before the reply is mapped. The client's
  // end abandons it.
  // With saveTo, a successful body goes to that file and the result is empty.
  Result<std::string> read(const std::string& path, const ReplyPolicy& policy,
                           const std::string& saveTo = {}) const {
    net::Request request{"GET", url(path), {}};
    request.saveTo = saveTo;
    request.abandon = [this] { return stopping.load(); };
    net::Response reply = WithRetry(
        options.retry, [this](std::chrono::milliseconds d) { sleepFor(d); },
        [&] {
          if (stopping) {
            net::Response abandoned;
            abandoned.aborted = true;
            abandoned.error = "the client has stopped";
            return abandoned;
          }
          return transport.Do(request);
        });
    return MapReply(reply, policy);
  }

  template <class T>
  Result<T> readRecord(const std::string& path, const ReplyPolicy& policy) const {
    auto body = read(path, policy);
    if (!body) return Err(body.error());
    return Decode<T>(*body);
  }

  Result<GetInvocationResponse> getInvocation(const std::string& id) const {
    return readRecord<GetInvocationResponse>(invocationPath(id), kGetInvocationPolicy);
  }

  static std::string eventsPath(const std::string& id, std::int64_t offset) {
    return invocationPath(id, fmt::format("/events?offset={}", offset));
  }

  // --- the event stream task ----------------------------------------------------------------

  // Follows a pause (false) request until a resume (true) arrives. False when the task must end:
  // the toggle queue was closed (the interrupt handler is ending the process) or the client stops.
  bool applyToggle(bool streaming) {
    while (!streaming) {
      auto next = eventStreamingToggle->Receive();
      if (!next) return false;
      streaming = *next;
    }
    return !stopping;
  }

  // The event task's wait: a pause request or the client's end cuts it short. False when the
  // task must end.
  bool streamWait(std::chrono::milliseconds d) {
    if (!realSleep) {
      options.sleep(d);
      return !stopping;
    }
    if (auto toggle = eventStreamingToggle->ReceiveFor(d)) return applyToggle(*toggle);
    return !eventStreamingToggle->Closed() && !stopping;
  }

  // A read for the event task. A pause request stops an attempt in flight (a stalled or retried
  // request must not hold the prompt back) or the wait before the next attempt; once resumed the
  // same read starts again. nullopt: the task must end.
  template <class T>
  std::optional<Result<T>> streamRead(const std::string& path, const ReplyPolicy& policy) {
    for (;;) {
      bool ended = false;
      net::Request request{"GET", url(path), {}};
      request.abandon = [this] { return stopping.load() || eventStreamingToggle->Pending(); };
      auto wait = [&](std::chrono::milliseconds d) {
        if (!ended) ended = !streamWait(d);
      };
      net::Response reply = WithRetry(options.retry, wait, [&] {
        if (ended || stopping) {
          net::Response abandoned;
          abandoned.aborted = true;
          abandoned.error = "the event stream has ended";
          return abandoned;
        }
        return transport.Do(request);
      });
      if (ended || stopping) return std::nullopt;
      if (reply.aborted) {
        auto toggle = eventStreamingToggle->TryReceive();
        if (toggle ? !applyToggle(*toggle) : eventStreamingToggle->Closed()) return std::nullopt;
        continue;
      }
      auto body = MapReply(reply, policy);
      if (!body) return Result<T>(Err(body.error()));
      return Decode<T>(*body);
    }
  }

  void streamEvents(const std::shared_ptr<EventChannel>& out, const std::string& id,
                    std::int64_t offset) {
    // A closed toggle queue is not the end of the stream: the interrupt handler is ending the
    // process, and closing `out` now would let the command carry on meanwhile.
    auto handOver = [this] { waitForStop(); };
    auto invocation = streamRead<GetInvocationResponse>(invocationPath(id), kGetInvocationPolicy);
    if (!invocation) return handOver();
    if (!*invocation) {
      out->Send(Event{{}, invocation->error()});
      if (handedOver || stopping) return handOver();
      out->Close();
      return;
    }
    std::int64_t position = offset;
    for (;;) {
      if (handedOver || stopping || eventStreamingToggle->Closed()) return handOver();
      if (auto toggle = eventStreamingToggle->TryReceive()) {
        if (!applyToggle(*toggle)) return handOver();
        continue;
      }
      auto page = streamRead<getCommandEventsResponse>(eventsPath((*invocation)->Id, position),
                                                       kEventsPagePolicy);
      if (!page) return handOver();
      if (!*page) {
        if (!out->Send(Event{{}, page->error()})) return;
        continue;
      }
      // A "next" that does not move past this page's events would print them again.
      if ((*page)->Offset &&
          (*(*page)->Offset < position ||
           static_cast<std::uint64_t>(*(*page)->Offset - position) < (*page)->Events.size())) {
        out->Send(Event{{},
                        vyn::Error(fmt::format(
                            "server error: the events page read at offset {} names {} as the "
                            "next offset, which would repeat events. Please try again or "
                            "contact support",
                            position, *(*page)->Offset))});
        break;
      }
      for (std::string& text : (*page)->Events) {
        if (!out->Send(Event{std::move(text), std::nullopt})) return;
      }
      if (!(*page)->Offset) {
        if ((*invocation)->State == "failed") {
          if (!out->Send(Event{{}, vyn::Error("invocation failed, please try again")})) return;
        }
        break;
      }
      position = *(*page)->Offset;
      if (!streamWait(options.pollInterval)) return handOver();
    }
    if (handedOver || stopping) return handOver();
    out->Close();
  }

  // --- artifacts, cancel, interrupts --------------------------------------------------------

  Result<void> cancel(const std::string& id) const {
    net::Request request{"POST", url(invocationPath(id, "/cancel")), {}};
    auto body = MapReply(transport.Do(request), kCancelPolicy);
    if (!body) return Err(body.error());
    dlog::PrintToStdout("Invocation canceled");
    return {};
  }

  // The artifact goes to a temporary file and is unpacked from there, so neither its size nor
  // what it inflates to is held in memory.
  Result<void> downloadArtifact(const std::string& id, const std::string& name) const {
    auto tempPath = platform::CreateTempFile("vyn-artifact-", ".zip");
    if (!tempPath) return Err(tempPath.error());
    RemoveOnExit cleanup{*tempPath};
    auto body = read(invocationPath(id, "/artifact?artifact_name=" + util::PercentEncode(name)),
                     kArtifactPolicy, *tempPath);
    if (!body) return Err(body.error());
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".zip") == 0) {
      return writeZippedArtifactFile(name, *tempPath, id);
    }
    return {};
  }

  void downloadArtifacts(const std::shared_ptr<ErrorChannel>& out, const std::string& id) {
    auto invocation = getInvocation(id);
    if (!invocation) {
      out->Send(invocation.error());
      out->Close();
      return;
    }
    std::vector<std::string> names = invocation->FileArtifacts;
    names.insert(names.end(), invocation->DirectoryArtifacts.begin(),
                 invocation->DirectoryArtifacts.end());
    if (!invocation->OverwriteArtifact.empty()) names.push_back(invocation->OverwriteArtifact);
    std::counting_semaphore<kParallelDownloads> slots(kParallelDownloads);
    std::vector<std::thread> downloads;
    downloads.reserve(names.size());
    for (std::string& name : names) {
      downloads.emplace_back([this, &out, &id, &slots, name = std::move(name)] {
        slots.acquire();
        auto done = downloadArtifact(id, name);
        slots.release();
        if (!done) out->Send(done.error());
      });
    }
    for (std::thread& t : downloads) t.join();
    out->Close();
  }

  void handleSignal(platform::TerminationSignal signal, const std::string& id,
                    bool interactivityDisabled) {
    if (signal == platform::TerminationSignal::Terminate) {
      handedOver = true;
      if (auto canceled = cancel(id); !canceled) dlog::Error(canceled.error().message());
    } else if (interactivityDisabled) {
      handedOver = true;
      dlog::PrintToStdout(kDetachNonInteractive);
    } else {
      // Waits until an event stream takes it: no prompt while no stream is followed.
      eventStreamingToggle->Send(false);
      handedOver = true;
      dlog::Pause();
      dlog::PrintToStdout(kCancelPrompt);
      std::fflush(stdout);  // the question must be visible before we wait for the answer
      const std::string line = options.readAnswer();
      std::string word;
      auto begin = std::find_if_not(line.begin(), line.end(),
                                    [](unsigned char c) { return std::isspace(c); });
      auto end = std::find_if(begin, line.end(), [](unsigned char c) { return std::isspace(c); });
      for (auto it = begin; it != end; ++it) {
        word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*it))));
      }
      if (word == "y") {
        dlog::PrintToStdout("Canceling invocation");
        if (auto canceled = cancel(id); !canceled) dlog::Fatal(canceled.error().message());
      } else {
        dlog::PrintToStdout("Detaching from invocation");
      }
    }
    dlog::Flush();
    eventStreamingToggle->Close();
    options.exit(0);
  }
};

VynClient::VynClient(const config::CLI& config, const std::string& requestSource,
                     ClientOptions options)
    : state_(std::make_shared<State>(config, requestSource, std::move(options))) {}

VynClient::~VynClient() { state_->stop(); }

std::shared_ptr<util::Channel<bool>> VynClient::EventStreamingToggle() const {
  return state_->eventStreamingToggle;
}

Result<void> VynClient::CancelInvocation(const std::string& invocationId) {
  return state_->cancel(invocationId);
}

std::shared_ptr<ErrorChannel> VynClient::GetCommandArtifacts(const std::string& invocationId,
                                                             bool download) {
  auto out = std::make_shared<ErrorChannel>();
  if (!download) {
    out->Close();
    return out;
  }
  State* state = state_.get();
  state->spawn([state, out, id = invocationId] { state->downloadArtifacts(out, id); },
               [out] { out->Close(); });
  return out;
}

std::shared_ptr<EventChannel> VynClient::GetCommandEvents(const std::string& invocationId,
                                                          std::int64_t offset) {
  auto out = std::make_shared<EventChannel>();
  State* state = state_.get();
  state->spawn([state, out, id = invocationId, offset] { state->streamEvents(out, id, offset); },
               [out] { out->Close(); });
  return out;
}

Result<GetInvocationResponse> VynClient::GetVynInvocation(const std::string& invocationId) {
  return state_->getInvocation(invocationId);
}

Result<DevelopmentEnvironment> VynClient::GetDevelopmentEnvironment(const std::string& projectId) {
  return state_->readRecord<DevelopmentEnvironment>(
      fmt::format("/api/private/cli/v1/resources/{}/development_environment",
                  util::PathSegment(projectId)),
      kDevelopmentEnvironmentPolicy);
}

Result<GetInvocationEventCountResponse> VynClient::GetEventCount(const std::string& invocationId) {
  return state_->readRecord<GetInvocationEventCountResponse>(
      invocationPath(invocationId, "/count_events"), kEventCountPolicy);
}

Result<ListInvocationResponse> VynClient::ListVynInvocations(const std::string& projectId) {
  return state_->readRecord<ListInvocationResponse>(
      fmt::format("/api/private/cli/v1/sessions/{}/invocations", util::PathSegment(projectId)),
      kGetInvocationPolicy);
}

void VynClient::RegisterSignalHandler(const std::string& invocationId, bool interactivityDisabled) {
  state_->options.onTerminationSignal(
      [state = state_, id = invocationId, interactivityDisabled](platform::TerminationSignal sig) {
        state->handleSignal(sig, id, interactivityDisabled);
      });
}

Result<std::string> VynClient::RunVynCoreCommand(const std::vector<std::string>& args,
                                                 RequestType type) {
  auto archivePath = platform::CreateTempFile("vyn-cloud-", ".zip");
  if (!archivePath) return Err(archivePath.error());
  RemoveOnExit cleanup{*archivePath};

  const config::CLI& config = *state_->config;
  auto boundary = config::ArchiveBoundary::Resolve(config.ProjectArchiveRoots);
  if (!boundary) return Err(boundary.error());
  for (const std::string& path : config.ProjectArchiveFileList) {
    if (auto inside = boundary->Check(path); !inside) return Err(inside.error());
  }
  auto root = getZipRootAndProjectDir(config.ProjectArchiveFileList);
  if (!root) return Err(root.error());
  const auto checkLink = [&](const std::string& path) { return boundary->Check(path); };
  if (auto written =
          zip::WriteArchive(config.ProjectArchiveFileList, root->root, *archivePath, checkLink);
      !written) {
    return Err(written.error());
  }

  net::Request request{"POST", state_->url(kInvocationsPath), {}};
  request.form.push_back(net::FormPart::Field("project_id", config.ProjectID));
  if (config.DeferEnvironmentID) {
    request.form.push_back(net::FormPart::Field("defer_env_id", *config.DeferEnvironmentID));
  }
  for (const std::string& arg : args) request.form.push_back(net::FormPart::Field("args", arg));
  request.form.push_back(net::FormPart::Field("type", std::string(String(type))));
  request.form.push_back(net::FormPart::Field("project_subdir", root->projectSubdir));
  request.form.push_back(
      net::FormPart::File("project_file", *archivePath, "project.zip", "application/octet-stream"));

  auto body = MapReply(state_->transport.Do(request), kCreatePolicy);
  if (!body) return Err(body.error());
  auto created = Decode<createInvocationResponse>(*body);
  if (!created) return Err(created.error());
  if (auto valid = checkCreatedID(created->InvocationId); !valid) return Err(valid.error());
  RegisterSignalHandler(created->InvocationId, config.InteractivityDisabled);
  return created->InvocationId;
}

std::unique_ptr<Client> NewVynClient(const config::CLI& config, const std::string& requestSource,
                                     ClientOptions options) {
  return std::make_unique<VynClient>(config, requestSource, std::move(options));
}

}  // namespace vyn::cli
