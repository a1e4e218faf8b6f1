/*
 * Starts a child program with its standard streams on three pipes (RunProgram) or on one
 * pseudo-terminal (RunInTerminal), feeds it the input from RunOptions, and collects its output
 * until the streams close or the deadline passes. Both paths build argv and the environment in
 * ExecArgs before forking. Between fork and execve the child only redirects, changes directory,
 * clears its signal mask and execs. A timed-out child gets SIGKILL and is still reaped with
 * waitpid.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vyn::testing {
namespace {

// Merges the runner's environment with the options. The map keeps one value per name and yields
// them sorted. Example: inherited PATH=/bin, env {PATH: /x} and unsetEnv {HOME} give PATH=/x and
// no HOME.
std::vector<std::string> buildEnv(const RunOptions& o) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // No test reaches the real release feed: the new-release check is off unless a test points it
  // at a local stand-in.
  vars.emplace("VYN_TEST_ONLY_RELEASE_API_HOST", "");
  // emplace leaves an inherited value in place. Removal runs after the default is added, so
  // unsetEnv can drop the release-host variable too, and env, applied last, wins over both.
  for (const auto& name : o.unsetEnv) vars.erase(name);
  for (const auto& [k, v] : o.env) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// argv and envp of a child, built before fork so the child only calls execve.
class ExecArgs {
 public:
  // args_ starts with the program path as argv[0]. The char* vectors point into env_ and args_,
  // which are never resized after these loops, so the pointers stay valid.
  ExecArgs(const std::string& program, const std::vector<std::string>& args,
           const RunOptions& options)
      : env_(buildEnv(options)), args_{program} {
    args_.insert(args_.end(), args.begin(), args.end());
    for (auto& s : env_) envp_.push_back(s.data());
    envp_.push_back(nullptr);
    for (auto& s : args_) argv_.push_back(s.data());
    argv_.push_back(nullptr);
  }
  // execve does not search PATH, so program must be a path. It returns only on failure, which the
  // callers turn into exit code 127.
  void Run() { execve(args_[0].c_str(), argv_.data(), envp_.data()); }

 private:
  std::vector<std::string> env_;
  std::vector<std::string> args_;
  std::vector<char*> envp_;
  std::vector<char*> argv_;
};

// A signal mask survives both fork and execve, so a signal blocked in the runner would otherwise
// stay blocked in the program under test.
void resetSignalMask() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

// The pipes are close-on-exec, so after execve the child keeps only the dup2 copies on descriptors
// 0, 1 and 2.
ProcResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
  int outPipe[2], errPipe[2], inPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
      pipe2(inPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  ExecArgs exec(program, args, options);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(inPipe[0], STDIN_FILENO);
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // Tests must not inherit a blocked signal mask from the test runner.
    resetSignalMask();
    exec.Run();
    _exit(127);
  }
  // While the parent still held outPipe[1] or errPipe[1], read would never return 0, and the loop
  // below would run until the deadline.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (options.started) options.started(pid);
  if (options.input) {
    const std::string& in = *options.input;
    size_t off = 0;
    // With SIGPIPE ignored, writing to a child that closed its input fails with an error instead
    // of killing the test process; this stays set afterwards.
    signal(SIGPIPE, SIG_IGN);
    while (off < in.size()) {
      ssize_t n = write(inPipe[1], in.data() + off, in.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  close(inPipe[1]);

  ProcResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Counts the streams still open. Read returning 0 or an error closes a stream, and its fd
  // becomes -1, which poll skips.
  int open = 2;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  char buf[65536];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Unread output is dropped, and waitpid below sees SIGKILL, so status becomes 128 + 9 = 137.
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.status = 128 + WTERMSIG(wstatus);
  }
  return result;
}

ProcResult RunVyn(const std::vector<std::string>& args, const RunOptions& options) {
  return RunProgram(VYN_BINARY, args, options);
}

}  // namespace vyn::testing

namespace vyn::testing {

// Standard error shares the terminal, so err stays empty and out holds everything, echoed keys and
// escape sequences included.
ProcResult RunInTerminal(const std::string& program, const std::vector<std::string>& args,
                         const RunOptions& options, const std::string& waitFor) {
  ExecArgs exec(program, args, options);

  int master = -1;
  winsize size{40, 120, 0, 0};
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    resetSignalMask();
    exec.Run();
    _exit(127);
  }
  if (options.started) options.started(pid);
  ProcResult result;
  bool typed = !options.input.has_value();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  char buf[65536];
  for (;;) {
    // waitFor is searched in all output so far, so a prompt split across reads is still found. The
    // whole input goes out once, in one write.
    if (!typed && (waitFor.empty() || result.out.find(waitFor) != std::string::npos)) {
      const std::string& in = *options.input;
      if (write(master, in.data(), in.size()) < 0) break;
      typed = true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd fd{master, POLLIN, 0};
    // Each wait is capped at 100 ms, so the deadline and the typing condition are rechecked even
    // while the terminal is quiet.
    if (poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), 100))) < 0) break;
    if (fd.revents == 0) continue;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone and the terminal closed
    result.out.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.status = 128 + WTERMSIG(wstatus);
  }
  return result;
}

}  // namespace vyn::testing
