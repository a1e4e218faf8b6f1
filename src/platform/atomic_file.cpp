#include <utility>

#include "platform/files.h"
#include "platform/platform.h"
#include "util/files.h"

namespace vyn::platform {

tl::expected<AtomicFile, AtomicFile::Failure> AtomicFile::Create(const std::string& target,
                                                                 unsigned permissions,
                                                                 bool exactPermissions) {
  const std::string dir = util::ParentDir(target);
  const size_t slash = target.rfind('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  AtomicFile out;
  out.target_ = target;
  // Same directory as the target, so the final rename cannot cross file systems.
  out.tmp_ = util::JoinPath(dir, "." + base + ".tmp-XXXXXX");
  auto file = File::CreateUnique(out.tmp_, permissions);
  if (!file) {
    out.done_ = true;
    return tl::unexpected(Failure{"open", file.error(), out.tmp_});
  }
  out.file_ = std::move(*file);
  // A signal or a fatal exit before Commit must not leave the partial file behind.
  TrackTempFile(out.tmp_);
  if (exactPermissions) {
    if (auto r = out.file_.SetPermissions(permissions); !r) {
      return tl::unexpected(Failure{"chmod", r.error(), out.tmp_});
    }
  }
  return out;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      tmp_(std::move(other.tmp_)),
      file_(std::move(other.file_)),
      done_(std::exchange(other.done_, true)) {}

AtomicFile::~AtomicFile() {
  if (done_) return;
  (void)file_.Close();
  RemoveTempFile(tmp_);
}

tl::expected<void, AtomicFile::Failure> AtomicFile::Write(std::string_view data) {
  if (auto r = file_.WriteAll(data); !r) return tl::unexpected(Failure{"write", r.error(), tmp_});
  return {};
}

tl::expected<void, AtomicFile::Failure> AtomicFile::Commit() {
  if (auto r = file_.Sync(); !r) return tl::unexpected(Failure{"sync", r.error(), tmp_});
  if (auto r = file_.Close(); !r) return tl::unexpected(Failure{"close", r.error(), tmp_});
  if (auto r = Rename(tmp_, target_); !r)
    return tl::unexpected(Failure{"rename", r.error(), target_});
  done_ = true;
  ForgetTempFile(tmp_);
  // Makes the rename itself durable; a failure here no longer risks the file's content.
  SyncDir(util::ParentDir(target_));
  return {};
}

}  // namespace vyn::platform
