// Whole-process cost of `vyn run --detach` on examples/bikeshare against the in-process emulator
// (configuration, pack, multipart upload, create, cache the id), next to the curl tool posting the
// same archive with the same form fields. The difference is the client's own overhead.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/emulator.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs a program with stdout and stderr discarded; aborts the benchmark run on failure. Everything
// is prepared before fork: the emulator's threads run in this process.
void run(const std::string& program, const std::vector<std::string>& args,
         const std::vector<std::string>& extraEnv, const fs::path& cwd) {
  // The extra settings replace inherited ones of the same name: with duplicates the first wins,
  // and an inherited HOME would hide the benchmark's own.
  std::vector<std::string> env = extraEnv;
  auto overridden = [&](std::string_view entry) {
    auto name = entry.substr(0, entry.find('=') + 1);
    for (const auto& e : extraEnv) {
      if (e.compare(0, name.size(), name) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) env.emplace_back(*e);
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s failed with status %d\n", program.c_str(), status);
    std::abort();
  }
}

struct Setup {
  Setup() {
    char tmpl[] = "/tmp/vyn-detach-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    emulator::Options options;
    options.run_duration = std::chrono::milliseconds(0);
    server = std::make_unique<emulator::Server>(options);
    if (!server->Start()) std::abort();
    home = dir / "home";
    project = dir / "bikeshare";
    fs::create_directories(home);
    fs::copy(fs::path(VYN_SOURCE_DIR) / "examples" / "bikeshare", project,
             fs::copy_options::recursive);
    server->WriteCloudYml(home, {.include_sl_url = false});
    env = {"HOME=" + home.string(), "SSL_CERT_FILE=" + server->cert_path(), "NO_COLOR=1"};
  }
  ~Setup() {
    server->Stop();
    fs::remove_all(dir);
  }

  fs::path dir, home, project;
  std::unique_ptr<emulator::Server> server;
  std::vector<std::string> env;
};

Setup& setup() {
  static Setup s;
  return s;
}

const std::string kVyn = VYN_BINARY;

void BM_VynRunDetach(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    run(kVyn, {"run", "--detach", "--no-input"}, s.env, s.project);
    s.server->ClearRequestLog();
  }
}
BENCHMARK(BM_VynRunDetach)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void BM_CurlSameUpload(benchmark::State& state) {
  auto& s = setup();
  // The archive vyn itself sent, posted with the same fields.
  run(kVyn, {"run", "--detach", "--no-input"}, s.env, s.project);
  auto sent = s.server->Requests("POST", "/api/private/cli/v1/invocations");
  if (sent.empty()) std::abort();
  const fs::path zip = s.dir / "project.zip";
  std::ofstream(zip, std::ios::binary) << sent.back().archive;
  state.counters["archive_KB"] = static_cast<double>(sent.back().archive.size()) / 1024.0;
  const std::string auth = "authorization: Bearer " + s.server->options().token;
  const std::string url = s.server->url() + "/api/private/cli/v1/invocations";
  const std::vector<std::string> args = {
      "-sS",       "-o",
      "/dev/null", "--fail",
      "--cacert",  s.server->cert_path(),
      "-H",        auth,
      "-F",        "project_id=" + s.server->options().project_id,
      "-F",        "args=run",
      "-F",        "type=cli",
      "-F",        "project_subdir=",
      "-F",        "project_file=@" + zip.string() + ";filename=project.zip",
      url};
  for (auto _ : state) {
    run("/usr/bin/curl", args, s.env, s.project);
    s.server->ClearRequestLog();
  }
}
BENCHMARK(BM_CurlSameUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

}  // namespace
