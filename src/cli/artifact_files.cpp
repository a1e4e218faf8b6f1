#include "cli/artifact_files.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>

#include "cli/archive.h"
#include "platform/platform.h"

namespace vyn::cli {
namespace {

constexpr std::string_view kLogsDir = "logs";
constexpr size_t kCopyBuffer = 256 * 1024;
constexpr uint64_t kWholeEntryLimit = 64u << 20;

// Names come from the service and from archives it sends. Backslashes count as separators here
// so that a name that would climb out on Windows is refused everywhere.
std::string slashed(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool hasVolume(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' &&
         ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
}

bool climbsOut(std::string_view cleaned) { return cleaned == ".." || cleaned.starts_with("../"); }

// The cleaned target of an entry inside dir (itself clean and relative), or nullopt when the
// entry would land outside it.
std::optional<std::string> targetInside(const std::string& dir, std::string_view entryName) {
  const std::string name = slashed(entryName);
  if (name.empty() || name.front() == '/' || hasVolume(name)) return std::nullopt;
  const std::string target = cleanPath(dir + "/" + name);
  if (dir == ".") {
    if (climbsOut(target)) return std::nullopt;
  } else if (target != dir && !target.starts_with(dir + "/")) {
    return std::nullopt;
  }
  return target;
}

Result<void> mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Err(osError("mkdir", dir, ENOTDIR));
  }
  const std::string parent = parentDir(dir);
  if (parent != dir) {
    if (auto r = mkdirAll(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0777) != 0) {
    const int err = errno;
    // Another extraction may have created it meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Err(osError("mkdir", dir, err));
  }
  return {};
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

struct EntryInfo {
  std::string name;
  bool isDir = false;
  mode_t perm = 0666;
};

EntryInfo describe(zip_t* za, zip_uint64_t index, const char* rawName) {
  EntryInfo info;
  info.name = rawName;
  info.isDir = !info.name.empty() && info.name.back() == '/';
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) != 0) return info;
  if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_MACINTOSH) {
    const mode_t mode = static_cast<mode_t>(attr >> 16);
    if (S_ISDIR(mode)) info.isDir = true;
    // Special bits are not taken from downloaded archives; no bits at all means "unset".
    if ((mode & 0777) != 0) info.perm = mode & 0777;
  } else if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) {
    if ((attr & 0x10) != 0) info.isDir = true;
    if ((attr & 0x01) != 0) info.perm = 0444;
  }
  return info;
}

