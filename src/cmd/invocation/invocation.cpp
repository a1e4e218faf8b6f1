/*
 * Lists the project's active invocations from the remote service and prints each one as a block of
 * labelled rows. The command handler loads configuration, builds a client and calls `runList`,
 * which fetches the list and hands it to `listRenderResult`. `invocation` is a group command whose
 * only subcommand is `list`.
 */
#include "cmd/invocation/invocation.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cmd/util/display.h"
#include "terminal/dlog/dlog.h"

namespace vyn::invocation {
namespace {

// Pads the label to 30 columns, matching the layout of the environment report.
void row(std::string_view label, std::string_view value) {
  dlog::Infof("  {:<30} {}", label, value);
}

// Joins the arguments with single spaces inside brackets, e.g. {"run", "--select", "a"} becomes
// "[run --select a]" and an empty list becomes "[]".
std::string bracketed(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace

// The header prints even when the list is empty, so an empty result shows only "Active
// Invocations:".
void listRenderResult(const std::vector<cli::GetInvocationResponse>& invocations) {
  dlog::Infof("Active Invocations:");
  for (const auto& inv : invocations) {
    row("ID", inv.Id);
    row("Status", inv.State);
    row("Type", inv.Type);
    row("Args", bracketed(inv.Args));
    // The start time arrives in microseconds and is converted to readable text before printing.
    row("Started At", cmd::util::FormatMicrosTimestamp(inv.StartTimestampMicros));
    dlog::Infoln("");
  }
}

void runList(cli::Client& client, const config::CLI& config) {
  auto listed = client.ListVynInvocations(config.ProjectID);
  if (!listed) dlog::Fatal(listed.error());
  listRenderResult(listed->Invocations);
}

// No invocation-id cache here: listing works without a home folder to keep one in.
cmd::Handler listCommandHandler(dep::Builder& builder) {
  // `builder` is captured by reference and must outlive the handler.
  return [&builder](cmd::Command&, const std::vector<std::string>&) -> Result<void> {
    dlog::DisableInteractivity();
    auto config = builder.LoadConfiguration();
    if (!config) dlog::Fatalf("Encountered an error loading configuration: {}", config.error());
    auto client = builder.CreateVYNClient(*config);
    runList(*client, *config);
    return {};
  };
}

std::unique_ptr<cmd::Command> List(dep::Builder& builder) {
  auto c = std::make_unique<cmd::Command>("list", "List active invocations");
  c->args = cmd::ArgsRule::None;
  c->run = listCommandHandler(builder);
  return c;
}

// The group takes no positional arguments and carries `list` as its only subcommand.
std::unique_ptr<cmd::Command> Invocation(dep::Builder& builder) {
  auto c = std::make_unique<cmd::Command>("invocation", "Manage invocations");
  c->args = cmd::ArgsRule::None;
  c->AddCommand(List(builder));
  return c;
}

}  // namespace vyn::invocation
