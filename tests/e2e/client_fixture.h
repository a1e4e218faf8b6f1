// A client talking to the in-process emulator, inside a temporary project directory.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/vyn_client.h"
#include "config/cli.h"
#include "emulator/emulator.h"
#include "net/http.h"
#include "terminal/dlog/dlog.h"

namespace vyn::testing {

namespace fs = std::filesystem;

// mkdtemp rewrites the trailing XXXXXX in place inside tmpl's buffer and creates the directory, so
// afterwards tmpl holds the new directory's real name; if it fails, an empty path comes back.
inline fs::path MakeTempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  return fs::path(tmpl);
}

// Missing parent directories are created first, so one call can write a nested file such as
// models/stations.sql; the temporary stream is flushed and closed at the end of the statement.
inline void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Reads the whole file byte for byte; a file that cannot be opened gives an empty string.
inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class ClientTest : public ::testing::Test {
 protected:
  // One emulator serves every test of the suite through server_. SSL_CERT_FILE points the TLS
  // layer at the emulator's certificate, so HTTPS requests to it verify without a real certificate
  // authority.
  static void SetUpTestSuite() {
    dlog::DisableInteractivity();  // plain lines, no live status line
    emulator::Options options;
    options.run_duration = std::chrono::milliseconds(0);
    server_ = new emulator::Server(options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    setenv("SSL_CERT_FILE", server_->cert_path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The client's connections outlive it on this thread; the emulator would otherwise wait
    // for their idle time-out before it stops.
    net::CloseThreadConnections();
    delete server_;
    server_ = nullptr;
  }

  // Each test starts from a clean request log and no faults, so Requests and RequestLog show only
  // its own traffic. TMPDIR is pointed at tmp_ so temporary files the client makes, such as the
  // project archive, land where tests can check that none remain.
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    server_->ClearRequestLog();
    server_->ClearFaults();
    root_ = MakeTempDir("vyn-client-e2e-");
    project_ = root_ / "project";
    tmp_ = root_ / "tmp";
    fs::create_directories(tmp_);
    setenv("TMPDIR", tmp_.c_str(), 1);
    WriteFile(project_ / "vyn_project.yml", "name: bikeshare\n");
    WriteFile(project_ / "models" / "stations.sql", "select 1 as id\n");
    WriteFile(project_ / "models" / "trips.sql", "select 2 as id\n");
    // The old directory is kept so TearDown can leave root_ before deleting it.
    oldCwd_ = fs::current_path();
    fs::current_path(project_);
    // Config reads project_, so it must run after project_ is set above.
    config_ = Config();
  }

  void TearDown() override {
    // Strict: every override was used and the client made no request the emulator has no
    // route for.
    EXPECT_THAT(server_->FinishTest(), ::testing::IsEmpty());
    // The working directory lies inside root_, so it is restored before root_ is removed.
    fs::current_path(oldCwd_);
    unsetenv("TMPDIR");
    fs::remove_all(root_);
  }

  // Settings that aim the client at the emulator with its project and token. The archive list
  // holds the project file and the models directory, which gives the three zip entries the create
  // tests expect.
  config::CLI Config() const {
    config::CLI c;
    c.Version = "0.40.0";
    c.ProjectID = server_->options().project_id;
    c.CloudHost = server_->host();
    c.CloudCLIURL = server_->url();
    c.TokenValue = server_->options().token;
    c.ProjectArchiveFileList = {(project_ / "vyn_project.yml").string(),
                                (project_ / "models").string()};
    c.InteractivityDisabled = true;
    return c;
  }

  // The sleep hook records each wait instead of waiting, so backoff and paging delays cost no time
  // and tests can assert them. The mutex is needed because the hook may run on the stream's task
  // thread while the test calls Sleeps.
  std::unique_ptr<cli::VynClient> NewClient(const config::CLI& config,
                                            std::string source = "cloud-cli") {
    cli::ClientOptions options;
    options.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(sleepMu_);
      sleeps_.push_back(d);
    };
    return std::make_unique<cli::VynClient>(config, std::move(source), options);
  }
  std::unique_ptr<cli::VynClient> NewClient() { return NewClient(config_); }

  // Returns a copy taken under the lock, so the caller can inspect it while the client keeps
  // appending.
  std::vector<std::chrono::milliseconds> Sleeps() {
    std::lock_guard lock(sleepMu_);
    return sleeps_;
  }

  // Drains an event stream: texts until the first error (the channel is then closed so the task
  // stops) or the end of the stream.
  struct Drained {
    std::vector<std::string> messages;
    std::optional<std::string> error;
  };
  static Drained Drain(const std::shared_ptr<cli::EventChannel>& events) {
    Drained out;
    while (auto event = events->Receive()) {
      // Messages that come after an error are never collected.
      if (event->Error) {
        out.error = event->Error->message();
        events->Close();
        break;
      }
      out.messages.push_back(event->Message);
    }
    return out;
  }

  // Collects every error until the channel reports its end.
  static std::vector<std::string> DrainErrors(const std::shared_ptr<cli::ErrorChannel>& errors) {
    std::vector<std::string> out;
    while (auto e = errors->Receive()) out.push_back(e->message());
    return out;
  }

  static std::string EventsPath(const std::string& id) {
    return "/api/private/cli/v1/invocations/" + id + "/events";
  }

  // Inline static, so this header defines the suite's single server pointer for every test file
  // that includes it.
  static inline emulator::Server* server_ = nullptr;
  fs::path root_, project_, tmp_, oldCwd_;
  config::CLI config_;
  std::mutex sleepMu_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace vyn::testing
