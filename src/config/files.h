// The credentials file (vyn_cloud.yml) and the project file (vyn_project.yml).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace vyn::config {

struct ActiveContext {
  std::string ActiveProjectID;            // active-project
  std::string ActiveAccountHost;          // active-host
  std::optional<std::string> DeferEnvID;  // defer-env-id
};

struct CloudProject {
  std::string ProjectID;                     // project-id
  std::optional<std::string> AccountID;      // account-id
  std::string AccountHost;                   // account-host
  std::string TokenValue;                    // token-value
  std::string TokenName;                     // token-name
  std::optional<std::string> TestOnlySLURL;  // test-only-sl-url
};

struct VynCloudYml {
  std::string Version;                 // version
  ActiveContext Context;               // context
  std::vector<CloudProject> Projects;  // projects
};

// The project file's override block; a key is present when it has a non-null value.
struct VynCloud {
  std::optional<std::string> ProjectID;    // project-id
  std::optional<std::string> AccountHost;  // account-host
  std::optional<std::string> DeferEnvID;   // defer-env-id
};

struct VynProjectYml {
  std::string Name;                          // name
  std::optional<config::VynCloud> VynCloud;  // vyn-cloud
  std::vector<std::string> AnalysisPaths;    // analysis-paths
  std::vector<std::string> CleanTargets;     // clean-targets
  std::vector<std::string> DocsPaths;        // docs-paths
  std::vector<std::string> MacroPaths;       // macro-paths
  std::vector<std::string> ModelPaths;       // model-paths
  std::vector<std::string> SeedPaths;        // seed-paths
  std::vector<std::string> SnapshotPaths;    // snapshot-paths
  std::vector<std::string> TestPaths;        // test-paths
};

inline constexpr const char* kVynCloudYmlName = "vyn_cloud.yml";
inline constexpr const char* kVynProjectYmlName = "vyn_project.yml";
inline constexpr const char* kProjectFileNotFound =
    "vyn_project.yml file not found in current directory (or any parent directory). This "
    "command must be run from within a vyn project";

// Reads `folder`/vyn_cloud.yml.
// The user's home directory joined with ".vyn".
Result<std::string> GetVYNFolderInUserHomeDir();

Result<VynCloudYml> LoadVynCloudYml(const std::string& folder);

// Reads `folder`/vyn_project.yml ("" is the working directory), applies the path-list
// defaults and validates the paths.
Result<VynProjectYml> LoadVynProjectYml(const std::string& folder);

// The first path-list entry containing "{{", in key order, fails.
Result<void> validateProjectPaths(const VynProjectYml& project);

// The credentials file as written: fixed key order, optional keys only when present,
// four-space indentation.
std::string MarshalVynCloudYml(const VynCloudYml& file);

// Replaces `path` with the serialised record, owner-only, through a temporary file in the
// same directory so the old file survives any failure.
Result<void> WriteVynCloudYml(const std::string& path, const VynCloudYml& file);

}  // namespace vyn::config
