#include "cmd/root.h"

#include <cstdio>
#include <string_view>

#include "terminal/dlog/dlog.h"

namespace vyn::cmd {

int Execute(dep::Builder& builder, int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "version") {
    dlog::Infof("vyn Cloud CLI - {} ({} {})\n", builder.CLIVersion(), builder.CLICommit(),
                builder.CLIDate());
  }
  return 0;
}

}  // namespace vyn::cmd