std::string zipError(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

libdeflate_decompressor* threadDecompressor() {
  struct Holder {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Holder() {
      if (d != nullptr) libdeflate_free_decompressor(d);
    }
  };
  thread_local Holder holder;
  return holder.d;
}

// Deflated entries of moderate size are inflated in one call by libdeflate, about twice as fast
// as zlib's streaming inflate inside libzip; nullopt leaves other entries to libzip.
std::optional<Result<std::string>> inflateWhole(zip_t* za, zip_uint64_t index,
                                                const std::string& name) {
  zip_stat_t st;
  constexpr auto kNeed = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                         ZIP_STAT_ENCRYPTION_METHOD;
  libdeflate_decompressor* d = threadDecompressor();
  if (d == nullptr || zip_stat_index(za, index, 0, &st) != 0 || (st.valid & kNeed) != kNeed ||
      st.comp_method != ZIP_CM_DEFLATE || st.encryption_method != ZIP_EM_NONE ||
      st.size > kWholeEntryLimit || st.comp_size > kWholeEntryLimit) {
    return std::nullopt;
  }
  ZipFilePtr f(zip_fopen_index(za, index, ZIP_FL_COMPRESSED));
  if (!f) return Result<std::string>(Errf("open {}: {}", name, zipError(za)));
  std::string raw(st.comp_size, '\0');
  for (size_t got = 0; got < raw.size();) {
    const zip_int64_t n = zip_fread(f.get(), raw.data() + got, raw.size() - got);
    if (n < 0) {
      return Result<std::string>(
          Errf("read {}: {}", name, zip_error_strerror(zip_file_get_error(f.get()))));
    }
    if (n == 0) return Result<std::string>(Errf("read {}: unexpected end of data", name));
    got += static_cast<size_t>(n);
  }
  std::string out(st.size, '\0');
  size_t produced = 0;
  if (libdeflate_deflate_decompress(d, raw.data(), raw.size(), out.data(), out.size(), &produced) !=
          LIBDEFLATE_SUCCESS ||
      produced != out.size()) {
    return Result<std::string>(Errf("read {}: invalid compressed data", name));
  }
  if (libdeflate_crc32(0, out.data(), out.size()) != st.crc) {
    return Result<std::string>(Errf("read {}: zip: checksum error", name));
  }
  return Result<std::string>(std::move(out));
}

Result<std::string> readEntry(zip_t* za, zip_uint64_t index, const std::string& name) {
  if (auto whole = inflateWhole(za, index, name)) return std::move(*whole);
  ZipFilePtr f(zip_fopen_index(za, index, 0));
  if (!f) return Errf("open {}: {}", name, zipError(za));
  std::string data;
  zip_stat_t st;
  if (zip_stat_index(za, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0 &&
      st.size < (uint64_t{1} << 32)) {
    data.reserve(st.size);
  }
  char buf[64 * 1024];
  while (true) {
    const zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
    if (n < 0) return Errf("read {}: {}", name, zip_error_strerror(zip_file_get_error(f.get())));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// A name in target's directory that no other extraction (thread or process) will pick.
std::string tempNameFor(const std::string& target) {
  static std::atomic<uint64_t> counter{0};
  const auto tick =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string dir = parentDir(target);
  const std::string base =
      target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
  return fmt::format("{}/.{}.{}-{:x}-{:x}.tmp", dir, base, ::getpid(), counter.fetch_add(1),
                     tick & 0xFFFFFF);
}

// A read-only target must make the extraction fail, as opening it for writing would; checked
// before the new content is renamed over it. The mode bits are consulted too because the
// superuser passes access() regardless of them.
Result<void> checkReplaceable(const std::string& target) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Err(osError("open", target, errno));
  }
  if (S_ISDIR(st.st_mode)) return Err(osError("open", target, EISDIR));
  if (::access(target.c_str(), W_OK) != 0) return Err(osError("open", target, errno));
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    return Err(osError("open", target, EACCES));
  return {};
}

Result<void> extractFile(zip_t* za, zip_uint64_t index, const EntryInfo& info,
                         const std::string& target) {
  if (auto r = checkReplaceable(target); !r) return r;
  std::optional<Result<std::string>> whole = inflateWhole(za, index, info.name);
  if (whole && !*whole) return Err(whole->error());
  ZipFilePtr f;
  if (!whole) {
    f.reset(zip_fopen_index(za, index, 0));
    if (!f) return Errf("open {}: {}", info.name, zipError(za));
  }

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = tempNameFor(target);
    // Registered first, so a signal or a fatal exit during extraction leaves no partial file.
    platform::TrackTempFile(tmp);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.perm);
    if (fd < 0) {
      const int err = errno;
      platform::ForgetTempFile(tmp);
      if (err != EEXIST || attempt > 8) return Err(osError("open", target, err));
    }
  }
  auto fail = [&](Error e) -> Result<void> {
    if (fd >= 0) ::close(fd);
    platform::RemoveTempFile(tmp);
    return Err(std::move(e));
  };

  auto writeOut = [&](const char* p, size_t left) -> bool {
    while (left > 0) {
      const ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      p += w;
      left -= static_cast<size_t>(w);
    }
    return true;
  };
  if (whole) {
    if (!writeOut((*whole)->data(), (*whole)->size())) return fail(osError("write", target, errno));
  } else {
    std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
    while (true) {
      const zip_int64_t n = zip_fread(f.get(), buf.get(), kCopyBuffer);
      if (n < 0) {
        return fail(Error(fmt::format("read {}: {}", info.name,
                                      zip_error_strerror(zip_file_get_error(f.get())))));
      }
      if (n == 0) break;
      if (!writeOut(buf.get(), static_cast<size_t>(n)))
        return fail(osError("write", target, errno));
    }
  }
  const int closeRc = ::close(fd);
  fd = -1;
  if (closeRc != 0) return fail(osError("close", target, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(osError("rename", target, errno));
  platform::ForgetTempFile(tmp);
  return {};
}

}  // namespace

Result<void> writeZippedArtifact(const std::string& artifactName, std::string_view bytes,
                                 const std::string& invocationId) {
  const std::string name = slashed(artifactName);
  if (name.empty() || name.front() == '/' || hasVolume(name) || climbsOut(cleanPath(name))) {
    return Errf("artifact name {} is outside the working directory", artifactName);
  }
  const std::string dir = parentDir(cleanPath(name));

  // libzip opens zero bytes as an empty archive; a download of nothing is not one.
  if (bytes.empty()) return Errf("open artifact {}: zip: not a valid zip file", artifactName);
  // libzip converts entry dates with mktime; glibc sets up its time-zone state on the first call
  // under a lock that ThreadSanitizer cannot see, so do that once before extractions run in
  // parallel.
  static std::once_flag tzOnce;
  std::call_once(tzOnce, [] { tzset(); });
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
  if (src == nullptr) {
    std::string msg = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return Errf("open artifact {}: {}", artifactName, msg);
  }
  ZipPtr za;
  {
    // Opening converts every entry's date with mktime, which rewrites glibc's time-zone state
    // under a lock inside libc that ThreadSanitizer cannot see; one open at a time keeps parallel
    // extractions provably race-free at the cost of a short central-directory read.
    static std::mutex openMu;
    std::lock_guard lock(openMu);
    za.reset(zip_open_from_source(src, ZIP_RDONLY, &zerr));
  }
  if (!za) {
    zip_source_free(src);
    std::string msg = zip_error_code_zip(&zerr) == ZIP_ER_NOZIP ? "zip: not a valid zip file"
                                                                : zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return Errf("open artifact {}: {}", artifactName, msg);
  }
  zip_error_fini(&zerr);

  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return Errf("artifact {}: {}", artifactName, zipError(za.get()));
    const EntryInfo info = describe(za.get(), index, raw);
    const auto target = targetInside(dir, info.name);
    if (!target) {
      return Errf("artifact {}: entry {} would be written outside {}", artifactName, info.name,
                  dir);
    }
    if (info.isDir) {
      if (auto r = mkdirAll(*target); !r) return r;
      continue;
    }
    if (auto r = mkdirAll(parentDir(*target)); !r) return r;
    if (dir == kLogsDir) {
      auto data = readEntry(za.get(), index, info.name);
      if (!data) return Err(data.error());
      return writeLogsArtifact(*target, *data, invocationId);
    }
    if (auto r = extractFile(za.get(), index, info, *target); !r) return r;
  }
  return {};
}

Result<void> writeLogsArtifact(const std::string& targetPath, std::string_view bytes,
                               const std::string& invocationId) {
  const std::string rule(30, '=');
  std::string block = fmt::format("{} {} {}\n", rule, invocationId, rule);
  block.reserve(block.size() + bytes.size() + 1);
  block.append(bytes);
  block += '\n';

  const int fd = ::open(targetPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Err(osError("open", targetPath, errno));
  std::string_view rest = block;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Err(osError("write", targetPath, err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Err(osError("close", targetPath, errno));
  return {};
}

}  // namespace vyn::cli
