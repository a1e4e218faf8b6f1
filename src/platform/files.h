// File-system operations whose system calls differ between operating systems. Failures carry
// the system's error number (an errno value) for the caller to word, usually with
// util::SysError; interrupted calls are retried inside.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace vyn::platform {

template <class T>
using SysResult = tl::expected<T, int>;

enum class FileType { Regular, Directory, Symlink, Other };

struct FileStatus {
  FileType type = FileType::Other;
  uint64_t size = 0;
  unsigned permissions = 0;  // the rwx bits for owner, group and others
  // Which file it is and when its content or status last changed (nanoseconds since the epoch):
  // any write leaves a different set of values.
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;

  // The same file, unchanged since the other status was taken.
  bool SameVersion(const FileStatus& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modifiedNs == other.modifiedNs && changedNs == other.changedNs;
  }
};

// Status of the file path names, following symbolic links.
SysResult<FileStatus> Stat(const std::string& path);
// Status of path itself: a symbolic link is reported as one.
SysResult<FileStatus> LinkStat(const std::string& path);
// Names in the directory other than "." and "..", in the order the system lists them. The error
// of opening the directory is reported as such; a failure while listing comes back as
// ListError.
struct ListError {
  int err = 0;
  bool whileReading = false;
};
tl::expected<std::vector<std::string>, ListError> ListDir(const std::string& dir);

// Creates one directory with full permissions less the process's mask.
SysResult<void> MakeDir(const std::string& path);
// Replaces to with from in one step (both in the same directory tree).
SysResult<void> Rename(const std::string& from, const std::string& to);
SysResult<void> RemoveFile(const std::string& path);
SysResult<void> ChangeDir(const std::string& path);
// Whether the process may write to the existing file (as the system judges it).
SysResult<void> CheckWritable(const std::string& path);
// Makes a rename or creation in dir durable, as far as the system allows. Best effort.
void SyncDir(const std::string& dir);

// An open file, closed when the object goes. Never inherited by started programs.
class File {
 public:
  enum class Mode {
    Read,
    Write,      // created when missing, truncated
    Append,     // created when missing, every write at the end
    CreateNew,  // created, failing when the name exists
  };
  static SysResult<File> Open(const std::string& path, Mode mode, unsigned permissions = 0666);
  // Creates a new file from a name ending in "XXXXXX", which is replaced with characters no
  // other file in the directory has; pathTemplate holds the name chosen on success and is left
  // as it was on failure. Permissions as for open (less the process's mask).
  static SysResult<File> CreateUnique(std::string& pathTemplate, unsigned permissions);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool IsOpen() const { return fd_ >= 0; }
  // Writes all of data, however many system calls that takes.
  SysResult<void> WriteAll(std::string_view data);
  // Writes all of data at offset, leaving the file position alone.
  SysResult<void> WriteAllAt(std::string_view data, uint64_t offset);
  // Reads at most size bytes with one call; 0 at the end of the file.
  SysResult<size_t> Read(char* buffer, size_t size);
  // Reads size bytes from offset, fewer only at the end of the file.
  SysResult<size_t> ReadAt(char* buffer, size_t size, uint64_t offset);
  // Reads from the file position to the end.
  SysResult<std::string> ReadToEnd();
  SysResult<FileStatus> Status() const;
  SysResult<void> Sync();
  SysResult<void> SetPermissions(unsigned permissions);
  // Closes and reports the system's verdict (a failed close can mean lost writes).
  SysResult<void> Close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Writes a file's new content so that a crash leaves either the old file or the new one: the
// content goes to a temporary file in the same directory, which is synced, closed, renamed over
// the target, and the directory synced. An uncommitted temporary file is removed.
class AtomicFile {
 public:
  // A failed step: "open", "chmod", "write", "sync", "close" or "rename", the error number, and
  // the path the step worked on (the temporary file's, the target's for "rename").
  struct Failure {
    const char* op;
    int err;
    std::string path;
  };

  // Creates the temporary file beside target (named ".<name>.tmp-" and random characters) with
  // the permissions less the process's mask; exactPermissions sets them regardless of the mask.
  static tl::expected<AtomicFile, Failure> Create(const std::string& target, unsigned permissions,
                                                  bool exactPermissions = false);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  const std::string& TempPath() const { return tmp_; }
  tl::expected<void, Failure> Write(std::string_view data);
  // Puts the content in place; on failure the target is untouched.
  tl::expected<void, Failure> Commit();

 private:
  AtomicFile() = default;
  std::string target_;
  std::string tmp_;
  File file_;
  bool done_ = false;
};

// The calendar time of t in the local time zone, or nullopt when it cannot be represented.
std::optional<std::tm> LocalTime(std::time_t t);

// The identifier of this process.
long ProcessId();

}  // namespace vyn::platform
