// The POSIX implementation of the platform layer.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/platform.h"

// Passed to posix_spawnp in OpenURL so that the opener starts with this process's environment.
extern char** environ;
#include "util/files.h"

namespace vyn::platform {

// Prefers HOME when it is set and not empty, then the password entry of the real user id; nullopt
// when neither gives a directory.
std::optional<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return std::string(pw->pw_dir);
  }
  return std::nullopt;
}

bool IsConsole(StdStream stream) {
  // Any stream other than Input or Output is checked as standard error.
  const int fd = stream == StdStream::Input    ? STDIN_FILENO
                 : stream == StdStream::Output ? STDOUT_FILENO
                                               : STDERR_FILENO;
  return isatty(fd) == 1;
}

namespace {

std::mutex g_signalMu;
// Taken out when a signal arrives, so a registered handler serves at most one signal and must be
// registered again to serve another.
std::function<void(TerminationSignal)> g_signalHandler;  // guarded by g_signalMu
// True while a handler's thread runs; a signal arriving then finds no handler taken and ends the
// process.
bool g_handlerBusy = false;                              // guarded by g_signalMu
std::once_flag g_signalThreadOnce;

std::mutex g_cleanupMu;
// Paths removed by RunExitCleanups; a std::set, so tracking one path twice keeps a single entry.
std::set<std::string> g_tempFiles;           // guarded by g_cleanupMu
std::vector<void (*)()> g_cleanupFunctions;  // guarded by g_cleanupMu
// Makes RunExitCleanups do its work once, however many callers reach it.
std::atomic<bool> g_cleanedUp{false};

// SIGINT and SIGTERM: the set blocked by the signal thread, waited on by sigwait, and reset to
// default in children spawned by OpenURL.
sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Ends the process as the signal would, after the clean-ups and flushes; the signal must be
// unblocked in this thread and its action reset, or raise would be held or caught; _Exit runs only
// if raise returns, e.g. 128 + 2 = 130 for SIGINT.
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

// Runs on its own detached thread and receives the blocked termination signals through sigwait
// instead of through a signal handler, so the handler code runs as ordinary thread code; a failing
// sigwait is retried.
void signalLoop() {
  const sigset_t set = terminationSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::function<void(TerminationSignal)> handler;
    {
      std::lock_guard lock(g_signalMu);
      // When a handler is already busy, `handler` stays empty and the process dies below.
      if (!g_handlerBusy) {
        handler = std::move(g_signalHandler);
        g_signalHandler = nullptr;
        g_handlerBusy = handler != nullptr;
      }
    }
    // No handler registered, or one already running: end the process now.
    if (!handler) dieByDefault(sig);
    // The handler may wait for an answer or a request; this thread keeps listening so that a
    // second signal still ends the process. The handler ends the process itself, so its thread
    // is never joined.
    std::thread([handler = std::move(handler), sig] {
      handler(sig == SIGINT ? TerminationSignal::Interrupt : TerminationSignal::Terminate);
      std::lock_guard lock(g_signalMu);
      // Only cleared after the handler returns; the slot was emptied above, so the next signal
      // dies unless a new handler was registered meanwhile.
      g_handlerBusy = false;
    }).detach();
  }
}

void startSignalThread() {
  std::call_once(g_signalThreadOnce, [] {
    const sigset_t set = terminationSet();
    // Blocks in the calling thread before the signal thread starts, so that thread and threads
    // started later from here inherit the mask and the signals reach sigwait; threads started
    // earlier keep their own mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(signalLoop).detach();
  });
}

}  // namespace

void BlockTerminationSignals() { startSignalThread(); }

// Replaces any waiting handler; the signal thread is started first so the handler can be reached.
void OnTerminationSignal(std::function<void(TerminationSignal)> handler) {
  startSignalThread();
  std::lock_guard lock(g_signalMu);
  g_signalHandler = std::move(handler);
}

// Functions run in the order added, after the tracked temp files are removed.
void AddExitCleanup(void (*fn)()) {
  std::lock_guard lock(g_cleanupMu);
  g_cleanupFunctions.push_back(fn);
}

