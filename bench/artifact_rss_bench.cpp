// Peak resident memory of downloading and unpacking artifacts, next to curl downloading the same
// archives to files and unzip unpacking them. The archives are small on the wire and large on
// disk (zero-filled entries deflate about a thousandfold), the shape that used to cost memory in
// proportion to the inflated size and the number of artifacts:
//   big:  one artifact with one 1 GiB entry
//   many: 50 artifacts with one 60 MiB entry each
//   logs: one log artifact whose entry is 256 MiB
// Each side runs in its own child process so its peak RSS is measured alone (wait4); the
// emulator serves from another child.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/vyn_client.h"
#include "emulator/emulator.h"
#include "terminal/dlog/dlog.h"

namespace {

namespace fs = std::filesystem;

struct Shape {
  const char* name;
  int artifacts;
  std::size_t entryBytes;
  bool logs;
};

struct Emulator {
  pid_t pid = -1;
  std::string url, cert, token, projectId, invocationId;
  std::vector<std::string> names;
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Runs the emulator in a child with one finished invocation that lists the shape's artifacts.
Emulator startEmulator(const fs::path& dir, const Shape& shape) {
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
    // Every artifact has the same bytes; the emulator keeps one copy per artifact.
    const std::string zip = emulator::MakeZip(
        {{shape.logs ? "vyn.log" : "data.bin", std::string(shape.entryBytes, '\0')}});
    emulator::ScriptedInvocation script;
    std::string names;
    for (int i = 0; i < shape.artifacts; ++i) {
      // Each artifact unpacks into its own directory, so every byte lands on disk.
      const std::string name =
          shape.logs ? "logs/logs.zip" : "part" + std::to_string(i) + "/part.zip";
      script.dir_artifacts.push_back(name);
      script.artifacts[name] = zip;
      names += name + "\n";
    }
    const std::string id = server.AddInvocation(script);
    const std::string text = server.url() + "\n" + server.cert_path() + "\n" +
                             server.options().token + "\n" + server.options().project_id + "\n" +
                             id + "\n" + names;
    if (write(fds[1], text.data(), text.size()) < 0) _exit(3);
    close(fds[1]);
    pause();
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  auto lines = splitLines(text);
  if (lines.size() < 6) std::abort();
  e.url = lines[0];
  e.cert = lines[1];
  e.token = lines[2];
  e.projectId = lines[3];
  e.invocationId = lines[4];
  e.names.assign(lines.begin() + 5, lines.end());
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

// Runs a program in a child process and returns its peak RSS in MB.
double programPeakRssMB(const std::vector<std::string>& argv, const fs::path& cwd) {
  return childPeakRssMB([&] {
    if (chdir(cwd.c_str()) != 0) return false;
    if (!freopen("/dev/null", "w", stdout)) return false;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    return false;
  });
}

void BM_ArtifactPeakRss(benchmark::State& state, Shape shape) {
  const fs::path dir =
      fs::temp_directory_path() / ("vyn-artifact-bench-" + std::to_string(getpid()));
  const fs::path project = dir / "project";
  const fs::path reference = dir / "reference";
  fs::create_directories(project);
  fs::create_directories(reference);
  const Emulator emu = startEmulator(dir, shape);
  setenv("SSL_CERT_FILE", emu.cert.c_str(), 1);

  vyn::config::CLI config;
  config.Version = "0.40.0";
  config.ProjectID = emu.projectId;
  config.CloudCLIURL = emu.url;
  config.TokenValue = emu.token;
  config.InteractivityDisabled = true;

  double vynMB = 0, curlMB = 0, unzipMB = 0;
  std::uintmax_t written = 0;
  for (auto _ : state) {
    vynMB = childPeakRssMB([&] {
      fs::current_path(project);
      vyn::dlog::DisableInteractivity();
      vyn::cli::VynClient client(config, "cloud-cli", {});
      auto errors = client.GetCommandArtifacts(emu.invocationId, true);
      bool ok = true;
      while (auto e = errors->Receive()) {
        std::fprintf(stderr, "%s\n", e->message().c_str());
        ok = false;
      }
      return ok;
    });
    written = 0;
    for (const auto& e : fs::recursive_directory_iterator(project)) {
      if (e.is_regular_file()) written += e.file_size();
    }
    // The reference: curl saves each archive to a file, unzip unpacks it; the larger of the two
    // peaks is what the pair needs.
    curlMB = unzipMB = 0;
    for (std::size_t i = 0; i < emu.names.size(); ++i) {
      const std::string file = (reference / ("a" + std::to_string(i) + ".zip")).string();
      const std::string url = emu.url + "/api/private/cli/v1/invocations/" + emu.invocationId +
                              "/artifact?artifact_name=" + emu.names[i];
      curlMB =
          std::max(curlMB, programPeakRssMB({"/usr/bin/curl", "-sS", "--cacert", emu.cert, "-H",
                                             "authorization: Bearer " + emu.token, "-o", file, url},
                                            reference));
      unzipMB = std::max(unzipMB, programPeakRssMB({"/usr/bin/unzip", "-o", "-q", file, "-d",
                                                    (reference / "out").string()},
                                                   reference));
      fs::remove(file);
    }
  }
  state.counters["unpacked_MB"] = static_cast<double>(written) / (1 << 20);
  state.counters["vyn_peak_rss_MB"] = vynMB;
  state.counters["curl_tool_peak_rss_MB"] = curlMB;
  state.counters["unzip_peak_rss_MB"] = unzipMB;
  if (vynMB < 0) state.SkipWithError("download failed");

  kill(emu.pid, SIGTERM);
  waitpid(emu.pid, nullptr, 0);
  fs::current_path(dir.parent_path());
  fs::remove_all(dir);
}
BENCHMARK_CAPTURE(BM_ArtifactPeakRss, big, Shape{"big", 1, std::size_t{1} << 30, false})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ArtifactPeakRss, many, Shape{"many", 50, std::size_t{60} << 20, false})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ArtifactPeakRss, logs, Shape{"logs", 1, std::size_t{256} << 20, true})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
