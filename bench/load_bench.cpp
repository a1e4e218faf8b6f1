// Load on the whole client, against the in-process emulator: a million events through `vyn run`
// (peak memory, every event once and in order), 200 artifacts in one invocation, a 50,000-file
// project packed and sent, and event rendering beside `jq -c` on the same events.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "terminal/dlog/dlog.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A child forked from this process starts with this process's pages (the emulator's scripted
// events, the 50,000-file tree) counted in its peak RSS. So every measured program is started
// through a fresh, small image of this program (VYN_BENCH_SPAWN=<report file>) that only forks,
// execs the program, waits, and writes the program's own peak RSS (kB) and CPU seconds.
[[maybe_unused]] const bool kSpawner = [] {
  const char* report = std::getenv("VYN_BENCH_SPAWN");
  if (report == nullptr) return false;
  const std::string reportFile = report;
  unsetenv("VYN_BENCH_SPAWN");
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  for (std::size_t at = 0; at < cmdline.size();) {
    std::size_t end = cmdline.find('\0', at);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  if (args.size() < 2) std::_Exit(126);
  std::vector<char*> argv;
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  struct rusage usage {};
  int status = 0;
  wait4(pid, &status, 0, &usage);
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::ofstream(reportFile) << usage.ru_maxrss << ' ' << cpu << '\n';
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}();

struct ChildResult {
  int status = -1;
  long peakRssKb = 0;
  double cpuSeconds = 0;  // user + system
  std::uint64_t outLines = 0;
  bool inOrder = true;  // when checking "event N" lines
};

// Runs a program with stdout read line by line (checked when `numbered`: the Nth line naming an
// event must name event N) and stderr discarded; returns its status and peak RSS.
ChildResult Run(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& extraEnv, const fs::path& cwd, bool numbered,
                const std::string& stdinFile = "") {
  std::vector<std::string> env = extraEnv;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('=') + 1);
    bool overridden = false;
    for (const auto& x : extraEnv) overridden = overridden || x.compare(0, name.size(), name) == 0;
    if (!overridden) env.emplace_back(entry);
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path report =
      fs::temp_directory_path() / fmt::format("vyn-load-bench-{}.rss", getpid());
  env.push_back("VYN_BENCH_SPAWN=" + report.string());
  std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    int null = open("/dev/null", O_RDWR);
    int in = stdinFile.empty() ? null : open(stdinFile.c_str(), O_RDONLY);
    dup2(in, 0);
    dup2(out[1], 1);
    dup2(null, 2);
    close(out[0]);
    execve(self.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  ChildResult r;
  std::string pending;
  std::uint64_t expect = 1;
  char buf[1 << 16];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) {
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      ++r.outLines;
      if (!numbered) continue;
      std::string_view line(pending.data() + start, nl - start);
      auto at = line.find("event ");
      if (at == std::string_view::npos) continue;
      if (line.substr(at + 6, line.find_first_not_of("0123456789", at + 6) - at - 6) !=
          std::to_string(expect)) {
        r.inOrder = false;
      }
      ++expect;
    }
    pending.erase(0, start);
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  {
    std::ifstream in(report);
    in >> r.peakRssKb >> r.cpuSeconds;
  }
  fs::remove(report);
  if (numbered) r.outLines = expect - 1;  // events seen
  return r;
}

// A temporary HOME and a project beside an emulator that answers at once.
struct Setup {
  explicit Setup(std::size_t pageSize = 1000) {
    char tmpl[] = "/tmp/vyn-load-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    emulator::Options options;
    options.run_duration = std::chrono::milliseconds(0);
    options.events_page_size = pageSize;
    server = std::make_unique<emulator::Server>(options);
    if (!server->Start()) std::abort();
    home = dir / "home";
    project = dir / "project";
    fs::create_directories(home);
    fs::create_directories(project / "models");
    std::ofstream(project / "vyn_project.yml") << "name: load\n";
    std::ofstream(project / "models" / "m.sql") << "select 1\n";
    server->WriteCloudYml(home, {.include_sl_url = false});
    env = {"HOME=" + home.string(), "SSL_CERT_FILE=" + server->cert_path(), "NO_COLOR=1",
           "TERM=dumb"};
  }
  ~Setup() {
    server->Stop();
    fs::remove_all(dir);
  }
  fs::path dir, home, project;
  std::unique_ptr<emulator::Server> server;
  std::vector<std::string> env;
};

std::string Event(std::uint64_t n) {
  return fmt::format(
      R"({{"data":{{"msg":"event {0} OK created sql view model analytics.model_{0}"}},"info":{{"category":"","code":"Q012","extra":{{}},"invocation_id":"load","level":"info","msg":"event {0} OK created sql view model analytics.model_{0}","name":"LogModelResult","pid":4211,"thread":"Thread-1","ts":"2026-01-02T03:04:05.123456Z"}}}})",
      n);
}

