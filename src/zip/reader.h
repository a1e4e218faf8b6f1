// Reading zip archives from a file or from memory. An archive is untrusted: entries are read
// piece by piece and never past the size the archive declares for them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

struct zip;
struct zip_error;
struct zip_file;
struct zip_source;

namespace vyn::zip {

// One entry of the central directory, as the archive describes it.
struct EntryInfo {
  std::string name;      // raw bytes of the stored name
  bool isDir = false;    // a trailing "/" or a directory attribute
  unsigned perm = 0666;  // permission bits from Unix or DOS attributes; no special bits
  uint64_t size = 0;     // inflated size as the central directory declares it
};

// The content of one opened entry, read front to back.
class EntryContent {
 public:
  EntryContent(EntryContent&&) noexcept;
  EntryContent& operator=(EntryContent&&) noexcept;
  ~EntryContent();

  // The next piece of the content, empty at the end; valid until the next call. Content that
  // goes on past the declared size fails ("... inflates past its declared size").
  Result<std::string_view> next();

 private:
  friend class Reader;
  EntryContent() = default;

  std::string name_;
  uint64_t declared_ = 0;
  uint64_t produced_ = 0;
  std::string whole_;  // inflated at once; handed out by the first call
  bool wholeDone_ = false;
  struct FileCloser {
    void operator()(::zip_file* f) const;
  };
  std::unique_ptr<::zip_file, FileCloser> file_;  // streamed otherwise
  std::unique_ptr<char[]> buf_;
};

// A zip archive opened read-only, over a file or over bytes the caller keeps alive while it is
// used. Different readers may be used from different threads at once.
class Reader {
 public:
  // Errors: "zip: not a valid zip file" for bytes that are not an archive (none at all included),
  // otherwise the zip library's text.
  static Result<Reader> open(std::string_view bytes);
  static Result<Reader> openFile(const std::string& path);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  uint64_t size() const;
  // Errors carry the zip library's text.
  Result<EntryInfo> entry(uint64_t index) const;
  // Errors read "open <name>: ..." and "read <name>: ..." with the entry's name.
  Result<EntryContent> openEntry(uint64_t index, const std::string& name) const;

 private:
  struct ArchiveCloser {
    void operator()(::zip* z) const;
  };
  explicit Reader(::zip* za) : za_(za) {}
  static Result<Reader> openSource(::zip_source* src, ::zip_error& zerr);
  std::unique_ptr<::zip, ArchiveCloser> za_;
};

}  // namespace vyn::zip