void RunExitCleanups() {
  // exchange lets only the first caller through; a later or concurrent caller returns at once
  // without waiting for the first to finish.
  if (g_cleanedUp.exchange(true)) return;
  std::set<std::string> files;
  std::vector<void (*)()> functions;
  {
    std::lock_guard lock(g_cleanupMu);
    // Swapping empties the tracked set, and work outside the lock lets the clean-up functions call
    // the tracking functions without deadlock; paths tracked after this point are not removed.
    files.swap(g_tempFiles);
    functions = g_cleanupFunctions;
  }
  for (const std::string& path : files) ::unlink(path.c_str());
  for (auto fn : functions) fn();
}

// _Exit skips atexit handlers and static destructors, so the clean-ups and the stdio flushes are
// done here first.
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

// The file stays on disk; it is only no longer removed at exit.
void ForgetTempFile(const std::string& path) {
  std::lock_guard lock(g_cleanupMu);
  g_tempFiles.erase(path);
}

void RemoveTempFile(const std::string& path) {
  ::unlink(path.c_str());
  ForgetTempFile(path);
}

void SetListeningSocketOptions(std::intptr_t socket) {
  int yes = 1;
  // Lets the socket bind to an address still held by a closed connection; a failure is ignored.
  setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

Result<void> OpenURL(const std::string& url) {
#if defined(__APPLE__)
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  // The opener must not inherit the termination signals blocked for the signal thread.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults = terminationSet();
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string program = opener;
  std::string arg = url;
  // argv needs writable char pointers, hence the local copies of the program name and URL.
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, opener, nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself rather than setting errno.
  if (rc != 0) return Errf("exec: \"{}\": {}", opener, std::strerror(rc));
  // Reaped in the background so it leaves no zombie behind while the caller runs on.
  std::thread([pid] {
    int status = 0;
    // Retries only on EINTR; the opener's exit status is discarded.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Result<std::string> CreateTempFile(const std::string& prefix, const std::string& suffix) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return Err(ec.message());
  // mkstemps replaces the six X placed before the suffix, e.g. prefix "a-" and suffix ".sql" give
  // "<tmp>/a-XXXXXX.sql".
  std::string path = (dir / (prefix + "XXXXXX" + suffix)).string();
  // The lock spans creation and registration, so the exit clean-ups cannot miss the file.
  std::lock_guard lock(g_cleanupMu);
  const int fd = mkstemps(path.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return Err(util::SysError("open", path, errno));
  g_tempFiles.insert(path);
  // The file is left empty and closed; only its path is returned, and it stays tracked for removal
  // at exit.
  close(fd);
  return path;
}

namespace {

// Types other than the three matched keep FileType's default; permissions keep only the low nine
// mode bits, and times become nanoseconds, e.g. 2 s and 5 ns give 2000000005.
FileStatus statusOf(const struct stat& st) {
  FileStatus out;
  if (S_ISREG(st.st_mode)) {
    out.type = FileType::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    out.type = FileType::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    out.type = FileType::Symlink;
  }
  out.size = static_cast<uint64_t>(st.st_size);
  out.permissions = static_cast<unsigned>(st.st_mode & 0777);
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  out.modifiedNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  out.changedNs = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return out;
}

// Reads errno at once, so it must be called straight after the failing call.
tl::unexpected<int> lastError() { return tl::unexpected(errno); }

}  // namespace

// Follows symbolic links, so only LinkStat can report FileType::Symlink.
SysResult<FileStatus> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return lastError();
  return statusOf(st);
}

SysResult<FileStatus> LinkStat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return lastError();
  return statusOf(st);
}

// Returns names in readdir order, without "." and ".."; the ListError flag is false when opening
// failed and true when reading failed.
tl::expected<std::vector<std::string>, ListError> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return tl::unexpected(ListError{errno, false});
  std::vector<std::string> names;
  // readdir returns null both at the end and on error; only errno tells them apart, so it is
  // zeroed first and saved before closedir can change it.
  errno = 0;
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return tl::unexpected(ListError{readErr, true});
  return names;
}

SysResult<void> MakeDir(const std::string& path) {
  // 0777 is narrowed by the process umask.
  if (::mkdir(path.c_str(), 0777) != 0) return lastError();
  return {};
}

SysResult<void> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return lastError();
  return {};
}

SysResult<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return lastError();
  return {};
}

SysResult<void> ChangeDir(const std::string& path) {
  if (::chdir(path.c_str()) != 0) return lastError();
  return {};
}

