// Peak resident memory of one whole project upload (pack + multipart POST) for a 500 MB project,
// next to the curl command-line tool posting the same archive. Each upload runs in its own child
// process so its peak RSS is measured alone (wait4); the emulator serves in another child.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/archive.h"
#include "cli/vyn_client.h"
#include "emulator/emulator.h"
#include "terminal/dlog/dlog.h"
#include "zip/writer.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 50;
constexpr std::size_t kFileBytes = 10u << 20;  // 50 x 10 MB = 500 MB

// Incompressible content: the worst case, the archive is as large as the project.
void writeNoise(const fs::path& path, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 16);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t written = 0; written < kFileBytes; written += block.size() * 8) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * 8));
  }
}

struct Emulator {
  pid_t pid = -1;
  std::string url, cert, token, projectId;
};

// Runs the emulator in a child process; returns its address once it listens.
Emulator startEmulator(const fs::path& dir) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  Emulator e;
  e.pid = fork();
  if (e.pid == 0) {
    close(fds[0]);
    emulator::Options options;
    options.cert_path = (dir / "cert.pem").string();
    emulator::Server server(options);
    if (!server.Start()) _exit(2);
    const std::string line = server.url() + "\n" + server.cert_path() + "\n" +
                             server.options().token + "\n" + server.options().project_id + "\n";
    if (write(fds[1], line.data(), line.size()) < 0) _exit(3);
    close(fds[1]);
    pause();
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (lines.size() != 4) std::abort();
  e.url = lines[0];
  e.cert = lines[1];
  e.token = lines[2];
  e.projectId = lines[3];
  return e;
}

// Runs fn in a child process; returns the child's peak RSS in MB (negative when it failed).
template <class Fn>
double childPeakRssMB(Fn fn) {
  const pid_t pid = fork();
  if (pid == 0) _exit(fn() ? 0 : 1);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_UploadPeakRss(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("vyn-upload-bench-" + std::to_string(getpid()));
  const fs::path project = dir / "project";
  fs::create_directories(project / "seeds");
  std::ofstream(project / "vyn_project.yml") << "name: bench\n";
  for (int i = 0; i < kFiles; ++i) {
    writeNoise(project / "seeds" / ("data_" + std::to_string(i) + ".csv"), i);
  }
  const Emulator emu = startEmulator(dir);
  setenv("SSL_CERT_FILE", emu.cert.c_str(), 1);
  fs::current_path(project);
  vyn::config::CLI config;
  config.Version = "0.40.0";
  config.ProjectID = emu.projectId;
  config.CloudCLIURL = emu.url;
  config.TokenValue = emu.token;
  config.InteractivityDisabled = true;
  config.ProjectArchiveFileList = {(project / "vyn_project.yml").string(),
                                   (project / "seeds").string()};

  double vynMB = 0, curlMB = 0;
  for (auto _ : state) {
    vynMB = childPeakRssMB([&] {
      vyn::dlog::DisableInteractivity();
      vyn::cli::VynClient client(config, "cloud-cli", {});
      return client.RunVynCoreCommand({"run"}, vyn::cli::RequestType::CLI).has_value();
    });
    // The same archive posted by the curl tool, which streams the file part from disk.
    const std::string archive = (dir / "project.zip").string();
    auto root = vyn::cli::getZipRootAndProjectDir(config.ProjectArchiveFileList);
    if (!root || !vyn::zip::WriteArchive(config.ProjectArchiveFileList, root->root, archive)) {
      state.SkipWithError("packing failed");
      break;
    }
    curlMB = childPeakRssMB([&] {
      const std::string auth = "authorization: Bearer " + emu.token;
      const std::string url = emu.url + "/api/private/cli/v1/invocations";
      const std::string file = "project_file=@" + archive + ";filename=project.zip";
      const std::string id = "project_id=" + emu.projectId;
      execl("/usr/bin/curl", "curl", "-sS", "-o", "/dev/null", "--cacert", emu.cert.c_str(), "-H",
            auth.c_str(), "-F", id.c_str(), "-F", "args=run", "-F", "type=cli", "-F",
            "project_subdir=", "-F", file.c_str(), url.c_str(), nullptr);
      return false;
    });
    state.counters["archive_MB"] = static_cast<double>(fs::file_size(archive)) / (1 << 20);
  }
  state.counters["vyn_peak_rss_MB"] = vynMB;
  state.counters["curl_tool_peak_rss_MB"] = curlMB;
  if (vynMB < 0) state.SkipWithError("upload failed");

  kill(emu.pid, SIGTERM);
  waitpid(emu.pid, nullptr, 0);
  fs::current_path(dir.parent_path());
  fs::remove_all(dir);
}
BENCHMARK(BM_UploadPeakRss)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
