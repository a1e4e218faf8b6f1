/*
 * Implements BeneathDir and OutFile on POSIX file descriptors. Open first tries a single openat2
 * call that refuses symbolic links and any escape from root. If that call fails for any reason,
 * Open walks rel one component at a time with O_NOFOLLOW, so the failing component can be named
 * and missing directories can be made. After that, each BeneathDir operation acts through its held
 * descriptor with the *at calls, so names are resolved only inside that directory. OutFile and
 * BeneathDir each own one descriptor, which moves hand over and destructors close.
 */
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/beneath.h"
#include "util/files.h"

namespace vyn::platform {
namespace {

// Read on each Open; atomic so a test can switch it while other threads open directories.
std::atomic<bool> g_useOpenat2{true};

// Builds the path shown in messages: a base of "" or "." yields the name alone, so joined(".",
// "logs") is "logs" and joined("logs", "a") is "logs/a".
std::string joined(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  return dir + "/" + std::string(name);
}

Error linkError(const std::string& path) {
  return Error(fmt::format("{} is a symbolic link; nothing is written through it", path));
}

// -1 with errno set; ENOSYS when the kernel (or a filter in front of it) lacks openat2.
int openat2Beneath(int dirfd, const std::string& rel) {
#ifdef SYS_openat2
  // Zeroed so mode stays 0, which openat2 requires when O_CREAT is absent.
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
#else
  (void)dirfd;
  (void)rel;
  errno = ENOSYS;
  return -1;
#endif
}

// Opens one component below dirfd, making it first when asked.
Result<int> openComponent(int dirfd, const std::string& name, const std::string& shown,
                          bool create) {
  // attempt grows on every retry, interrupted opens included; from the fourth try on, ENOENT is
  // reported instead of making the directory again, so a directory that keeps vanishing cannot
  // loop forever.
  for (int attempt = 0;; ++attempt) {
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    const int err = errno;
    if (err == EINTR) continue;
    // With O_NOFOLLOW and O_DIRECTORY a link may show up as either error; fstatat tells a link
    // apart from a plain non-directory, which is always reported as ENOTDIR.
    if (err == ELOOP || err == ENOTDIR) {
      struct stat st;
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return Err(linkError(shown));
      }
      return Err(util::SysError("open", shown, ENOTDIR));
    }
    if (err != ENOENT || !create || attempt > 2) return Err(util::SysError("open", shown, err));
    // Another extraction may make it at the same time.
    if (::mkdirat(dirfd, name.c_str(), 0777) != 0 && errno != EEXIST) {
      return Err(util::SysError("mkdir", shown, errno));
    }
  }
}

}  // namespace

void UseOpenat2ForTesting(bool use) { g_useOpenat2 = use; }

OutFile::OutFile(OutFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

OutFile& OutFile::operator=(OutFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before taking over the other's, so it does not leak.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

OutFile::~OutFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> OutFile::Write(std::string_view data) {
  while (!data.empty()) {
    // A short write only drops the bytes written, and the loop sends the rest.
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(util::SysError("write", path_, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> OutFile::Close() {
  // fd_ is cleared before close, so the destructor never closes it again, even when close fails.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return Err(util::SysError("close", path_, errno));
  return {};
}

Result<BeneathDir> BeneathDir::Open(const std::string& root, std::string_view rel, bool create) {
  const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return Err(util::SysError("open", root, errno));
  // An empty rel means the root itself.
  std::string relText(rel.empty() ? "." : rel);
  // The root descriptor itself is kept, with no second open.
  if (relText == ".") return BeneathDir(rootFd, ".");

  if (g_useOpenat2) {
    const int fd = openat2Beneath(rootFd, relText);
    if (fd >= 0) {
      ::close(rootFd);
      return BeneathDir(fd, relText);
    }
    // ELOOP, ENOENT, ENOTDIR and the like: the walk below names the component at fault (and
    // makes missing directories); ENOSYS, EPERM (a filter) or E2BIG: the walk does it all.
  }

  int dirfd = rootFd;
  std::string shown;
  size_t pos = 0;
  // The <= lets the text after the last slash count as a component; empty names from "a//b" or a
  // trailing slash are skipped.
  while (pos <= relText.size()) {
    size_t slash = relText.find('/', pos);
    if (slash == std::string::npos) slash = relText.size();
    const std::string name = relText.substr(pos, slash - pos);
    pos = slash + 1;
    if (name.empty() || name == ".") continue;
    shown = joined(shown, name);
    if (name == "..") {
      ::close(dirfd);
      return Errf("open {}: a \"..\" step is not allowed here", shown);
    }
    auto next = openComponent(dirfd, name, shown, create);
    ::close(dirfd);
    if (!next) return Err(next.error());
    dirfd = *next;
  }
  // On success dirfd is the last component's descriptor, or rootFd when every step was skipped.
  return BeneathDir(dirfd, relText);
}

BeneathDir::BeneathDir(BeneathDir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

BeneathDir& BeneathDir::operator=(BeneathDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

BeneathDir::~BeneathDir() {
  if (fd_ >= 0) ::close(fd_);
}

std::string BeneathDir::child(const std::string& name) const { return joined(path_, name); }

Result<OutFile> BeneathDir::CreateNew(const std::string& name, unsigned perm) const {
  // With O_EXCL a link at name fails with EEXIST instead of being written through.
  const int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(perm));
  if (fd < 0) return Err(util::SysError("open", child(name), errno));
  return OutFile(fd, child(name));
}

Result<OutFile> BeneathDir::OpenAppend(const std::string& name, unsigned perm) const {
  const int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(perm));
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    // Only ELOOP gets the link message; other errors, or a name that has changed since the open,
    // keep the open's error number.
    if (err == ELOOP && ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      return Err(linkError(child(name)));
    }
    return Err(util::SysError("open", child(name), err));
  }
  return OutFile(fd, child(name));
}

Result<void> BeneathDir::CheckReplaceable(const std::string& name) const {
  struct stat st;
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Err(util::SysError("open", child(name), errno));
  }
  if (S_ISLNK(st.st_mode)) return Err(linkError(child(name)));
  if (S_ISDIR(st.st_mode)) return Err(util::SysError("open", child(name), EISDIR));
  // The mode bits are consulted too because the superuser passes access() regardless of them.
  if (::faccessat(fd_, name.c_str(), W_OK, AT_SYMLINK_NOFOLLOW) != 0) {
    return Err(util::SysError("open", child(name), errno));
  }
  // A mode with no write bit for anyone is refused.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    return Err(util::SysError("open", child(name), EACCES));
  }
  return {};
}

Result<void> BeneathDir::Rename(const std::string& from, const std::string& to) const {
  if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) {
    return Err(util::SysError("rename", child(to), errno));
  }
  return {};
}

// Failures are ignored; flags 0 leaves directories in place.
void BeneathDir::Remove(const std::string& name) const { ::unlinkat(fd_, name.c_str(), 0); }

}  // namespace vyn::platform
