#include "zip/writer.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "platform/files.h"
#include "util/files.h"

namespace vyn::zip {
namespace {

// Entries are compressed by worker threads in blocks; the writer thread lays them
// out in walk order so the archive is byte-for-byte the same whatever the thread timing.

constexpr uint64_t kBlockSize = uint64_t{256} * 1024;  // input bytes per compression job
constexpr uint32_t kDictSize = 32 * 1024;  // deflate window primed from the previous block
constexpr uint64_t kMax32 = 0xFFFFFFFFu;
// Entries planned at least this large carry zip64 sizes in their local header: the compressed
// size of nearly incompressible data may pass 4 GiB before the uncompressed size does.
constexpr uint64_t kZip64LocalThreshold = 0xFF000000u;
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;
constexpr uint16_t kFlagUtf8 = 0x800;
constexpr uint16_t kMethodDeflate = 8;

void put16(std::string& b, uint16_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>(v >> 8);
}
void put32(std::string& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v & 0xFFFF));
  put16(b, static_cast<uint16_t>(v >> 16));
}
void put64(std::string& b, uint64_t v) {
  put32(b, static_cast<uint32_t>(v & kMax32));
  put32(b, static_cast<uint32_t>(v >> 32));
}
uint32_t clamp32(uint64_t v) {
  return v >= kMax32 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(v);
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      n = 3;
      if (lead == 0xE0) lo = 0xA0;  // overlong
      if (lead == 0xED) hi = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      n = 4;
      if (lead == 0xF0) lo = 0x90;  // overlong
      if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n;
  }
  return true;
}

