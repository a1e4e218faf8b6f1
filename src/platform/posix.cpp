#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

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
bool g_handlerBusy = false;                              // guarded by g_signalMu
std::once_flag g_signalThreadOnce;

std::mutex g_cleanupMu;
std::set<std::string> g_tempFiles;           // guarded by g_cleanupMu
std::vector<void (*)()> g_cleanupFunctions;  // guarded by g_cleanupMu
std::atomic<bool> g_cleanedUp{false};

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

[[noreturn]] void dieByDefault(int sig) {
  RunExitCleanups();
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
      if (!g_handlerBusy) {
        handler = std::move(g_signalHandler);
        g_signalHandler = nullptr;
        g_handlerBusy = handler != nullptr;
      }
    }
    if (!handler) dieByDefault(sig);
    // The handler may wait for an answer or a request; this thread keeps listening so that a
    // second signal still ends the process. The handler ends the process itself, so its thread
    // is never joined.
    std::thread([handler = std::move(handler), sig] {
      handler(sig == SIGINT ? TerminationSignal::Interrupt : TerminationSignal::Terminate);
      std::lock_guard lock(g_signalMu);
      g_handlerBusy = false;
    }).detach();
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

void AddExitCleanup(void (*fn)()) {
  std::lock_guard lock(g_cleanupMu);
  g_cleanupFunctions.push_back(fn);
}

void RunExitCleanups() {
  if (g_cleanedUp.exchange(true)) return;
  std::set<std::string> files;
  std::vector<void (*)()> functions;
  {
    std::lock_guard lock(g_cleanupMu);
    files.swap(g_tempFiles);
    functions = g_cleanupFunctions;
  }
  for (const std::string& path : files) ::unlink(path.c_str());
  for (auto fn : functions) fn();
}

void ExitProcess(int status) {
  RunExitCleanups();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void TrackTempFile(const std::string& path) {
  std::lock_guard lock(g_cleanupMu);
  g_tempFiles.insert(path);
}

void ForgetTempFile(const std::string& path) {
  std::lock_guard lock(g_cleanupMu);
  g_tempFiles.erase(path);
}

void RemoveTempFile(const std::string& path) {
  ::unlink(path.c_str());
  ForgetTempFile(path);
}

Result<std::string> CreateTempFile(const std::string& prefix, const std::string& suffix) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return Err(ec.message());
  std::string path = (dir / (prefix + "XXXXXX" + suffix)).string();
  // The lock spans creation and registration, so the exit clean-ups cannot miss the file.
  std::lock_guard lock(g_cleanupMu);
  const int fd = mkstemps(path.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return Errf("open {}: {}", path, std::strerror(errno));
  g_tempFiles.insert(path);
  close(fd);
  return path;
}

}  // namespace vyn::platform
