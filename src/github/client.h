// The new-release check: asks the public release feed of the client's own repository for the
// latest release and compares it with the running version. Remembers the answer for a day so
// that interactive commands do not wait for the feed on every start.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "util/result.h"

namespace vyn::github {

// The part of the feed's reply that is read.
struct githubRelease {
  std::string Version;  // "name"
};

struct ReleaseCheck {
  std::string Current;  // normalised
  std::string Latest;   // normalised
  bool CanUpgrade = false;
};

class Client {
 public:
  Client(std::string url, std::chrono::milliseconds timeout);

  // One request to the feed; any reply whose body decodes is used, whatever its status.
  Result<githubRelease> LatestRelease() const;
  Result<ReleaseCheck> CheckForNewReleases(const std::string& current) const;

  const std::string& URL() const { return url_; }

 private:
  std::string url_;
  std::chrono::milliseconds timeout_;
};

Client NewClient(std::string url, std::chrono::milliseconds timeout);

// The release query URL for an API host ("api.example.com" or "127.0.0.1:8443").
std::string ReleaseURL(const std::string& apiHost);

// Compares the running version with a release name.
Result<ReleaseCheck> CompareReleases(const std::string& current, const std::string& latest);

// The latest release found, as remembered in the cache file.
struct CachedRelease {
  std::string Latest;
  std::chrono::system_clock::time_point CheckedAt;
};

inline constexpr std::chrono::hours kReleaseCacheLifetime{24};

// nullopt when the file is missing, unreadable, malformed or oversized.
std::optional<CachedRelease> ReadReleaseCache(const std::string& path);
// Written to a temporary file beside it and renamed into place.
Result<void> WriteReleaseCache(const std::string& path, const CachedRelease& release);

// The check with the day-long memory: a fresh cache answers without a request; otherwise the feed
// is asked and, when it answers with a version, the cache is refreshed. An empty cachePath asks
// the feed every time. Every failure gives an error the caller is expected to ignore.
Result<ReleaseCheck> CheckWithCache(const Client& client, const std::string& current,
                                    const std::string& cachePath,
                                    std::chrono::system_clock::time_point now);

}  // namespace vyn::github
