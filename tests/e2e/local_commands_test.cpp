// The commands that act on local files, where the whole process matters: `clean` removing files
// below a real project root before the remote clean, and `docs serve` answering HTTP, opening a
// browser and stopping on Ctrl-C. Their option tables run in-process (tests/unit).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "emulator/emulator.h"
#include "emulator_suite.h"
#include "process.h"

// Runs the built binary as a child process against real files and sockets. The Clean fixture
// builds a project tree under the emulator suite's root, runs `clean` in it, and reads back which
// invocation args reached the emulator's create endpoint. The Server class forks `docs serve` with
// stdout and stderr sent to a log file, and the DocsServe tests probe it over HTTP, through a fake
// opener script and through a headless browser. A Server owns its child: WaitForPort polls the
// log, Interrupt sends SIGINT, Wait reaps the child, and the destructor kills any child not yet
// reaped. `environ` is read so each child starts from the test's own environment.
extern char** environ;

namespace vyn::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Each POST to this path is one remote invocation, so the request log for it shows whether `clean`
// got as far as its remote step.
const std::string kCreate = "/api/private/cli/v1/invocations";

// Creates any missing parent directories so fixtures can name deep paths. The stream truncates an
// existing file, so calling this again replaces the content; projectFile relies on that.
void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Returns the file's bytes unchanged. If the file is missing, the stream fails to open, the
// iterator range is empty and the result is an empty string; the polling loops and the screenshot
// check depend on this.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// mkdtemp replaces the trailing six X's in place, which is why the template is a mutable string.
// Failure gives an empty path. canonical resolves any symlinks in the temp directory, so paths
// built from the result have no symlinked components.
fs::path makeTempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  return fs::canonical(tmpl);
}

// --- clean ----------------------------------------------------------------------------------

class Clean : public EmulatorSuite {
 protected:
  // Lays out root/project with one model and a populated target directory, plus
  // root/outside/keep.txt. The outside directory is what every escape attempt must leave
  // untouched. The emulator's cloud config goes into home_ for the child to use.
  void SetUp() override {
    MakeRoot("clean");
    project_ = root_ / "project";
    outside_ = root_ / "outside";
    server_->WriteCloudYml(home_);
    writeFile(project_ / "models" / "trips.sql", "select 1\n");
    writeFile(project_ / "target" / "manifest.json", "{}");
    writeFile(outside_ / "keep.txt", "keep");
    projectFile("clean-targets: [\"target\"]\n");
  }
  // Permissions are restored before the suite's teardown runs, because
  // FailedRemovalStopsAndSendsNothing leaves a directory that its owner cannot write.
  void TearDown() override {
    chmodAll(root_);
    EmulatorSuite::TearDown();
  }

  // Adds owner rwx to the root and to every real directory below it. Errors land in ec and are
  // ignored. Symlinked directories are skipped, so the `link` symlink into outside_ is never
  // followed.
  static void chmodAll(const fs::path& dir) {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    // Each directory gets its permissions when the iterator visits it, before increment descends
    // into it, so a locked directory is opened up before its children are reached.
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
  }

  // Rewrites the whole project file as the fixed name and model path followed by `extra`, so each
  // call replaces whatever clean-targets the previous call set.
  void projectFile(const std::string& extra) {
    writeFile(project_ / "vyn_project.yml", "name: bikeshare\nmodel-paths: [\"models\"]\n" + extra);
  }

  // When no cwd is given, the command runs from the project root.
  ProcResult clean(std::vector<std::string> args, const fs::path& cwd = {}) {
    return RunVyn(args, ChildOptions(cwd.empty() ? project_ : cwd));
  }

  // Gives one vector of `args` form values per create request, in the order Requests returns them.
  // An empty result means the command never reached the remote step.
  static std::vector<std::vector<std::string>> sent() {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : server_->Requests("POST", kCreate)) out.push_back(r.FormValues("args"));
    return out;
  }

  fs::path project_, outside_;
};

