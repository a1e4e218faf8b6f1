// config::Load runs before every command, so it must stay far below a millisecond.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config/cli.h"

namespace {

namespace fs = std::filesystem;

// A temporary home with credentials and a project with `packages` local packages.
class Fixture {
 public:
  // The files are built in a fresh mkdtemp directory, and the benchmark then runs with the project
  // as its working directory.
  explicit Fixture(int packages) {
    // A std::string template works because data() is writable and mkdtemp rewrites the X
    // characters in place.
    std::string tmpl = (fs::temp_directory_path() / "vyn-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    write("home/.vyn/vyn_cloud.yml",
          "version: \"1\"\ncontext:\n  active-project: \"70\"\n  active-host: ab1.us1.vyn.cloud\n"
          "projects:\n  - project-id: \"70\"\n    account-host: ab1.us1.vyn.cloud\n"
          "    token-value: vynu_token\n    token-name: bench\n");
    write("proj/vyn_project.yml",
          "name: bench\nversion: '1.0'\nprofile: default\nmodel-paths: [models]\n"
          "seed-paths: [seeds]\nclean-targets: [target, vyn_packages]\nvars:\n  a: 1\n");
    // Each local entry points to a directory with its own vyn_project.yml, and one hub package is
    // always appended, so the list is never empty.
    std::string list = "packages:\n";
    for (int i = 0; i < packages; ++i) {
      list += fmt::format("  - local: pkgs/p{}\n", i);
      write(fmt::format("proj/pkgs/p{}/vyn_project.yml", i),
            fmt::format("name: p{}\nmodel-paths: [models, more]\n", i));
    }
    list += "  - package: hub/utils\n    version: 1.0.0\n";
    write("proj/packages.yml", list);
    // The old directory is saved so the destructor can leave the tree before deleting it.
    cwd_ = fs::current_path();
    fs::current_path(root_ / "proj");
  }
  ~Fixture() {
    fs::current_path(cwd_);
    fs::remove_all(root_);
  }
  std::string project() const { return (root_ / "proj").string(); }
  std::string vynFolder() const { return (root_ / "home/.vyn").string(); }

 private:
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  fs::path root_;
  fs::path cwd_;
};

void BM_Load(benchmark::State& state) {
  // The argument is the number of local packages: 0 and 50.
  Fixture f(int(state.range(0)));
  for (auto _ : state) {
    auto cli = vyn::config::Load(f.project(), f.vynFolder(), "0.40.0", "c", "d");
    if (!cli) {
      state.SkipWithError(cli.error().message().c_str());
      // Stops at the first failure instead of reporting the same error on every iteration.
      break;
    }
    // Touching the file list keeps the compiler from discarding the loaded result.
    benchmark::DoNotOptimize(cli->ProjectArchiveFileList.data());
  }
}
BENCHMARK(BM_Load)->Arg(0)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace
