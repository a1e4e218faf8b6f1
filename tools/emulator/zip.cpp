/*
 * Builds and reads zip archives entirely in memory with libzip. MakeZip writes entries into a
 * growable buffer source, closes the archive to flush it into that buffer, then copies the buffer
 * out as a string. IsZip and ReadZipEntries open caller bytes read-only. ReadZipEntries recovers
 * Unix permission bits and loads data only for names the predicate accepts, which ReadZip sets to
 * accept all. Failures give an empty string, false or nullopt.
 */
#include <sys/stat.h>
#include <zip.h>

#include "emulator/internal.h"

namespace emulator {
namespace {

// Deleter for the read-only archive in ReadZipEntries, so each early return discards it without
// writing anything.
struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

}  // namespace

std::string MakeZip(const std::vector<ZipEntry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_error_fini(&err);
  if (buffer == nullptr) return {};
  zip_error_init(&err);
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &err);
  zip_error_fini(&err);
  if (za == nullptr) {
    zip_source_free(buffer);
    return {};
  }
  // The extra reference keeps the buffer alive through zip_close, and the final zip_source_free
  // drops it.
  zip_source_keep(buffer);  // read the result back after zip_close
  for (const auto& e : entries) {
    zip_int64_t index;
    if (e.directory) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      index = src == nullptr ? -1 : zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      // A failed zip_file_add leaves src owned here, so it is freed.
      if (index < 0) zip_source_free(src);
    }
    // Entries that fail to add are skipped, so the archive can hold fewer entries than given.
    if (index < 0) continue;
    // The fastest Deflate level: archives here are made per request, not stored.
    if (!e.directory)
      zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
    // The file type bits join the permissions in the high 16 bits, so a file with mode 0644 is
    // stored as 0100644 << 16.
    zip_uint32_t mode = e.mode | (e.directory ? S_IFDIR : S_IFREG);
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     mode << 16);
  }
  std::string out;
  if (zip_close(za) != 0) {
    zip_discard(za);
    zip_source_free(buffer);
    return {};
  }
  zip_stat_t st;
  if (zip_source_stat(buffer, &st) == 0 && zip_source_open(buffer) == 0) {
    out.resize(st.size);
    zip_int64_t n = zip_source_read(buffer, out.data(), st.size);
    // A failed read leaves the result empty, and a short read trims it to the bytes actually read.
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  return out;
}

namespace detail {
bool IsZip(const std::string& bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  // The bytes count as a zip only if libzip opens them as an archive.
  zip_t* za = src == nullptr ? nullptr : zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (za == nullptr) {
    zip_source_free(src);
    return false;
  }
  zip_discard(za);
  return true;
}
}  // namespace detail

std::optional<std::vector<ZipEntry>> ReadZip(const std::string& bytes) {
  return detail::ReadZipEntries(bytes, [](std::string_view) { return true; });
}

std::optional<std::vector<ZipEntry>> detail::ReadZipEntries(
    const std::string& bytes, const std::function<bool(std::string_view)>& with_data) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) {
    zip_error_fini(&err);
    return std::nullopt;
  }
  zip_t* raw = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (raw == nullptr) {
    zip_source_free(src);
    return std::nullopt;
  }
  std::unique_ptr<zip_t, ArchiveCloser> za(raw);
  std::vector<ZipEntry> out;
  zip_int64_t count = zip_get_num_entries(raw, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(raw, static_cast<zip_uint64_t>(i), 0, &st) != 0) return std::nullopt;
    ZipEntry e;
    e.name = st.name;
    // Directories are known only by a trailing slash in the name.
    e.directory = !e.name.empty() && e.name.back() == '/';
    zip_uint8_t os = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(raw, static_cast<zip_uint64_t>(i), 0, &os, &attr) == 0 &&
        os == ZIP_OPSYS_UNIX) {
      // Only Unix-made entries give a mode, and the mask drops the type bits, so 0100644 << 16
      // yields 0644.
      e.mode = (attr >> 16) & 07777;
    }
    // Directories and empty files never reach with_data and keep empty data.
    if (!e.directory && st.size > 0 && with_data(e.name)) {
      zip_file_t* f = zip_fopen_index(raw, static_cast<zip_uint64_t>(i), 0);
      if (f == nullptr) return std::nullopt;
      e.data.resize(st.size);
      zip_int64_t n = zip_fread(f, e.data.data(), st.size);
      zip_fclose(f);
      // Any short read fails the whole call rather than returning a partial entry.
      if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return std::nullopt;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace emulator
