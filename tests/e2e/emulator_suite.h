// A test suite that runs the built vyn against one in-process emulator: the emulator lives for
// the suite, and each test gets a fresh temporary directory (`root_`) with HOME inside it. Every
// child gets the same environment: that HOME, the emulator's certificate, a colour-capable
// terminal type, and nothing from the developer's shell that would change the project, the
// host, the colours or the route to the emulator.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "emulator/emulator.h"
#include "process.h"

namespace vyn::testing {

class EmulatorSuite : public ::testing::Test {
 protected:
  // Options whose runs end at once, which most suites want.
  static emulator::Options InstantRuns() {
    emulator::Options o;
    o.run_duration = std::chrono::milliseconds(0);
    return o;
  }
  // A suite with other options declares its own SetUpTestSuite that calls this.
  static void StartEmulator(emulator::Options options = InstantRuns()) {
    server_ = new emulator::Server(std::move(options));
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }
  static void SetUpTestSuite() { StartEmulator(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // root_ = a new temporary vyn-<name>-XXXXXX, home_ = root_/home; the request log and the
  // faults of earlier tests are cleared.
  void MakeRoot(const std::string& name) {
    ASSERT_NE(server_, nullptr);
    server_->ClearRequestLog();
    server_->ClearFaults();
    std::string tmpl =
        (std::filesystem::temp_directory_path() / ("vyn-" + name + "-XXXXXX")).string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    std::filesystem::create_directories(home_);
  }

  // A copy of the example project at root_/bikeshare.
  std::filesystem::path CopyExample() const {
    std::filesystem::path to = root_ / "bikeshare";
    std::filesystem::copy(std::filesystem::path(VYN_SOURCE_DIR) / "examples" / "bikeshare", to,
                          std::filesystem::copy_options::recursive);
    return to;
  }

  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // A child's environment (see above), run in `cwd`. A suite adds or replaces variables in
  // `env`; they are applied after the removals.
  RunOptions ChildOptions(const std::filesystem::path& cwd) const {
    RunOptions o;
    o.cwd = cwd.string();
    o.env = {{"HOME", home_.string()},
             {"SSL_CERT_FILE", server_->cert_path()},
             {"TERM", "xterm-256color"}};
    o.unsetEnv = {"NO_COLOR",
                  "VYN_NO_COLOR",
                  "VYN_CLOUD_PROJECT_ID",
                  "VYN_CLOUD_ACCOUNT_HOST",
                  "VYN_CLOUD_DEFER_ENV_ID",
                  "HTTPS_PROXY",
                  "https_proxy"};
    return o;
  }

  static inline emulator::Server* server_ = nullptr;
  std::filesystem::path root_, home_;
};

}  // namespace vyn::testing
