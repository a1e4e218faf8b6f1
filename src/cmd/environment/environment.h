// `debug`, `environment show` and `environment test`: the configuration the client uses, the
// project's development environment and, for `test`, a remote check of its warehouse connection.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cli/client.h"
#include "cli/records.h"
#include "cmd/command.h"
#include "config/cli.h"
#include "dep/builder.h"
#include "util/result.h"

namespace vyn::environment {

std::unique_ptr<cmd::Command> Debug(dep::Builder& builder);
std::unique_ptr<cmd::Command> Show(dep::Builder& builder);
std::unique_ptr<cmd::Command> Test(dep::Builder& builder);

struct ShowOptions {
  bool projectPaths = false;  // add the project's path lists to the local section
};

Result<ShowOptions> readShowOptions(const cmd::Command& command);

// The handler all three share; `runConnectionTest` adds the remote check and its result line.
cmd::Handler showCommandHandler(dep::Builder& builder, bool runConnectionTest);
// Everything after the configuration is loaded: the sections and, with the test, its result.
void runShow(const dep::Builder& builder, const config::CLI& config, const ShowOptions& options,
             bool runConnectionTest);

// The sections, each a header, its rows and an empty line, all at info level.
void renderLocalConfig(const config::CLI& config, const std::string& cliVersion,
                       const std::string& osInfo, bool projectPaths);
void renderCloudConfig(const config::CLI& config, const cli::DevelopmentEnvironment& environment);
void renderConnectionDetails(const cli::Credentials& credentials);

// The outcome of the remote check: `failure` is shown as the result; `undecodable` is the
// decoding error of a last event that is neither a pass nor a readable failure.
struct ConnectionTestResult {
  std::optional<Error> failure;
  std::optional<Error> undecodable;
};

// Creates a `debug` invocation and judges its last event. Prints nothing.
ConnectionTestResult testEnvironmentConnection(cli::Client& client);

// "<label> [OK]" or "<label> [ERROR]", an empty line and the message; nothing for a connection
// type without a test label.
void renderConnectionTestDetails(const std::string& connectionType,
                                 const std::optional<Error>& result);

}  // namespace vyn::environment
