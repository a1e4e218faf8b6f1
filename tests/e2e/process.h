// Runs the built vyn binary as a child process and captures what it prints.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vyn::testing {

struct RunOptions {
  std::map<std::string, std::string> env;  // added to (or replacing) the inherited environment
  std::vector<std::string> unsetEnv;       // removed from the inherited environment
  std::string cwd;                         // working directory; empty keeps the current one
  std::optional<std::string> input;        // standard input; closed at once when absent
  int timeoutSeconds = 60;
  std::function<void(int pid)> started;  // called with the child's process id once it runs
};

struct ProcResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

ProcResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// The vyn binary of this build.
ProcResult RunVyn(const std::vector<std::string>& args, const RunOptions& options = {});

}  // namespace vyn::testing

namespace vyn::testing {

// Runs a program with a pseudo-terminal as its standard input, output and error. `input` is
// typed once `waitFor` has appeared in the output (right away when empty). Returns everything
// the terminal received.
ProcResult RunInTerminal(const std::string& program, const std::vector<std::string>& args,
                         const RunOptions& options = {}, const std::string& waitFor = "");

}  // namespace vyn::testing
