/*
 * Supplies each command's dependencies from one BuildInfo: the build values, the running platform,
 * configuration loading and the service clients. NewBuilder wraps the info in a builder that also
 * keeps a request source, and each client it creates is given that source as it stands at the time
 * of the call, so SetRequestSource must come before CreateVYNClient or CreateSemanticLayerClient
 * to take effect. CheckForNewCLIVersion uses the release feed and a day-long cache file in the
 * user's .vyn folder.
 */
#include "dep/builder.h"

#include <chrono>
#include <cstdlib>

#include "cli/client.h"
#include "config/files.h"
#include "github/client.h"
#include "sl/client.h"
#include "state/manager.h"
#include "terminal/dlog/dlog.h"
#include "util/files.h"

namespace vyn::dep {
namespace {

#if defined(__linux__)
// Chosen at compile time. OSInfo joins it with the architecture name, giving for example "linux
// amd64", and either half is "unknown" on other targets.
constexpr const char* kOSName = "linux";
#elif defined(__APPLE__)
constexpr const char* kOSName = "darwin";
#elif defined(_WIN32)
constexpr const char* kOSName = "windows";
#else
constexpr const char* kOSName = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArchName = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kArchName = "arm64";
#else
constexpr const char* kArchName = "unknown";
#endif

class builder final : public Builder {
 public:
  explicit builder(BuildInfo info) : info_(std::move(info)) {}
  std::string CLICommit() const override { return info_.commit; }
  std::string CLIDate() const override { return info_.date; }
  std::string CLIVersion() const override { return info_.version; }
  void CheckForNewCLIVersion() const override {
    std::string host = VYN_RELEASE_API_HOST;
    // Lets tests point the check at a local stand-in, or switch it off with an empty value.
    if (const char* h = std::getenv("VYN_TEST_ONLY_RELEASE_API_HOST"); h != nullptr) {
      if (*h == '\0') return;
      host = h;
    }
    // Stays empty when the home folder cannot be found, and an empty path makes CheckWithCache ask
    // the feed on every start instead of failing.
    std::string cachePath;
    if (auto folder = config::GetVYNFolderInUserHomeDir()) {
      cachePath = util::JoinPath(*folder, "release-check.json");
    }
    auto client = github::NewClient(github::ReleaseURL(host), std::chrono::seconds(10));
    auto check =
        github::CheckWithCache(client, info_.version, cachePath, std::chrono::system_clock::now());
    // A failed check, or one that finds nothing newer, prints nothing, so the check stays silent.
    if (!check || !check->CanUpgrade) return;
    dlog::Warningf(
        "{} version {} of the vyn Cloud CLI is now available. As of now, old versions are not "
        "actively supported - update now!",
        dlog::YellowString("WARNING:"), dlog::GreenString(check->Latest));
  }
  std::unique_ptr<cli::Client> CreateVYNClient(const config::CLI& config) const override {
    return cli::NewVynClient(config, requestSource_);
  }
  Result<std::unique_ptr<state::Manager>> GetStateManager(
      const config::CLI& config) const override {
    auto folder = config::GetVYNFolderInUserHomeDir();
    if (!folder) return Err(folder.error());
    return state::NewManager(*folder, config);
  }
  Result<std::unique_ptr<sl::Client>> CreateSemanticLayerClient(
      const config::CLI& config) const override {
    // Builds its own state manager first. A failure there is returned with an "error loading
    // state" prefix, and no client is made.
    auto cache = GetStateManager(config);
    if (!cache) return Errf("error loading state: {}", cache.error().message());
    auto client = sl::NewSemanticLayerClient(config, **cache, requestSource_);
    if (!client) return Errf("error initializing configuration: {}", client.error().message());
    return client;
  }
  Result<config::CLI> LoadConfiguration() const override {
    auto folder = config::GetVYNFolderInUserHomeDir();
    if (!folder) return Err(folder.error());
    // Comes after the home folder lookup, so a missing home folder fails before the working
    // directory is changed.
    auto root = config::setWorkingDirectoryToProjectRoot();
    if (!root) return Err(root.error());
    return config::Load(*root, *folder, info_.version, info_.commit, info_.date);
  }
  std::string OSInfo() const override { return std::string(kOSName) + " " + kArchName; }
  void SetRequestSource(std::string source) override { requestSource_ = std::move(source); }
  std::string RequestSource() const override { return requestSource_; }

 private:
  BuildInfo info_;
  std::string requestSource_ = "cloud-cli";
};

}  // namespace

std::unique_ptr<Builder> NewBuilder(BuildInfo info) {
  return std::make_unique<builder>(std::move(info));
}

}  // namespace vyn::dep
