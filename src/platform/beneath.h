// Writing below a directory without ever following a symbolic link: what a downloaded artifact
// writes must stay inside the project even when the project carries links (a committed
// `target` or `logs/vyn.log` link pointing elsewhere).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vyn::platform {

// A file opened for writing; closed by the destructor when Close was not called.
class OutFile {
 public:
  OutFile() = default;
  OutFile(OutFile&& other) noexcept;
  OutFile& operator=(OutFile&& other) noexcept;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile();

  // Writes all of data (retrying short writes). Errors name the file.
  Result<void> Write(std::string_view data);
  Result<void> Close();

 private:
  friend class BeneathDir;
  OutFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// A directory held open below a root directory. Names given to its operations are single path
// components; none of the operations follows a symbolic link.
class BeneathDir {
 public:
  // Opens the directory rel below root: rel is relative, "/"-separated, without "." or ".."
  // steps ("" or "." for root itself). With create, missing directories are made (permission
  // bits 0777 before the file-creation mask). Fails, naming the component, when a component is
  // a symbolic link or not a directory. Uses openat2 with RESOLVE_BENEATH and
  // RESOLVE_NO_SYMLINKS where the kernel offers it and a component-by-component walk otherwise.
  static Result<BeneathDir> Open(const std::string& root, std::string_view rel, bool create);

  BeneathDir(BeneathDir&& other) noexcept;
  BeneathDir& operator=(BeneathDir&& other) noexcept;
  BeneathDir(const BeneathDir&) = delete;
  BeneathDir& operator=(const BeneathDir&) = delete;
  ~BeneathDir();

  // rel below the root, for messages ("." for the root).
  const std::string& path() const { return path_; }

  // Creates a new file (it must not exist) with the permission bits.
  Result<OutFile> CreateNew(const std::string& name, unsigned perm) const;
  // Opens a file for appending, creating it with the permission bits when missing.
  Result<OutFile> OpenAppend(const std::string& name, unsigned perm) const;
  // Succeeds when name is missing or a regular file the user may write; a symbolic link, a
  // directory or a read-only file fails with the reason.
  Result<void> CheckReplaceable(const std::string& name) const;
  // Renames from to to inside this directory, replacing to.
  Result<void> Rename(const std::string& from, const std::string& to) const;
  void Remove(const std::string& name) const;

 private:
  BeneathDir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::string child(const std::string& name) const;
  int fd_ = -1;
  std::string path_;
};

// For tests: false makes Open use the component walk even where openat2 is available.
void UseOpenat2ForTesting(bool use);

}  // namespace vyn::platform
