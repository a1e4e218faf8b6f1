#include "zip/reader.h"

#include <libdeflate.h>
#include <zip.h>

#include <ctime>
#include <mutex>
#include <optional>

namespace vyn::zip {
namespace {

constexpr size_t kCopyBuffer = size_t{256} * 1024;
// Entries up to this size are inflated in one piece; the buffers of parallel extractions stay
// small whatever the archives hold.
constexpr uint64_t kWholeEntryLimit = 4u << 20;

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

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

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
  std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(za, index, ZIP_FL_COMPRESSED));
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

}  // namespace

void EntryContent::FileCloser::operator()(zip_file_t* f) const { zip_fclose(f); }
EntryContent::EntryContent(EntryContent&&) noexcept = default;
EntryContent& EntryContent::operator=(EntryContent&&) noexcept = default;
EntryContent::~EntryContent() = default;

Result<std::string_view> EntryContent::next() {
  if (!file_) {
    if (wholeDone_) return std::string_view();
    wholeDone_ = true;
    return std::string_view(whole_);
  }
  if (!buf_) buf_.reset(new char[kCopyBuffer]);
  // One byte more than is left shows content that runs past the declared size, without
  // inflating much of it.
  const uint64_t left = declared_ - produced_;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyBuffer, left + 1));
  const zip_int64_t n = zip_fread(file_.get(), buf_.get(), want);
  if (n < 0) return Errf("read {}: {}", name_, zip_error_strerror(zip_file_get_error(file_.get())));
  if (static_cast<uint64_t>(n) > left) {
    return Errf("read {}: zip: entry inflates past its declared size of {} bytes", name_,
                declared_);
  }
  produced_ += static_cast<uint64_t>(n);
  return std::string_view(buf_.get(), static_cast<size_t>(n));
}

void Reader::ArchiveCloser::operator()(zip_t* z) const { zip_discard(z); }
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::open(std::string_view bytes) {
  // libzip opens zero bytes as an empty archive; a download of nothing is not one.
  if (bytes.empty()) return Err("zip: not a valid zip file");
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
  if (src == nullptr) {
    std::string msg = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return Err(Error(msg));
  }
  return openSource(src, zerr);
}

Result<Reader> Reader::openFile(const std::string& path) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_file_create(path.c_str(), 0, -1, &zerr);
  if (src == nullptr) {
    std::string msg = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return Err(Error(msg));
  }
  return openSource(src, zerr);
}

Result<Reader> Reader::openSource(::zip_source* src, zip_error_t& zerr) {
  // libzip converts entry dates with mktime; glibc sets up its time-zone state on the first call
  // under a lock that ThreadSanitizer cannot see, so do that once before readers run in parallel.
  static std::once_flag tzOnce;
  std::call_once(tzOnce, [] { tzset(); });
  // An empty file is not an archive either (libzip would open it as an empty one).
  zip_stat_t whole;
  zip_stat_init(&whole);
  if (zip_source_stat(src, &whole) == 0 && (whole.valid & ZIP_STAT_SIZE) != 0 && whole.size == 0) {
    zip_source_free(src);
    zip_error_fini(&zerr);
    return Err("zip: not a valid zip file");
  }
  zip_t* za = nullptr;
  {
    // Opening converts every entry's date with mktime, which rewrites glibc's time-zone state
    // under a lock inside libc that ThreadSanitizer cannot see; one open at a time keeps parallel
    // readers provably race-free at the cost of a short central-directory read.
    static std::mutex openMu;
    std::lock_guard lock(openMu);
    za = zip_open_from_source(src, ZIP_RDONLY, &zerr);
  }
  if (za == nullptr) {
    zip_source_free(src);
    std::string msg = zip_error_code_zip(&zerr) == ZIP_ER_NOZIP ? "zip: not a valid zip file"
                                                                : zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return Err(Error(msg));
  }
  zip_error_fini(&zerr);
  return Reader(za);
}

uint64_t Reader::size() const {
  const zip_int64_t n = zip_get_num_entries(za_.get(), 0);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

Result<EntryInfo> Reader::entry(uint64_t index) const {
  const char* raw = zip_get_name(za_.get(), index, ZIP_FL_ENC_RAW);
  if (raw == nullptr) return Err(Error(zipError(za_.get())));
  EntryInfo info;
  info.name = raw;
  info.isDir = !info.name.empty() && info.name.back() == '/';
  zip_stat_t st;
  if (zip_stat_index(za_.get(), index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
    return Err(Error(zipError(za_.get())));
  }
  info.size = st.size;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za_.get(), index, 0, &opsys, &attr) != 0) return info;
  // Archives made on Unix and on macOS (whose creator is "OS X", 19) carry Unix modes.
  if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) {
    // Unix mode bits in the upper half.
    const unsigned mode = attr >> 16;
    if ((mode & 0170000) == 0040000) info.isDir = true;
    // Special bits are not taken from archives; no bits at all means "unset".
    if ((mode & 0777) != 0) info.perm = mode & 0777;
  } else if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) {
    if ((attr & 0x10) != 0) info.isDir = true;
    if ((attr & 0x01) != 0) info.perm = 0444;
  }
  return info;
}

Result<EntryContent> Reader::openEntry(uint64_t index, const std::string& name) const {
  EntryContent content;
  content.name_ = name;
  zip_stat_t st;
  if (zip_stat_index(za_.get(), index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
    return Errf("open {}: {}", name, zipError(za_.get()));
  }
  content.declared_ = st.size;
  if (auto whole = inflateWhole(za_.get(), index, name)) {
    if (!*whole) return Err(whole->error());
    content.whole_ = std::move(**whole);
    return content;
  }
  content.file_.reset(zip_fopen_index(za_.get(), index, 0));
  if (!content.file_) return Errf("open {}: {}", name, zipError(za_.get()));
  return content;
}

}  // namespace vyn::zip