SysResult<void> CheckWritable(const std::string& path) {
  // access checks with the real user id, not the effective one.
  if (::access(path.c_str(), W_OK) != 0) return lastError();
  return {};
}

// fsync on the directory persists its entries, e.g. a rename done inside it; any failure is
// ignored.
void SyncDir(const std::string& dir) {
  if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

SysResult<File> File::Open(const std::string& path, Mode mode, unsigned permissions) {
  // O_CLOEXEC keeps the descriptor out of spawned children; `permissions` counts only when the
  // file is created, and CreateNew fails with EEXIST if the path exists.
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::Read:
      flags |= O_RDONLY;
      break;
    case Mode::Write:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case Mode::Append:
      flags |= O_WRONLY | O_APPEND | O_CREAT;
      break;
    case Mode::CreateNew:
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
  }
  const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
  if (fd < 0) return lastError();
  return File(fd);
}

// Fills the trailing six X in place: on success `pathTemplate` holds the created path, on any
// failure it is put back; EINVAL when it does not end in XXXXXX.
SysResult<File> File::CreateUnique(std::string& pathTemplate, unsigned permissions) {
  static constexpr std::string_view kXs = "XXXXXX";
  if (!pathTemplate.ends_with(kXs)) return tl::unexpected(EINVAL);
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<uint64_t> counter{0};
  const std::string original = pathTemplate;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Mixes the clock, the process and a per-process counter: unique between threads and
    // unlikely to meet another process's choice; a clash only costs another attempt.
    uint64_t v =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<uint64_t>(::getpid()) << 32) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    // Each X takes one base-62 digit of v, lowest first: v = 63 gives 63 % 62 = 1 ('b'), then 1
    // ('b'), then 0s, so "bbaaaa".
    for (size_t i = pathTemplate.size() - kXs.size(); i < pathTemplate.size(); ++i) {
      pathTemplate[i] = kChars[v % (sizeof kChars - 1)];
      v /= sizeof kChars - 1;
    }
    auto file = Open(pathTemplate, Mode::CreateNew, permissions);
    // Only EEXIST leads to another attempt; success or any other error is returned at once.
    if (file || file.error() != EEXIST) {
      if (!file) pathTemplate = original;
      return file;
    }
  }
  pathTemplate = original;
  // All 100 attempts met existing files.
  return tl::unexpected(EEXIST);
}

// The source is left at -1 so its destructor closes nothing.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  // The self check keeps a self-move from closing its own descriptor.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops over short writes and retries on EINTR; on error the bytes already written stay written.
SysResult<void> File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// pwrite leaves the file offset unchanged; `offset` advances by each chunk written.
SysResult<void> File::WriteAllAt(std::string_view data, uint64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

// One read, retried only on EINTR; it may return fewer bytes than asked, and 0 means the end of
// the file.
SysResult<size_t> File::Read(char* buffer, size_t size) {
  while (true) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    return static_cast<size_t>(n);
  }
}

SysResult<FileStatus> File::Status() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return lastError();
  return statusOf(st);
}

// Repeats pread until `size` bytes are read; a smaller count means the end of the file was
// reached.
SysResult<size_t> File::ReadAt(char* buffer, size_t size, uint64_t offset) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd_, buffer + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Reads 16 KiB chunks until Read returns 0.
SysResult<std::string> File::ReadToEnd() {
  std::string out;
  char buf[16384];
  while (true) {
    auto n = Read(buf, sizeof buf);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

SysResult<void> File::Sync() {
  if (::fsync(fd_) != 0) return lastError();
  return {};
}

SysResult<void> File::SetPermissions(unsigned permissions) {
  if (::fchmod(fd_, static_cast<mode_t>(permissions)) != 0) return lastError();
  return {};
}

SysResult<void> File::Close() {
  if (fd_ < 0) return {};
  // The descriptor is cleared before close, so neither a second Close nor the destructor closes it
  // again, even when close fails.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return lastError();
  return {};
}

std::optional<std::tm> LocalTime(std::time_t t) {
  std::tm local{};
  // localtime_r fills the caller's struct instead of shared static storage.
  if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
  return local;
}

long ProcessId() { return static_cast<long>(::getpid()); }

}  // namespace vyn::platform
