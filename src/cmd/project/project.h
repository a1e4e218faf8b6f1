// `vyn project use`: makes another project of the credentials file the active one, given by id
// or chosen from an interactive list.
#pragma once

#include <memory>
#include <string>

#include "cmd/command.h"
#include "config/cli.h"
#include "dep/builder.h"
#include "terminal/components/list.h"

namespace vyn::project {

struct UseOptions {
  std::string id;  // empty: choose from the list
};

Result<UseOptions> readUseOptions(const cmd::Command& command);
// Sets the active project from the options or the list; fatal on errors.
void runUse(config::CLI& config, const UseOptions& options);
cmd::Handler useCommandHandler(dep::Builder& builder);
std::unique_ptr<cmd::Command> Use(dep::Builder& builder);

// One credentials entry in the list.
struct item : components::Item {
  std::string id;
  std::string host;

  item(std::string id, std::string host) : id(std::move(id)), host(std::move(host)) {}
  std::string Title() const override { return id; }
  std::string Description() const override { return host; }
  std::string FilterValue() const override { return id; }
};

// The project screen: the list, the choice made with Enter, and whether Ctrl-C aborted.
struct model : components::Model {
  components::List list;
  std::shared_ptr<const item> choice;
  bool quitting = false;

  explicit model(components::List l) : list(std::move(l)) {}
  components::Cmd Init() override { return components::Cmd::None; }
  components::Cmd Update(const components::Msg& msg) override;
  std::string View() const override;
};

}  // namespace vyn::project
