// What a command that works with the invocation service starts from, and the remote run that a
// project command's options turn into.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/client.h"
#include "config/cli.h"
#include "dep/builder.h"
#include "state/manager.h"

namespace vyn::cmd {

// The handler preamble: configuration, invocation-id cache and service client.
struct Session {
  config::CLI config;
  std::unique_ptr<state::Manager> manager;
  std::unique_ptr<cli::Client> client;
};

// Loads the configuration (making the project root the working directory), then the cache, then
// the client. A failure is fatal: "Encountered an error loading configuration: ..." or
// "Encountered an error loading state: ...".
Session OpenSession(const dep::Builder& builder);

// One remote run, decided from the command line before anything is sent.
struct ProjectRun {
  std::vector<std::string> args;  // the engine's argument list
  bool detach = false;
  bool downloadArtifacts = true;
  cli::RequestType requestType = cli::RequestType::CLI;

  bool operator==(const ProjectRun&) const = default;
};

// Sends the run and follows it (util::InvokeVYN); returns the invocation's exit code.
std::int64_t RunProject(Session& session, const ProjectRun& run);

}  // namespace vyn::cmd
