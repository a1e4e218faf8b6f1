// Packing a project and unpacking artifacts, each beside the Info-ZIP tool doing the same work on
// the same files. bench/archive_bench.sh runs these and prints the ratios of the medians.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "cli/archive.h"
#include "cli/artifact_files.h"
#include "zip/writer.h"

namespace {

namespace fs = std::filesystem;

// Three quarters of these, 3750, become SQL models and the other 1250 CSV seeds.
constexpr int kProjectFiles = 5000;
constexpr size_t kProjectBytes = 60u << 20;
constexpr int kArtifacts = 8;
// The loop compares its own estimate of the compressed size against this, not the real zip.
constexpr size_t kArtifactZipBytes = 10u << 20;

const char* const kWords[] = {"orders",  "customers", "amount", "status", "shipped", "returned",
                              "station", "trip",      "bike",   "member", "casual",  "revenue",
                              "region",  "north",     "south",  "weekly", "daily",   "total"};

// SQL-like or CSV-like text of about n bytes; pseudo-random so it compresses like real data.
std::string text(std::mt19937& rng, size_t n, bool csv) {
  std::string s;
  s.reserve(n + 256);
  std::uniform_int_distribution<int> word(0, std::size(kWords) - 1);
  std::uniform_int_distribution<int> num(0, 999999);
  // Whole lines are appended until the string reaches n bytes, so for n of zero nothing is
  // appended.
  for (int line = 0; s.size() < n; ++line) {
    if (csv) {
      // A CSV row: index, word, number, a 2024 date with month 1 to 12 and day 1 to 28, an amount
      // below 5000 with two decimals, and a word.
      s += fmt::format("{},{},{},2024-{:02}-{:02},{}.{:02},{}\n", line, kWords[word(rng)], num(rng),
                       num(rng) % 12 + 1, num(rng) % 28 + 1, num(rng) % 5000, num(rng) % 100,
                       kWords[word(rng)]);
    } else {
      // Each doubled brace pair becomes a literal brace, so a line reads like select trip_id,
      // sum(amount) as bike_12 from {{ ref('orders') }} where daily > 4711.
      s += fmt::format("select {}_id, sum({}) as {}_{} from {{{{ ref('{}') }}}} where {} > {}\n",
                       kWords[word(rng)], kWords[word(rng)], kWords[word(rng)], num(rng) % 97,
                       kWords[word(rng)], kWords[word(rng)], num(rng));
    }
  }
  // Cuts the last line's overshoot, so the result is exactly n bytes and may end mid-line without
  // a newline.
  s.resize(n);
  return s;
}

void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void run(const std::string& cmd) {
  // The command goes through the shell, which lets callers chain cd and a tool with &&; any
  // non-zero status throws.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

// Shared input, made once per process and removed at exit.
struct Data {
  fs::path dir;
  fs::path project;                    // dir/proj: models/, seeds/, macros/
  std::vector<std::string> paths;      // the listed paths of the project
  std::vector<std::string> artifacts;  // zip bytes
  fs::path extractDir;                 // working directory for extraction

  Data() {
    // mkdtemp rewrites the trailing X characters in place, so the template must be a writable
    // array.
    char tmpl[] = "/tmp/vyn-archive-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    project = dir / "proj";
    // With a fixed seed, every run generates the same project and artifacts.
    std::mt19937 rng(42);
    // Three quarters SQL models of a few KiB, one quarter CSV seeds carrying most of the bytes.
    const int sqlFiles = kProjectFiles * 3 / 4;
    const size_t sqlBytes = kProjectBytes / 6;
    for (int i = 0; i < kProjectFiles; ++i) {
      const bool csv = i >= sqlFiles;
      // Mean sizes: 10 MiB / 3750 gives 2796 bytes per model, and 50 MiB / 1250 gives 41943 bytes
      // per seed.
      const size_t size =
          csv ? (kProjectBytes - sqlBytes) / (kProjectFiles - sqlFiles) : sqlBytes / sqlFiles;
      // Seeds are spread over 10 directories and models over 40, so the tree nests instead of
      // being flat.
      const fs::path p =
          csv ? project / "seeds" / fmt::format("s{:02}", i % 10) / fmt::format("seed_{}.csv", i)
              : project / "models" / fmt::format("m{:02}", i % 40) / fmt::format("model_{}.sql", i);
      // The drawn size lies in [size/2, size*3/2): a model with size 2796 gets 1398 to 4193 bytes,
      // averaging near the target.
      writeFile(p, text(rng, size / 2 + rng() % size, csv));
    }
    writeFile(project / "vyn_project.yml", "name: bench\nversion: '1.0'\n");
    writeFile(project / "macros" / "m.sql", "{% macro m() %}1{% endmacro %}\n");
    for (const char* p : {"vyn_project.yml", "packages.yml", "models", "seeds", "macros"}) {
      paths.push_back((project / p).string());
    }

    // Artifacts like a target directory: a few large JSON-ish files and many compiled models.
    extractDir = dir / "extract";
    fs::create_directories(extractDir);
    for (int a = 0; a < kArtifacts; ++a) {
      const fs::path src = dir / fmt::format("artifact{}", a);
      size_t zipped = 0;
      // Every tenth file is 2 MiB and the rest 200 KiB, each counted at a quarter; 10 MiB is
      // passed at f = 103, giving 104 files and about 40 MiB before compression.
      for (int f = 0; zipped < kArtifactZipBytes; ++f) {
        const size_t size = f % 10 == 0 ? (2u << 20) : (200u << 10);
        writeFile(src / "compiled" / fmt::format("part{}", f % 7) / fmt::format("f{}.sql", f),
                  text(rng, size, f % 2 == 0));
        zipped += size / 4;  // about the compression ratio of this text
      }
      const fs::path zip = dir / fmt::format("artifact{}.zip", a);
      // Zipping from inside the source directory keeps entry names relative; the zip stays on disk
      // for BM_ExtractUnzip.
      run(fmt::format("cd {} && zip -r -q {} .", src.string(), zip.string()));
      artifacts.push_back(readFile(zip));
    }
    // Runs before any benchmark uses the data, so if unpacking our archive does not reproduce the
    // project, the first data() call throws.
    verifyPacking();
  }

  ~Data() { fs::remove_all(dir); }

  // Our archive must unpack to exactly the project files.
  void verifyPacking() const {
    const fs::path zip = dir / "check.zip";
    auto r = vyn::zip::WriteArchive(paths, project.string(), zip.string());
    if (!r) throw std::runtime_error(r.error().message());
    const fs::path out = dir / "check";
    run(fmt::format("unzip -q {} -d {} && diff -r {} {} >/dev/null", zip.string(), out.string(),
                    project.string(), out.string()));
    fs::remove_all(out);
    fs::remove(zip);
  }
};

Data& data() {
  // Built on first use, so the memory child, which never calls data(), generates none of this.
  static Data d;
  return d;
}

void BM_PackVyn(benchmark::State& state) {
  Data& d = data();
  const fs::path out = d.dir / "vyn.zip";
  for (auto _ : state) {
    auto r = vyn::zip::WriteArchive(d.paths, d.project.string(), out.string());
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.counters["zip_MB"] = static_cast<double>(fs::file_size(out)) / (1 << 20);
}
BENCHMARK(BM_PackVyn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PackInfoZip(benchmark::State& state) {
  Data& d = data();
  const fs::path out = d.dir / "infozip.zip";
  for (auto _ : state) {
    // Deleting the previous archive is kept out of the measured time.
    state.PauseTiming();
    fs::remove(out);  // zip would otherwise update the existing archive
    state.ResumeTiming();
    run(fmt::format("cd {} && zip -r -q {} vyn_project.yml models seeds macros", d.project.string(),
                    out.string()));
  }
  state.counters["zip_MB"] = static_cast<double>(fs::file_size(out)) / (1 << 20);
}
BENCHMARK(BM_PackInfoZip)->Unit(benchmark::kMillisecond)->UseRealTime();

// The general-purpose library writer on the same files in the same order: what the hand-written
// writer's parallel compression buys over it.
void BM_PackLibzip(benchmark::State& state) {
  Data& d = data();
  const fs::path out = d.dir / "libzip.zip";
  // The list is built once, outside the timed loop: regular files are taken as listed and
  // directories walked recursively.
  std::vector<std::string> names;
  for (const std::string& listed : d.paths) {
    if (fs::is_regular_file(listed)) {
      names.push_back(fs::relative(listed, d.project).string());
    } else if (fs::is_directory(listed)) {
      for (const auto& e : fs::recursive_directory_iterator(listed)) {
        if (e.is_regular_file()) names.push_back(fs::relative(e.path(), d.project).string());
      }
    }
  }
  // Sorted because recursive directory iteration order is unspecified.
  std::sort(names.begin(), names.end());
  for (auto _ : state) {
    int err = 0;
    // ZIP_TRUNCATE replaces the previous iteration's archive instead of adding to it.
    zip_t* za = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (za == nullptr) {
      state.SkipWithError("zip_open");
      return;
    }
    for (const std::string& name : names) {
      // Start 0 and length -1 take the whole file; libzip reads the sources when the archive is
      // closed, so zip_close carries most of the timed work.
      zip_source_t* src = zip_source_file(za, (d.project / name).c_str(), 0, -1);
      if (src == nullptr || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
        // The source is freed only when adding failed, because a successful add hands it to the
        // archive.
        zip_source_free(src);
        zip_discard(za);
        state.SkipWithError("zip_file_add");
        return;
      }
    }
    if (zip_close(za) != 0) {
      // A failed zip_close leaves the handle open, so it still has to be discarded.
      zip_discard(za);
      state.SkipWithError("zip_close");
      return;
    }
  }
  state.counters["zip_MB"] = static_cast<double>(fs::file_size(out)) / (1 << 20);
}
BENCHMARK(BM_PackLibzip)->Unit(benchmark::kMillisecond)->UseRealTime();

// The caller runs one task per artifact; so does this.
void BM_ExtractVyn(benchmark::State& state) {
  Data& d = data();
  // The extractor gets a relative target path, so every artifact lands under extractDir/target.
  fs::current_path(d.extractDir);
  for (auto _ : state) {
    std::vector<std::thread> tasks;
    // Sized up front so each thread writes only its own slot and the vector never reallocates
    // while threads run.
    std::vector<vyn::Result<void>> results(d.artifacts.size());
    for (size_t i = 0; i < d.artifacts.size(); ++i) {
      // i is copied into each lambda because the loop variable moves on; everything else is shared
      // by reference.
      tasks.emplace_back([&, i] {
        results[i] = vyn::cli::writeZippedArtifact("target/a.zip", d.artifacts[i], "x");
      });
    }
    for (auto& t : tasks) t.join();
    for (const auto& r : results) {
      if (!r) state.SkipWithError(r.error().message().c_str());
    }
  }
}
BENCHMARK(BM_ExtractVyn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExtractVynSequential(benchmark::State& state) {
  Data& d = data();
  fs::current_path(d.extractDir);
  for (auto _ : state) {
    for (const auto& bytes : d.artifacts) {
      auto r = vyn::cli::writeZippedArtifact("target/a.zip", bytes, "x");
      if (!r) state.SkipWithError(r.error().message().c_str());
    }
  }
}
BENCHMARK(BM_ExtractVynSequential)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExtractUnzip(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) {
    for (int a = 0; a < kArtifacts; ++a) {
      // One unzip process per artifact; -o overwrites files left by earlier iterations without
      // prompting.
      run(fmt::format("unzip -o -q {}/artifact{}.zip -d {}/target", d.dir.string(), a,
                      d.extractDir.string()));
    }
  }
}
BENCHMARK(BM_ExtractUnzip)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peak resident memory of packing a 500 MB project, measured in a fresh process (this program
// started again with VYN_BENCH_PACK set) so that the benchmark's own data does not count.
const bool kPackChild = [] {
  // Evaluated during static initialization, before main; without the variable it is false and the
  // benchmarks run as usual.
  const char* spec = std::getenv("VYN_BENCH_PACK");  // "<root>|<out>"
  if (spec == nullptr) return false;
  const std::string s = spec;
  // The root is everything before the first '|' and the output path everything after it; only
  // seeds and models are packed.
  const std::string root = s.substr(0, s.find('|'));
  auto r =
      vyn::zip::WriteArchive({root + "/seeds", root + "/models"}, root, s.substr(s.find('|') + 1));
  // VmHWM belongs to this image alone; ru_maxrss would carry the forked parent's pages over exec.
  std::ifstream status("/proc/self/status");
  // Stdout is the parent's report file here, so this line becomes the whole report.
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) std::printf("%s\n", line.c_str());
  }
  // _Exit skips stdio flushing, so without this the report would stay empty.
  std::fflush(stdout);
  // Ending here keeps the child from reaching the benchmark main, and status 1 tells the parent
  // that packing failed.
  std::_Exit(r ? 0 : 1);
}();

void BM_PackMemory500MB(benchmark::State& state) {
  Data& d = data();
  const fs::path big = d.dir / "big";
  if (!fs::exists(big)) {
    std::mt19937 rng(7);
    const std::string chunk = text(rng, 8u << 20, true);
    // 40 copies of one 8 MiB chunk give 320 MiB of seeds.
    for (int i = 0; i < 40; ++i) writeFile(big / "seeds" / fmt::format("big{}.csv", i), chunk);
    for (int i = 0; i < 1000; ++i) {
      // The offsets go up to 999000, so every slice ends by 1179000 inside the chunk and is full
      // length.
      writeFile(big / "models" / fmt::format("m{}.sql", i), chunk.substr(i * 1000, 180000));
    }
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string env = "VYN_BENCH_PACK=" + big.string() + "|" + (d.dir / "big.zip").string();
  double peakMB = 0;
  const fs::path report = d.dir / "hwm.txt";
  for (auto _ : state) {
    // fork then execve gives a fresh image, so the benchmark's own data in this process does not
    // count towards the child's peak.
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      char* argv[] = {const_cast<char*>(self.c_str()), nullptr};
      // The child's environment holds only VYN_BENCH_PACK.
      char* envp[] = {const_cast<char*>(env.c_str()), nullptr};
      ::execve(self.c_str(), argv, envp);
      std::_Exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A crash or a non-zero exit, including 127 from a failed execve, marks the run as failed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("packing failed");
    const std::string line = readFile(report);  // "VmHWM:    8192 kB"
    // Parsing starts at the first digit; the value is in kB, so 8192 kB gives 8 MB.
    peakMB = std::strtod(line.c_str() + line.find_first_of("0123456789"), nullptr) / 1024;
  }
  state.counters["peak_RSS_MB"] = peakMB;
  // 320 MiB of seeds plus 1000 × 180000 bytes (about 171.7 MiB) of models, about 491.7 MiB in all.
  state.counters["project_MB"] = 40 * 8 + 1000 * 180000.0 / (1 << 20);
}
// Runs exactly once: one fork, one pack, one reading of the peak.
BENCHMARK(BM_PackMemory500MB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(1);

}  // namespace