// The command runs from models/, so it has to find the project root above its working directory.
// With no clean-targets it removes `target`, keeps the model, and sends exactly one remote
// invocation with args [clean].
TEST_F(Clean, RemovesTheDefaultTargetBelowTheRootFromASubdirectory) {
  projectFile("");  // no clean-targets: "target"
  auto r = clean({"clean"}, project_ / "models");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(project_ / "target"));
  EXPECT_TRUE(fs::exists(project_ / "models" / "trips.sql"));
  EXPECT_THAT(sent(), ElementsAreArray({std::vector<std::string>{"clean"}}));

  // Targets that do not exist count as removed.
  server_->ClearRequestLog();
  // `target` is already gone at this point, yet the run still succeeds and still sends the remote
  // clean.
  auto again = clean({"clean"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(sent(), ElementsAreArray({std::vector<std::string>{"clean"}}));
}

// Every bad entry follows a valid "target" entry, so the test passes only if all targets are
// checked before the first one is deleted: target/manifest.json must survive and no request may be
// sent.
TEST_F(Clean, TargetsOutsideTheRootAreRefusedBeforeAnythingIsRemoved) {
  // `link` lies inside the project but resolves to outside_, so a purely textual path check would
  // not catch it.
  fs::create_directory_symlink(outside_, project_ / "link");
  // The list covers a parent escape, a `..` that climbs out after entering target, an absolute
  // path, the symlink and a file reached through it, the root itself, and an empty entry.
  const std::string targets[] = {
      "../outside", "target/../../outside", outside_.string(), "link", "link/keep.txt", ".", "",
  };
  for (const auto& bad : targets) {
    SCOPED_TRACE(bad);
    server_->ClearRequestLog();
    projectFile("clean-targets: [\"target\", \"" + bad + "\"]\n");
    auto r = clean({"clean"});
    EXPECT_EQ(r.status, 1);
    // The error names the entry exactly as it was written in the project file.
    EXPECT_THAT(r.err, HasSubstr("Encountered an error removing " + bad + "\n"));
    EXPECT_TRUE(fs::exists(project_ / "target" / "manifest.json"));
    EXPECT_EQ(readFile(outside_ / "keep.txt"), "keep");
    EXPECT_THAT(sent(), IsEmpty());
  }
}

// The middle target cannot be removed, so removal stops there. The earlier target is already gone,
// the later `models` entry is kept, and the remote clean is never sent.
TEST_F(Clean, FailedRemovalStopsAndSendsNothing) {
  writeFile(project_ / "locked" / "target" / "x.sql", "x");
  projectFile("clean-targets: [\"target\", \"locked/target\", \"models\"]\n");
  // With owner read and exec only, the entries in locked can be listed but not unlinked, so
  // removing locked/target fails.
  fs::permissions(project_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  ProcResult r;
  // Root ignores permission bits, so the test hands the whole tree to uid and gid 65534 and runs
  // the binary as that user through setpriv.
  if (geteuid() == 0) {
    // Permissions do not bind root: run as an unprivileged user who owns the tree.
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv when run as root";
    ASSERT_EQ(std::system(("chown -R 65534:65534 " + root_.string()).c_str()), 0);
    // all permission bits are added on the root directory itself.
    fs::permissions(root_, fs::perms::all, fs::perm_options::add);
    r = RunProgram("/usr/bin/setpriv",
                   {"--reuid=65534", "--regid=65534", "--clear-groups", VYN_BINARY, "clean"},
                   ChildOptions(project_));
  } else {
    r = clean({"clean"});
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Encountered an error removing locked/target\n"));
  EXPECT_FALSE(fs::exists(project_ / "target"));  // earlier targets stay removed
  EXPECT_TRUE(fs::exists(project_ / "locked" / "target"));
  EXPECT_TRUE(fs::exists(project_ / "models" / "trips.sql"));  // later ones are left alone
  // The failure ends the command before any remote request is sent.
  EXPECT_THAT(sent(), IsEmpty());
}

// --- docs serve -----------------------------------------------------------------------------

// `vyn docs serve` running in the background, its output in a file.
class Server {
 public:
  // The child's environment is the parent's environ with `env` laid over it.
  // VYN_TEST_ONLY_RELEASE_API_HOST is set to empty before the overrides are applied, so a caller
  // can still set it.
  Server(const fs::path& cwd, const std::vector<std::string>& args,
         std::map<std::string, std::string> env = {})
      : log_(cwd.parent_path() / ("serve-" + std::to_string(counter_++) + ".log")) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      if (auto eq = kv.find('='); eq != std::string::npos)
        vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    vars["VYN_TEST_ONLY_RELEASE_API_HOST"] = "";
    for (auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> envs;
    for (auto& [k, v] : vars) envs.push_back(k + "=" + v);
    std::vector<std::string> argv = {VYN_BINARY, "docs", "serve"};
    argv.insert(argv.end(), args.begin(), args.end());
    // All strings and pointer arrays are built before fork, so between fork and exec the child
    // calls only async-signal-safe functions.
    std::vector<char*> cargv, cenv;
    for (auto& s : argv) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    for (auto& s : envs) cenv.push_back(s.data());
    cenv.push_back(nullptr);
    const std::string dir = cwd.string(), log = log_.string();
    pid_ = fork();
    if (pid_ == 0) {
      // The child clears the signal mask it inherited, so the SIGINT sent by Interrupt is
      // delivered even if the test thread had it blocked.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Exit codes 126, for a log or cwd failure, and 127, for a failed exec, come back through
      // Wait as the child's status.
      if (fd < 0 || chdir(dir.c_str()) != 0) _exit(126);
      dup2(fd, 1);
      dup2(fd, 2);
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
  }
  // Kills and reaps a child whose status was never collected, so a failed assertion does not leave
  // a server running. A child already reaped is left alone.
  ~Server() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The port it announced, or 0 when it ended first.
  int WaitForPort() {
    // Polls the log every 10 ms for up to 30 s. The port counts only once the closing Ctrl+C line
    // has also appeared. atoi reads the digits after the 16-character prefix, so "Serving docs at
    // 8123\n" gives 8123. A timeout also gives 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string out = Output();
      if (auto at = out.find("Serving docs at "); at != std::string::npos) {
        if (out.find("Press Ctrl+C to exit.") != std::string::npos) {
          return std::atoi(out.c_str() + at + 16);
        }
      }
      // The log is read before checking for exit, so a child that printed its port and then exited
      // still reports the port.
      if (Exited()) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  // Reaps without blocking. status_ keeps the result because a pid can be waited for only once.
  // Death by a signal maps to 128 plus the signal number; SIGKILL (9), for example, gives 137.
  bool Exited() {
    if (status_ >= 0) return true;
    int w = 0;
    if (waitpid(pid_, &w, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
    return true;
  }
  // Sends the same signal as Ctrl-C, then blocks until the child has exited.
  int Interrupt() {
    kill(pid_, SIGINT);
    return Wait();
  }
  // Blocks until the child exits, unless Exited already collected its status, and returns the
  // cached status either way.
  int Wait() {
    if (status_ < 0) {
      int w = 0;
      waitpid(pid_, &w, 0);
      status_ = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
    }
    return status_;
  }
  // Reads the log again on every call, so the result shows whatever the child has written so far.
  std::string Output() const { return readFile(log_); }

 private:
  // Shared by every Server in the process and only ever incremented, which keeps log names unique.
  static inline int counter_ = 0;
  fs::path log_;
  pid_t pid_ = -1;
  // Stays -1 until the child is reaped; after that it holds the exit code, or 128 plus the signal
  // number.
  int status_ = -1;
};

// A plain fixture with its own temp directory and no emulator, since `docs serve` only reads local
// files.
class DocsServe : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = makeTempDir("vyn-docs-");
    site_ = root_ / "site";  // not a project: docs serve needs none
    // The script appends " loaded" to the title. A browser that ran it shows "bikeshare docs
    // loaded", while a plain HTTP fetch returns the original title.
    writeFile(site_ / "target" / "index.html",
              "<!doctype html><html><head><title>bikeshare docs</title></head>"
              "<body><h1>Stations</h1><script>document.title += ' loaded';</script></body></html>");
    writeFile(site_ / "target" / "assets" / "manifest.json", R"({"nodes": {}})");
    writeFile(site_ / "target" / "assets" / "index.html", "assets index");
    // secret.txt sits outside target but can be reached from inside it through leak.txt, a file
    // symlink, and up/, a directory symlink to site_. The server must refuse both.
    writeFile(site_ / "secret.txt", "TOP-SECRET");
    fs::create_symlink(site_ / "secret.txt", site_ / "target" / "leak.txt");
    fs::create_directory_symlink(site_, site_ / "target" / "up");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_, site_;
};

TEST_F(DocsServe, ServesTargetAndNothingOutsideIt) {
  // Port 0 lets the server pick any free port. --vars is passed only to show that it does not stop
  // startup.
  Server serve(site_, {"--port", "0", "--no-browser", "--vars", "x"});
  const int port = serve.WaitForPort();
  ASSERT_GT(port, 0) << serve.Output();
  // The log must hold exactly this banner and nothing else.
  EXPECT_EQ(serve.Output(), "Serving docs at " + std::to_string(port) +
                                "\n\nTo access from your browser, navigate to http://localhost:" +
                                std::to_string(port) + "\n\n\nPress Ctrl+C to exit.\n");

  httplib::Client http("127.0.0.1", port);
  http.set_url_encode(false);  // the paths below are sent exactly as written
  auto get = [&](const std::string& path) {
    auto res = http.Get(path);
    // A failed request becomes status 0 with an empty body, so the checks below fail instead of
    // dereferencing a null result.
    return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
  };
  const auto [rootStatus, rootBody] = get("/");
  EXPECT_EQ(rootStatus, 200);
  EXPECT_THAT(rootBody, HasSubstr("<title>bikeshare docs</title>"));
  EXPECT_EQ(get("/assets/manifest.json"), std::make_pair(200, std::string(R"({"nodes": {}})")));
  EXPECT_EQ(get("/assets/").second, "assets index");
  // The directory without its trailing slash is redirected rather than served.
  EXPECT_EQ(get("/assets").first, 301);
  EXPECT_EQ(get("/missing.html").first, 404);
  // Each path tries to reach secret.txt: a literal `..`, `..` percent-encoded in lower and upper
  // case, an encoded backslash, both symlinks, and the absolute filesystem path with one or two
  // leading slashes. Either 400 or 404 passes, but the secret text must never appear.
  for (const std::string& path : std::vector<std::string>{
           "/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2fsecret.txt",
           "/assets/..%2F..%2Fsecret.txt", "/..%5csecret.txt", "/leak.txt", "/up/secret.txt",
           "/" + site_.string() + "/secret.txt", "//" + (site_ / "secret.txt").string()}) {
    SCOPED_TRACE(path);
    const auto [status, body] = get(path);
    EXPECT_TRUE(status == 400 || status == 404) << status;
    EXPECT_THAT(body, Not(HasSubstr("TOP-SECRET")));
  }
  // Ctrl-C is the normal way to stop the server, so it must exit with 0.
  EXPECT_EQ(serve.Interrupt(), 0) << serve.Output();
}

// Each row must exit with 1 without printing the banner, and its output must name the cause.
TEST_F(DocsServe, FailuresEndWithStatusOne) {
  httplib::Server taken;
  const int busy = taken.bind_to_any_port("127.0.0.1");
  ASSERT_GT(busy, 0);
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
  } table[] = {
      {{"--target", "prod"},
       {},
       "Encountered an error validating flags: unsupported flag: \"target\"\n"},
      {{"--port", std::to_string(busy), "--no-browser"}, {}, std::to_string(busy)},
      {{"--port", "70000", "--no-browser"}, {}, "70000"},
      // No opener to start the browser with: the server does not start.
      {{"--port", "0"}, {{"PATH", (root_ / "empty").string()}}, "xdg-open"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    // Each row's Server is reaped by Wait and destroyed at the end of its iteration.
    Server serve(site_, row.args, row.env);
    EXPECT_EQ(serve.Wait(), 1);
    EXPECT_THAT(serve.Output(), HasSubstr(row.error));
    EXPECT_THAT(serve.Output(), Not(HasSubstr("Serving docs")));
  }
}

TEST_F(DocsServe, OpensTheBrowserOnTheLocalURL) {
  const fs::path bin = root_ / "bin";
  const fs::path opened = root_ / "opened.txt";
  // The fake opener writes to a .tmp file and then renames it, so the polling loop below never
  // reads a half-written file.
  writeFile(bin / "xdg-open", "#!/bin/sh\necho \"$@\" > " + opened.string() + ".tmp && mv " +
                                  opened.string() + ".tmp " + opened.string() + "\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The fake opener comes first in PATH. /usr/bin:/bin stay in it so the script's mv can be found.
  Server serve(site_, {"--port", "0"}, {{"PATH", bin.string() + ":/usr/bin:/bin"}});
  const int port = serve.WaitForPort();
  ASSERT_GT(port, 0) << serve.Output();
  // The opener may run after the banner is printed, so the test waits up to 30 s for its output.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(opened) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The opener receives exactly the local URL with the announced port.
  EXPECT_EQ(readFile(opened), "http://localhost:" + std::to_string(port) + "\n");
  EXPECT_EQ(serve.Interrupt(), 0);
}

// The served page in a real browser: headless Chromium loads it, runs its script and renders it.
TEST_F(DocsServe, LoadsInAHeadlessBrowser) {
  // In CI a missing browser fails the test; anywhere else it only skips it.
  const char* ci = std::getenv("CI");
  const bool inCI = ci != nullptr && std::string(ci) == "true";
  std::string chromium;
  // When both paths exist, the later one in the list wins.
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (fs::exists(p)) chromium = p;
  }
  if (chromium.empty()) {
    if (inCI) FAIL() << "chromium is required in CI";
    GTEST_SKIP() << "chromium is not installed";
  }
  Server serve(site_, {"--port", "0", "--no-browser"});
  const int port = serve.WaitForPort();
  ASSERT_GT(port, 0) << serve.Output();
  const std::string url = "http://localhost:" + std::to_string(port) + "/";
  // VYN_DOCS_SCREENSHOT puts the screenshot somewhere that outlives the test. Without it, the file
  // is written under the temp root, which TearDown removes.
  const fs::path shot = std::getenv("VYN_DOCS_SCREENSHOT") != nullptr
                            ? fs::path(std::getenv("VYN_DOCS_SCREENSHOT"))
                            : root_ / "docs.png";
  // Both runs share a profile directory under the temp root, so no existing browser profile is
  // used.
  const std::vector<std::string> common = {"--headless",
                                           "--no-sandbox",
                                           "--disable-gpu",
                                           "--no-first-run",
                                           "--user-data-dir=" + (root_ / "profile").string(),
                                           "--disable-dev-shm-usage"};
  RunOptions o;
  // HOME points into the temp root.
  o.env = {{"HOME", root_.string()}};
  o.timeoutSeconds = 120;
  auto dom = common;
  // --dump-dom prints the DOM after scripts have run, so the title check below proves the page's
  // script executed.
  dom.insert(dom.end(), {"--dump-dom", url});
  auto dumped = RunProgram(chromium, dom, o);
  EXPECT_EQ(dumped.status, 0) << dumped.err;
  EXPECT_THAT(dumped.out, HasSubstr("<title>bikeshare docs loaded</title>"));
  EXPECT_THAT(dumped.out, HasSubstr("<h1>Stations</h1>"));
  auto png = common;
  png.insert(png.end(), {"--screenshot=" + shot.string(), "--window-size=800,600", url});
  auto shotRun = RunProgram(chromium, png, o);
  EXPECT_EQ(shotRun.status, 0) << shotRun.err;
  // The first eight bytes must be the PNG file signature.
  EXPECT_EQ(readFile(shot).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(serve.Interrupt(), 0);
}

}  // namespace
}  // namespace vyn::testing