// `vyn run` following an invocation of N events; the client pages once a second, so pages are
// large. Peak RSS must not grow with N.
void BM_RunEvents(benchmark::State& state) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  Setup s(100000);
  ChildResult r;
  for (auto _ : state) {
    state.PauseTiming();
    emulator::ScriptedInvocation script;
    script.events.reserve(count);
    for (std::uint64_t i = 1; i <= count; ++i) script.events.push_back(Event(i));
    s.server->ScriptNextInvocation(std::move(script));
    state.ResumeTiming();
    r = Run(VYN_BINARY, {"run", "--no-input"}, s.env, s.project, true);
    if (r.status != 0 || r.outLines != count || !r.inOrder) {
      state.SkipWithError("events lost, repeated or out of order");
      return;
    }
  }
  state.counters["peak_RSS_MB"] = static_cast<double>(r.peakRssKb) / 1024.0;
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RunEvents)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// One invocation offering 200 zipped artifacts, all downloaded and extracted.
void BM_RunTwoHundredArtifacts(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(s.project / "out");
    emulator::ScriptedInvocation script;
    for (int i = 0; i < 200; ++i) {
      std::string name = fmt::format("out/a{}.zip", i);
      script.file_artifacts.push_back(name);
      script.artifacts[name] =
          emulator::MakeZip({{fmt::format("{}/data.json", i), std::string(64 << 10, 'x')}});
    }
    s.server->ScriptNextInvocation(std::move(script));
    state.ResumeTiming();
    auto r = Run(VYN_BINARY, {"run", "--no-input"}, s.env, s.project, false);
    if (r.status != 0 || !fs::exists(s.project / "out" / "199" / "data.json")) {
      state.SkipWithError("artifacts missing");
      return;
    }
    state.counters["peak_RSS_MB"] = static_cast<double>(r.peakRssKb) / 1024.0;
  }
}
BENCHMARK(BM_RunTwoHundredArtifacts)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A project of 50,000 small files packed and sent (`vyn run --detach`), beside `zip -r` on it.
struct BigProject {
  BigProject() : s() {
    for (int i = 0; i < 50000; ++i) {
      fs::path dir = s.project / "models" / fmt::format("d{}", i / 500);
      if (i % 500 == 0) fs::create_directories(dir);
      std::ofstream(dir / fmt::format("m{}.sql", i)) << "select " << i << " as id\n";
    }
  }
  Setup s;
};
BigProject& Big() {
  static BigProject p;
  return p;
}

void BM_Pack50kFilesVyn(benchmark::State& state) {
  auto& p = Big();
  long rss = 0;
  for (auto _ : state) {
    auto r = Run(VYN_BINARY, {"run", "--detach", "--no-input"}, p.s.env, p.s.project, false);
    if (r.status != 0) {
      state.SkipWithError("vyn run --detach failed");
      return;
    }
    rss = r.peakRssKb;
  }
  state.counters["peak_RSS_MB"] = static_cast<double>(rss) / 1024.0;
}
BENCHMARK(BM_Pack50kFilesVyn)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pack50kFilesInfoZip(benchmark::State& state) {
  auto& p = Big();
  fs::path out = p.s.dir / "p.zip";
  for (auto _ : state) {
    fs::remove(out);
    auto r = Run("/usr/bin/zip", {"-r", "-q", out.string(), "."}, p.s.env, p.s.project, false);
    if (r.status != 0) {
      state.SkipWithError("zip failed");
      return;
    }
  }
}
BENCHMARK(BM_Pack50kFilesInfoZip)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Rendering remote events as JSON lines: the logger in-process beside `jq -c` on the same file.
constexpr int kRenderEvents = 200000;
const fs::path& EventsFile() {
  static const fs::path file = [] {
    fs::path f = fs::temp_directory_path() / fmt::format("vyn-events-{}.jsonl", getpid());
    std::ofstream out(f);
    for (int i = 1; i <= kRenderEvents; ++i) {
      // Pretty-printed like the service's own texts, so both sides do the same compaction.
      std::string e = Event(static_cast<std::uint64_t>(i));
      out << e << '\n';
    }
    return f;
  }();
  return file;
}

void BM_RenderEventsVyn(benchmark::State& state) {
  std::vector<std::string> events;
  {
    std::ifstream in(EventsFile());
    for (std::string line; std::getline(in, line);) events.push_back(line);
  }
  std::size_t bytes = 0;
  vyn::dlog::Hooks hooks;
  hooks.writeStdout = [&](std::string_view s) { bytes += s.size(); };
  hooks.writeStderr = [&](std::string_view s) { bytes += s.size(); };
  hooks.stdoutIsTerminal = [] { return false; };
  vyn::dlog::ResetForTesting(hooks);
  vyn::dlog::SetFormat(static_cast<vyn::dlog::LogFormat>(state.range(0)));
  for (auto _ : state) {
    for (const auto& e : events) (void)vyn::dlog::EmitCoreEvent(e);
    vyn::dlog::Flush();
  }
  vyn::dlog::ResetForTesting();
  state.counters["events_per_s"] = benchmark::Counter(
      static_cast<double>(kRenderEvents), benchmark::Counter::kIsIterationInvariantRate);
  benchmark::DoNotOptimize(bytes);
}
// 0: JSON lines, 1: plain lines.
BENCHMARK(BM_RenderEventsVyn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// On a busy machine wall times mostly measure the wait for a core: compare this benchmark's
// jq_cpu_ms (the child's user + system time per run) with the CPU column of BM_RenderEventsVyn.
void BM_RenderEventsJq(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    auto r = Run("/usr/bin/jq", {"-c", "."}, {}, fs::temp_directory_path(), false,
                 EventsFile().string());
    if (r.status != 0 || r.outLines != kRenderEvents) {
      state.SkipWithError("jq failed");
      return;
    }
    cpu += r.cpuSeconds;
  }
  state.counters["jq_cpu_ms"] = cpu * 1000 / static_cast<double>(state.iterations());
  state.counters["events_per_s"] = benchmark::Counter(
      static_cast<double>(kRenderEvents), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RenderEventsJq)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
