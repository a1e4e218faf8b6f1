// The resolved configuration of one command: built once by the builder, read-only afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace vyn::config {

struct VynCloudYml;
struct VynProjectYml;
struct CloudProject;

struct CLI {
  std::string Version;
  std::string Commit;
  std::string Date;
  std::string ProjectID;
  std::string ProjectName;
  std::optional<std::string> AccountID;
  std::optional<std::string> DeferEnvironmentID;
  std::string CloudHost;
  std::string CloudCLIURL;
  std::string SemanticLayerURL;
  std::string TokenValue;
  std::string TokenName;
  std::vector<std::string> AnalysisPaths;
  std::vector<std::string> CleanTargets;
  std::vector<std::string> DocsPaths;
  std::vector<std::string> MacroPaths;
  std::vector<std::string> ModelPaths;
  std::vector<std::string> SeedPaths;
  std::vector<std::string> SnapshotPaths;
  std::vector<std::string> TestPaths;
  std::vector<std::string> ProjectArchiveFileList;
  std::string VynCloudYmlPath;
  std::string VynProjectYmlPath;
  bool InteractivityDisabled = false;
  bool ColorsDisabled = false;

  // Parsed files kept for project listing and switching; shared so copies of the record agree.
  std::shared_ptr<VynCloudYml> vynCloudYml;
  std::shared_ptr<VynProjectYml> vynProjectYml;
};

}  // namespace vyn::config
