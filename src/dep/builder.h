// The dependency builder handed to every command: build values, configuration, clients.
#pragma once

#include <memory>
#include <string>

#include "config/cli.h"
#include "util/result.h"

namespace vyn::cli {
class Client;
}
namespace vyn::state {
class Manager;
}
namespace vyn::sl {
class Client;
}

namespace vyn::dep {

struct BuildInfo {
  std::string version;
  std::string commit;
  std::string date;
};

class Builder {
 public:
  virtual ~Builder() = default;
  virtual std::string CLICommit() const = 0;
  virtual std::string CLIDate() const = 0;
  virtual std::string CLIVersion() const = 0;
  // Warns when a newer release of the client exists; never fails and prints nothing else.
  virtual void CheckForNewCLIVersion() const = 0;
  // The invocation service client for the loaded configuration; never fails.
  virtual std::unique_ptr<cli::Client> CreateVYNClient(const config::CLI& config) const = 0;
  // The invocation-id cache under the user's .vyn folder.
  virtual Result<std::unique_ptr<state::Manager>> GetStateManager(
      const config::CLI& config) const = 0;
  // The semantic-layer client for the loaded configuration, naming the project's most recent
  // invocation in its requests.
  virtual Result<std::unique_ptr<sl::Client>> CreateSemanticLayerClient(
      const config::CLI& config) const = 0;
  // Finds the project root, makes it the working directory and loads the configuration.
  virtual Result<config::CLI> LoadConfiguration() const = 0;
  virtual std::string OSInfo() const = 0;
  virtual void SetRequestSource(std::string source) = 0;
  virtual std::string RequestSource() const = 0;
};

std::unique_ptr<Builder> NewBuilder(BuildInfo info);

}  // namespace vyn::dep
