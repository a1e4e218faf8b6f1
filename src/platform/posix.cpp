#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace vyn::platform {

std::optional<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return std::string(pw->pw_dir);
  }
  return std::nullopt;
}

bool IsConsole(int fd) { return isatty(fd) == 1; }

namespace {

std::mutex g_signalMu;
std::function<void(TerminationSignal)> g_signalHandler;  // guarded by g_signalMu
std::once_flag g_signalThreadOnce;

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

[[noreturn]] void dieByDefault(int sig) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  std::_Exit(128 + sig);
}

void signalLoop() {
  const sigset_t set = terminationSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::function<void(TerminationSignal)> handler;
    {
      std::lock_guard lock(g_signalMu);
      handler = std::move(g_signalHandler);
      g_signalHandler = nullptr;
    }
    if (!handler) dieByDefault(sig);
    handler(sig == SIGINT ? TerminationSignal::Interrupt : TerminationSignal::Terminate);
  }
}

void startSignalThread() {
  std::call_once(g_signalThreadOnce, [] {
    const sigset_t set = terminationSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(signalLoop).detach();
  });
}

}  // namespace

void BlockTerminationSignals() { startSignalThread(); }

void OnTerminationSignal(std::function<void(TerminationSignal)> handler) {
  startSignalThread();
  std::lock_guard lock(g_signalMu);
  g_signalHandler = std::move(handler);
}

void ExitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

Result<std::string> CreateTempFile(const std::string& prefix, const std::string& suffix) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return Err(ec.message());
  std::string path = (dir / (prefix + "XXXXXX" + suffix)).string();
  const int fd = mkstemps(path.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return Errf("open {}: {}", path, std::strerror(errno));
  close(fd);
  return path;
}

}  // namespace vyn::platform
