/*
 * Implements `project use`: the handler loads the configuration, stops with a warning when
 * `vyn_project.yml` holds a cloud override, reads the `id` flag and passes both to runUse. runUse
 * either sets the given id at once or fills an interactive list with one item per cloud project
 * and runs the model screen. The model records an Enter choice or a Ctrl-C quit, and View renders
 * the matching closing message. The configuration is written only after the screen ends, and only
 * when a choice was made.
 */
#include "cmd/project/project.h"

#include <fmt/format.h>

#include "terminal/components/program.h"
#include "terminal/design/design.h"
#include "terminal/dlog/dlog.h"

namespace vyn::project {

// Both Ctrl-C and Enter end the program. Only Enter can set choice and only Ctrl-C sets quitting,
// so View can tell the two outcomes apart.
components::Cmd model::Update(const components::Msg& msg) {
  if (const auto* key = std::get_if<components::KeyMsg>(&msg)) {
    if (key->type == components::KeyType::CtrlC) {
      quitting = true;
      return components::Cmd::Quit;
    }
    if (key->type == components::KeyType::Enter) {
      auto visible = list.VisibleItems();
      const int index = list.Index();
      // The filtered list can be empty or the index can lie outside it; Enter then quits with
      // choice left null, and nothing is written.
      if (index >= 0 && index < static_cast<int>(visible.size())) {
        // The downcast holds because runUse fills the list only with item objects.
        choice = std::static_pointer_cast<const item>(visible[static_cast<size_t>(index)]);
      }
      return components::Cmd::Quit;
    }
  }
  // The list gets the window minus the page style's frame, so it fits inside the padded page; a
  // width of 100 with a frame of 4 leaves 96 columns.
  if (const auto* size = std::get_if<components::WindowSizeMsg>(&msg)) {
    const design::Style page = design::ListPageStyle();
    return list.Update(components::WindowSizeMsg{size->width - page.HorizontalFrameSize(),
                                                 size->height - page.VerticalFrameSize()});
  }
  return list.Update(msg);
}

std::string model::View() const {
  if (choice) {
    return design::MessageStyle().Render(
        fmt::format("Set project with ID {} as the active project", choice->id));
  }
  if (quitting) {
    return design::MessageStyle().Render("Exiting without setting a new active project");
  }
  return design::ListPageStyle().Render(list.View());
}

Result<UseOptions> readUseOptions(const cmd::Command& command) {
  cmd::OptionReader r(command);
  UseOptions o;
  o.id = r.String("id");
  return r.Finish(std::move(o));
}

void runUse(config::CLI& config, const UseOptions& options) {
  // A given id skips both the interactivity check and the list.
  if (!options.id.empty()) {
    if (auto set = config.SetActiveProject(options.id); !set) {
      dlog::Fatalf("Encountered an error {}", set.error());
    }
    dlog::Infof("Set project with ID {} as the active project", options.id);
    return;
  }

  // Without an id and with interactivity off, nothing changes and the call still returns normally.
  if (config.InteractivityDisabled) {
    dlog::Infof(
        "Terminal interactivity disabled. If you wish to set an active project without "
        "interactivity, please provide a project ID using the --id flag.");
    return;
  }

  std::vector<std::shared_ptr<const components::Item>> items;
  // Each cloud project becomes an item whose title and filter text are its ID and whose
  // description is its host.
  for (const auto& p : config.CloudProjects()) {
    items.push_back(std::make_shared<item>(p.ProjectID, p.AccountHost));
  }
  components::List list = components::NewList(std::move(items));
  list.SetTitle(
      fmt::format("Current active project: {}\n\nSelect a new active project", config.ProjectID));
  list.Styles().colors = !config.ColorsDisabled;
  model screen(std::move(list));

  // No status line may animate over the screen.
  dlog::Pause();
  if (auto ran = components::RunProgram(screen); !ran) {
    dlog::Fatalf("Encountered an error {}", ran.error());
  }
  // The file changes only after the screen has ended, and only for a choice.
  if (screen.choice) {
    if (auto set = config.SetActiveProject(screen.choice->id); !set) {
      dlog::Fatalf("Encountered an error {}", set.error());
    }
  }
}

cmd::Handler useCommandHandler(dep::Builder& builder) {
  return [&builder](cmd::Command& command, const std::vector<std::string>&) -> Result<void> {
    auto config = builder.LoadConfiguration();
    if (!config) dlog::Fatalf("Encountered an error loading configuration: {}", config.error());
    // This check comes before the options are read, so even an explicit --id is refused while the
    // override exists.
    if (config->DoesVynProjectYmlCloudOverrideExist()) {
      dlog::Infof(
          "{} `vyn-cloud` configuration override in `vyn_project.yml` detected. Unable to set a "
          "new active project while this override exists.",
          dlog::YellowString("WARNING:"));
      return {};
    }
    auto options = readUseOptions(command);
    if (!options) dlog::Fatal(options.error());
    runUse(*config, *options);
    return {};
  };
}

std::unique_ptr<cmd::Command> Use(dep::Builder& builder) {
  auto c = std::make_unique<cmd::Command>("use", "Set the active project");
  c->args = cmd::ArgsRule::None;
  c->Flags().String("id", "", "", "The ID of the project to set as the active project");
  c->run = useCommandHandler(builder);
  return c;
}

}  // namespace vyn::project