// The UTF-8 flag promises a UTF-8 name: set for non-ASCII names that are valid UTF-8 only, so
// other bytes stay in the legacy encoding readers expect without the flag.
uint16_t nameFlags(std::string_view name) {
  const bool ascii = std::all_of(name.begin(), name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return !ascii && validUtf8(name) ? kFlagUtf8 : 0;
}

struct Entry {
  std::string name;
  uint64_t offset = 0;  // of the local header
  uint64_t size = 0;
  uint64_t compressedSize = 0;
  uint32_t crc = 0;
  bool zip64Local = false;
};

std::string localHeader(const Entry& e) {
  std::string h;
  put32(h, 0x04034b50);
  put16(h, e.zip64Local ? kVersion45 : kVersion20);
  put16(h, nameFlags(e.name));
  put16(h, kMethodDeflate);
  put16(h, 0);  // time
  put16(h, 0);  // date
  put32(h, e.crc);
  put32(h, e.zip64Local ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(e.compressedSize));
  put32(h, e.zip64Local ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(e.size));
  put16(h, static_cast<uint16_t>(e.name.size()));
  put16(h, e.zip64Local ? 20 : 0);
  h += e.name;
  if (e.zip64Local) {
    put16(h, 0x0001);
    put16(h, 16);
    put64(h, e.size);
    put64(h, e.compressedSize);
  }
  return h;
}

std::string centralHeader(const Entry& e) {
  const bool sizes64 = e.zip64Local || e.size >= kMax32 || e.compressedSize >= kMax32;
  const bool offset64 = e.offset >= kMax32;
  std::string extra;
  if (sizes64 || offset64) {
    std::string fields;
    if (sizes64) {
      put64(fields, e.size);
      put64(fields, e.compressedSize);
    }
    if (offset64) put64(fields, e.offset);
    put16(extra, 0x0001);
    put16(extra, static_cast<uint16_t>(fields.size()));
    extra += fields;
  }
  const uint16_t version = extra.empty() ? kVersion20 : kVersion45;
  std::string h;
  put32(h, 0x02014b50);
  put16(h, version);  // made by: MS-DOS host, no Unix attributes
  put16(h, version);
  put16(h, nameFlags(e.name));
  put16(h, kMethodDeflate);
  put16(h, 0);  // time
  put16(h, 0);  // date
  put32(h, e.crc);
  put32(h, sizes64 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(e.compressedSize));
  put32(h, sizes64 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(e.size));
  put16(h, static_cast<uint16_t>(e.name.size()));
  put16(h, static_cast<uint16_t>(extra.size()));
  put16(h, 0);  // comment
  put16(h, 0);  // disk
  put16(h, 0);  // internal attributes
  put32(h, 0);  // external attributes
  put32(h, clamp32(e.offset));
  h += e.name;
  h += extra;
  return h;
}

std::string endRecords(uint64_t count, uint64_t cdOffset, uint64_t cdSize) {
  std::string b;
  if (count >= 0xFFFF || cdOffset >= kMax32 || cdSize >= kMax32) {
    const uint64_t zip64End = cdOffset + cdSize;
    put32(b, 0x06064b50);
    put64(b, 44);
    put16(b, kVersion45);
    put16(b, kVersion45);
    put32(b, 0);
    put32(b, 0);
    put64(b, count);
    put64(b, count);
    put64(b, cdSize);
    put64(b, cdOffset);
    put32(b, 0x07064b50);
    put32(b, 0);
    put64(b, zip64End);
    put32(b, 1);
  }
  put32(b, 0x06054b50);
  put16(b, 0);
  put16(b, 0);
  put16(b, count >= 0xFFFF ? 0xFFFF : static_cast<uint16_t>(count));
  put16(b, count >= 0xFFFF ? 0xFFFF : static_cast<uint16_t>(count));
  put32(b, clamp32(cdSize));
  put32(b, clamp32(cdOffset));
  put16(b, 0);
  return b;
}

class FileWriter {
 public:
  explicit FileWriter(std::string path) : path_(std::move(path)) { buf_.reserve(kBufSize); }

  Result<void> open() {
    auto file = platform::File::Open(path_, platform::File::Mode::Write);
    if (!file) return Err(util::SysError("open", path_, file.error()));
    file_ = std::move(*file);
    return {};
  }

  uint64_t position() const { return pos_; }

  Result<void> write(std::string_view data) {
    pos_ += data.size();
    if (buf_.size() + data.size() > kBufSize) {
      if (auto r = flush(); !r) return r;
      if (data.size() >= kBufSize) return writeAll(data);
    }
    buf_.append(data);
    return {};
  }

  Result<void> flush() {
    if (buf_.empty()) return {};
    auto r = writeAll(buf_);
    buf_.clear();
    return r;
  }

  // Rewrites bytes already passed to write(); the caller flushes first.
  Result<void> patch(uint64_t offset, std::string_view data) {
    if (auto r = file_.WriteAllAt(data, offset); !r) {
      return Err(util::SysError("write", path_, r.error()));
    }
    return {};
  }

  Result<void> close() {
    if (auto r = flush(); !r) return r;
    if (auto r = file_.Close(); !r) return Err(util::SysError("close", path_, r.error()));
    return {};
  }

 private:
  static constexpr size_t kBufSize = size_t{256} * 1024;

  Result<void> writeAll(std::string_view data) {
    if (auto r = file_.WriteAll(data); !r) return Err(util::SysError("write", path_, r.error()));
    return {};
  }

  std::string path_;
  platform::File file_;
  uint64_t pos_ = 0;
  std::string buf_;
};

// One block of one file; filled in by a worker.
struct Block {
  std::string name;                                   // entry name, set on the first block
  std::shared_ptr<std::string> path;                  // shared by the blocks of one file
  std::shared_ptr<const platform::FileStatus> stamp;  // what the walk saw of the file
  uint64_t offset = 0;
  uint64_t length = 0;  // planned input bytes
  bool first = false;
  bool last = false;
  bool zip64Local = false;
  uint64_t read = 0;  // input bytes actually read (less when the file shrank meanwhile)
  uint32_t crc = 0;
  std::string out;
  std::optional<Error> error;
};

// The unit handed to workers: blocks of several small files together, so that a project of many
// small files does not pay a thread hand-off per file; or an error met while walking, which ends
// the archive at its place.
struct Job {
  std::vector<Block> blocks;
  std::optional<Error> walkError;
  bool done = false;
};

constexpr size_t kMaxBlocksPerJob = 64;

// A file that fits one block is compressed whole by libdeflate (about twice zlib's speed at a
// slightly better ratio); larger files go through zlib, whose sync flushes let their blocks be
// compressed apart and joined into one stream.
class Compressor {
 public:
  Compressor() : whole_(libdeflate_alloc_compressor(6)) {
    if (deflateInit2(&zs_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      zs_.msg = nullptr;
      ok_ = false;
    }
  }
  ~Compressor() {
    if (ok_) deflateEnd(&zs_);
    if (whole_ != nullptr) libdeflate_free_compressor(whole_);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  void run(Block& job) {
    if (!ok_ || whole_ == nullptr) {
      job.error = Error("deflate: cannot initialise the compressor");
      return;
    }
    auto file = platform::File::Open(*job.path, platform::File::Mode::Read);
    if (!file) {
      job.error = util::SysError("open", *job.path, file.error());
      return;
    }
    const uint64_t dict = job.first ? 0 : std::min<uint64_t>(kDictSize, job.offset);
    // The last block asks for one byte more than planned: getting it means the file grew.
    in_.resize(dict + job.length + (job.last ? 1 : 0));
    auto read = file->ReadAt(in_.data(), in_.size(), job.offset - dict);
    if (!read) {
      job.error = util::SysError("read", *job.path, read.error());
      return;
    }
    const uint64_t got = *read;
    // Every block compares the file with what the walk saw, so an entry is never stored from
    // data of two versions of a file (its checksum and content would disagree) or cut short.
    auto now = file->Status();
    if (!now || !now->SameVersion(*job.stamp) || got != dict + job.length) {
      job.error = Error(fmt::format("{} changed while it was being archived", *job.path));
      return;
    }
    const uint64_t dictGot = std::min(got, dict);
    job.read = got - dictGot;
    const auto* data = reinterpret_cast<const Bytef*>(in_.data());
    job.crc = libdeflate_crc32(0, data + dict, job.read);

    if (job.first && job.last) {
      job.out.resize(libdeflate_deflate_compress_bound(whole_, job.read));
      const size_t n =
          libdeflate_deflate_compress(whole_, data, job.read, job.out.data(), job.out.size());
      if (n == 0) {
        job.error = Error(fmt::format("deflate: compression failed for {}", *job.path));
        return;
      }
      job.out.resize(n);
      return;
    }
    deflateReset(&zs_);
    if (dictGot > 0) deflateSetDictionary(&zs_, data, static_cast<uInt>(dictGot));
    // Room for the worst case plus the sync-flush marker of a non-final block.
    job.out.resize(deflateBound(&zs_, static_cast<uLong>(job.read)) + 16);
    zs_.next_in = const_cast<Bytef*>(data + dict);
    zs_.avail_in = static_cast<uInt>(job.read);
    zs_.next_out = reinterpret_cast<Bytef*>(job.out.data());
    zs_.avail_out = static_cast<uInt>(job.out.size());
    const int rc = deflate(&zs_, job.last ? Z_FINISH : Z_SYNC_FLUSH);
    if ((job.last && rc != Z_STREAM_END) || (!job.last && rc != Z_OK) || zs_.avail_in != 0) {
      job.error = Error(fmt::format("zlib: deflate failed for {}", *job.path));
      return;
    }
    job.out.resize(job.out.size() - zs_.avail_out);
  }

 private:
  libdeflate_compressor* whole_;
  z_stream zs_{};
  bool ok_ = true;
  std::string in_;
};

class ArchivePipeline {
 public:
  ArchivePipeline(FileWriter& out, unsigned workers) : out_(out) {
    window_ = std::max<size_t>(8, size_t{8} * workers);
    writer_ = std::thread([this] { writeLoop(); });
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { workLoop(); });
  }

  ~ArchivePipeline() { finish(); }

  // Queues a block; false once the archive has failed, and the producer stops walking then.
  bool add(Block block) {
    pendingBytes_ += block.length;
    pending_.blocks.push_back(std::move(block));
    if (pendingBytes_ < kBlockSize && pending_.blocks.size() < kMaxBlocksPerJob) return true;
    return flushPending();
  }

  // Ends the archive with a walking error at this place.
  void addError(Error e) {
    if (!flushPending()) return;
    Job job;
    job.walkError = std::move(e);
    push(std::move(job));
  }

  // Waits for every job and returns the archive's entries, or the first failure in walk order.
  Result<std::vector<Entry>> finish() {
    flushPending();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    workCv_.notify_all();
    doneCv_.notify_all();
    if (writer_.joinable()) writer_.join();
    for (auto& w : workers_) w.join();
    workers_.clear();
    if (error_) return Err(*error_);
    return std::move(entries_);
  }

 private:
  bool flushPending() {
    if (pending_.blocks.empty()) return true;
    Job job = std::move(pending_);
    pending_ = Job{};
    pendingBytes_ = 0;
    return push(std::move(job));
  }

  bool push(Job job) {
    std::unique_lock lock(mu_);
    spaceCv_.wait(lock, [&] { return failed_ || jobs_.size() < window_; });
    if (failed_) return false;
    jobs_.push_back(std::move(job));
    if (jobs_.back().walkError) {
      jobs_.back().done = true;  // workers claim it without work
      doneCv_.notify_all();
    }
    workCv_.notify_one();
    return true;
  }

  // Jobs are claimed in order; claimed_ counts claims since the front of jobs_.
  void workLoop() {
    Compressor compressor;
    std::unique_lock lock(mu_);
    while (true) {
      workCv_.wait(lock, [&] { return failed_ || claimed_ < jobs_.size() || closed_; });
      if (failed_ || (closed_ && claimed_ >= jobs_.size())) return;
      Job* job = &jobs_[claimed_++];
      if (job->walkError) continue;
      lock.unlock();
      // Deque references stay valid: only the writer pops, and only finished jobs.
      for (auto& block : job->blocks) compressor.run(block);
      lock.lock();
      job->done = true;
      doneCv_.notify_all();
    }
  }

  void writeLoop() {
    std::unique_lock lock(mu_);
    while (true) {
      doneCv_.wait(lock, [&] {
        return (!jobs_.empty() && jobs_.front().done) || (closed_ && jobs_.empty());
      });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      if (claimed_ > 0) claimed_--;  // claims go in order, so the front was claimed if any was
      spaceCv_.notify_one();
      lock.unlock();
      auto r = place(job);
      lock.lock();
      if (!r) {
        error_ = r.error();
        failed_ = true;
        spaceCv_.notify_all();
        workCv_.notify_all();
        return;
      }
    }
  }

  Result<void> place(Job& job) {
    if (job.walkError) return Err(*job.walkError);
    for (auto& block : job.blocks) {
      if (auto r = place(block); !r) return r;
    }
    return {};
  }

  Result<void> place(Block& job) {
    if (job.error) return Err(*job.error);
    if (job.first) {
      // A file of several blocks gets its final sizes and checksum patched in at its last block.
      Entry e;
      e.name = std::move(job.name);
      e.offset = out_.position();
      e.zip64Local = job.zip64Local;
      e.size = job.read;
      e.compressedSize = job.out.size();
      e.crc = job.crc;
      shortBlock_ = job.read < job.length;
      entries_.push_back(std::move(e));
      if (auto r = out_.write(localHeader(entries_.back())); !r) return r;
      return out_.write(job.out);
    }
    Entry& e = entries_.back();
    if (shortBlock_ && job.read > 0)
      return Errf("read {}: file changed while it was archived", *job.path);
    shortBlock_ = shortBlock_ || job.read < job.length;
    e.crc = static_cast<uint32_t>(crc32_combine(e.crc, job.crc, static_cast<z_off_t>(job.read)));
    e.size += job.read;
    e.compressedSize += job.out.size();
    if (auto r = out_.write(job.out); !r) return r;
    if (!job.last) return {};
    if (!e.zip64Local && e.compressedSize >= kMax32) {
      return Errf("read {}: file grew too large while it was archived", *job.path);
    }
    if (auto r = out_.flush(); !r) return r;
    return out_.patch(e.offset, localHeader(e));
  }

  FileWriter& out_;
  size_t window_;
  std::mutex mu_;
  std::condition_variable workCv_, doneCv_, spaceCv_;
  std::deque<Job> jobs_;
  size_t claimed_ = 0;
  bool closed_ = false;
  bool failed_ = false;
  std::optional<Error> error_;
  std::vector<Entry> entries_;
  bool shortBlock_ = false;
  std::thread writer_;
  std::vector<std::thread> workers_;
  Job pending_;  // producer side only
  uint64_t pendingBytes_ = 0;
};

// Walks one listed path depth first, entries of each directory in byte order, and queues a job
// per file block. Symbolic links to directories are neither followed nor stored.
class Walker {
 public:
  Walker(ArchivePipeline& pipeline, const std::string& root, const LinkCheck& checkLink)
      : pipeline_(pipeline), root_(root), checkLink_(checkLink) {}

  // False when the pipeline stopped (an error was queued or the archive failed).
  bool walk(const std::string& path) {
    auto st = platform::LinkStat(path);
    if (!st) return fail(util::SysError("lstat", path, st.error()));
    return visit(path, *st);
  }

 private:
  bool fail(Error e) {
    pipeline_.addError(std::move(e));
    return false;
  }

  bool visit(const std::string& path, const platform::FileStatus& lst) {
    if (lst.type == platform::FileType::Directory) return walkDir(path);
    const bool below = path.size() > root_.size() && path.compare(0, root_.size(), root_) == 0 &&
                       (root_.ends_with('/') || path[root_.size()] == '/');
    if (!below) return fail(Error(fmt::format("{} is not below the archive root {}", path, root_)));
    // Entry names use "/" only, whatever the file names hold.
    std::string name = path.substr(root_.size() + (root_.ends_with('/') ? 0 : 1));
    std::replace(name.begin(), name.end(), '\\', '/');
    if (!names_.insert(name).second) return true;

    platform::FileStatus st = lst;
    if (lst.type == platform::FileType::Symlink) {
      auto target = platform::Stat(path);
      if (!target) return fail(util::SysError("open", path, target.error()));
      st = *target;
    }
    // Otherwise a linked directory, or a device, socket or pipe.
    if (st.type != platform::FileType::Regular) return true;
    if (lst.type == platform::FileType::Symlink && checkLink_) {
      if (auto allowed = checkLink_(path); !allowed) return fail(allowed.error());
    }

    auto shared = std::make_shared<std::string>(path);
    auto stamp = std::make_shared<const platform::FileStatus>(st);
    const uint64_t size = st.size;
    const bool zip64 = size >= kZip64LocalThreshold;
    uint64_t offset = 0;
    do {
      Block job;
      job.path = shared;
      job.stamp = stamp;
      job.offset = offset;
      job.length = std::min(kBlockSize, size - offset);
      job.first = offset == 0;
      job.last = offset + job.length >= size;
      job.zip64Local = zip64;
      if (job.first) job.name = name;
      offset += job.length;
      if (!pipeline_.add(std::move(job))) return false;
    } while (offset < size);
    return true;
  }

  bool walkDir(const std::string& dir) {
    auto names = platform::ListDir(dir);
    if (!names) {
      return fail(util::SysError(names.error().whileReading ? "readdirent" : "open", dir,
                                 names.error().err));
    }
    std::sort(names->begin(), names->end());
    for (const auto& n : *names) {
      std::string child = dir;
      if (dir != "/") child += '/';
      child += n;
      auto st = platform::LinkStat(child);
      if (!st) return fail(util::SysError("lstat", child, st.error()));
      if (!visit(child, *st)) return false;
    }
    return true;
  }

  ArchivePipeline& pipeline_;
  const std::string& root_;
  const LinkCheck& checkLink_;
  std::unordered_set<std::string> names_;
};

}  // namespace

Result<void> WriteArchive(const std::vector<std::string>& paths, const std::string& root,
                          const std::string& outPath, const LinkCheck& checkLink) {
  auto cleanRoot = util::AbsPath(root);
  if (!cleanRoot) return Err(cleanRoot.error());
  FileWriter out(outPath);
  if (auto r = out.open(); !r) return r;

  const unsigned cores = std::thread::hardware_concurrency();
  const unsigned workers = std::clamp(cores == 0 ? 2u : cores, 1u, 8u);
  ArchivePipeline pipeline(out, workers);
  Walker walker(pipeline, *cleanRoot, checkLink);
  for (const auto& p : paths) {
    auto abs = util::AbsPath(p);
    if (!abs) {
      pipeline.addError(abs.error());
      break;
    }
    if (auto st = platform::Stat(*abs); !st) {
      if (st.error() == ENOENT || st.error() == ENOTDIR) continue;
      pipeline.addError(util::SysError("stat", *abs, st.error()));
      break;
    }
    if (!walker.walk(*abs)) break;
  }
  auto entries = pipeline.finish();
  if (!entries) return Err(entries.error());

  const uint64_t cdOffset = out.position();
  for (const auto& e : *entries) {
    if (auto r = out.write(centralHeader(e)); !r) return r;
  }
  const uint64_t cdSize = out.position() - cdOffset;
  if (auto r = out.write(endRecords(entries->size(), cdOffset, cdSize)); !r) return r;
  return out.close();
}

}  // namespace vyn::zip
