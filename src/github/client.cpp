/*
 * Answers whether a release newer than the running version exists, using either the release feed
 * or a small JSON cache file. CheckWithCache reads the cache first. Only when the cache is
 * missing, stale or unusable does it call CheckForNewReleases, which fetches with LatestRelease
 * and compares with CompareReleases. A feed answer is then written back with WriteReleaseCache.
 * The cache holds the normalised latest version and the check time in whole seconds since the
 * epoch.
 */
#include "github/client.h"

#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "github/version.h"
#include "net/http.h"

namespace vyn::github {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReleasePath = "/repos/orvane/vyn-cli/releases/latest";
// A cache file is a few dozen bytes; anything larger was not written by us.
constexpr std::uintmax_t kMaxCacheBytes = 4096;

}  // namespace

Client::Client(std::string url, std::chrono::milliseconds timeout)
    : url_(std::move(url)), timeout_(timeout) {}

Client NewClient(std::string url, std::chrono::milliseconds timeout) {
  return Client(std::move(url), timeout);
}

std::string ReleaseURL(const std::string& apiHost) { return "https://" + apiHost + kReleasePath; }

Result<githubRelease> Client::LatestRelease() const {
  // The feed refuses requests that carry no User-Agent, so one is sent beside the Accept header.
  net::Transport transport(
      {{"Accept", "application/vnd.github+json"}, {"User-Agent", "vyn-cloud-cli"}});
  net::Request request;
  request.url = url_;
  request.timeout = timeout_;
  net::Response response = transport.Do(request);
  if (response.error) return Err(*response.error);
  // Parsed without exceptions, so text that is not JSON becomes a discarded value and an error
  // instead of a throw.
  auto body = nlohmann::json::parse(response.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return Err("malformed release reply");
  githubRelease release;
  // A reply without "name" still succeeds with an empty Version, which CompareReleases then
  // refuses as a malformed version.
  if (auto it = body.find("name"); it != body.end()) {
    if (!it->is_string()) return Err("malformed release reply: name is not a text");
    release.Version = it->get<std::string>();
  }
  return release;
}

Result<ReleaseCheck> CompareReleases(const std::string& current, const std::string& latest) {
  auto cur = ParseVersion(current);
  if (!cur) return Err(cur.error());
  auto lat = ParseVersion(latest);
  if (!lat) return Err(lat.error());
  // CanUpgrade is true only when the current version is strictly lower. For example, current
  // "v1.2" and latest "1.3.0-rc1" give "1.2.0", "1.3.0-rc1" and true.
  return ReleaseCheck{cur->String(), lat->String(), github::Compare(*cur, *lat) < 0};
}

Result<ReleaseCheck> Client::CheckForNewReleases(const std::string& current) const {
  auto release = LatestRelease();
  if (!release) return Err(release.error());
  return CompareReleases(current, release->Version);
}

std::optional<CachedRelease> ReadReleaseCache(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // Asking for the size before opening also turns a missing file into nullopt, through the error
  // code.
  if (ec || size > kMaxCacheBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto latest = doc.find("latest");
  auto checked = doc.find("checked_at");
  if (latest == doc.end() || !latest->is_string() || checked == doc.end() ||
      !checked->is_number_integer()) {
    return std::nullopt;
  }
  CachedRelease out;
  out.Latest = latest->get<std::string>();
  out.CheckedAt =
      std::chrono::system_clock::time_point(std::chrono::seconds(checked->get<std::int64_t>()));
  return out;
}

Result<void> WriteReleaseCache(const std::string& path, const CachedRelease& release) {
  const fs::path target(path);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Errf("create {}: {}", target.parent_path().string(), ec.message());
  nlohmann::ordered_json doc;
  doc["latest"] = release.Latest;
  // Truncated to whole seconds, matching the integer that ReadReleaseCache requires.
  doc["checked_at"] =
      std::chrono::duration_cast<std::chrono::seconds>(release.CheckedAt.time_since_epoch())
          .count();
  // A unique temporary name, so two commands started together never write the same file.
  std::random_device rd;
  const fs::path tmp = target.string() + ".tmp" + std::to_string(rd());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << doc.dump() << '\n';
    // Closing before testing the stream also catches a failure to flush the buffered text, not
    // only a failure to open the file.
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return Errf("write {}", tmp.string());
    }
  }
  // The rename replaces any existing cache file at the target path.
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return Errf("rename {}: {}", tmp.string(), ec.message());
  }
  return {};
}

Result<ReleaseCheck> CheckWithCache(const Client& client, const std::string& current,
                                    const std::string& cachePath,
                                    std::chrono::system_clock::time_point now) {
  if (!cachePath.empty()) {
    // A time stamp in the future (a clock set back) does not count as fresh.
    if (auto cached = ReadReleaseCache(cachePath);
        cached && cached->CheckedAt <= now && now - cached->CheckedAt < kReleaseCacheLifetime) {
      if (auto check = CompareReleases(current, cached->Latest)) return check;
    }
  }
  auto check = client.CheckForNewReleases(current);
  // Feed failures are not cached, so the next start asks the feed again.
  if (!check) return check;
  // Errors writing the cache are dropped. The stored value is the normalised latest version, not
  // the raw release name.
  if (!cachePath.empty()) (void)WriteReleaseCache(cachePath, {check->Latest, now});
  return check;
}

}  // namespace vyn::github
