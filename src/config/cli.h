// The resolved configuration of one command: built once by the builder, read-only afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/files.h"
#include "util/result.h"

namespace vyn::config {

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
  // The project root and its local packages' roots: nothing outside them is uploaded.
  std::vector<std::string> ProjectArchiveRoots;
  std::string VynCloudYmlPath;
  std::string VynProjectYmlPath;
  bool InteractivityDisabled = false;
  bool ColorsDisabled = false;

  // Every project of the credentials file, in file order.
  std::vector<CloudProject> CloudProjects() const;
  // True when the project file has a vyn-cloud block.
  bool DoesVynProjectYmlCloudOverrideExist() const;
  // Makes the first credentials entry with this id the active project and rewrites the
  // credentials file. The resolved fields of this record keep the project it was loaded with.
  Result<void> SetActiveProject(const std::string& projectID);

  // Parsed files kept for project listing and switching; shared so copies of the record agree.
  std::shared_ptr<VynCloudYml> vynCloudYml;
  std::shared_ptr<VynProjectYml> vynProjectYml;
};

// Resolves the credentials file of `vynFolder`, the project file and archive list of the
// working directory (already `projectRoot`) and the environment into one record.
Result<CLI> Load(const std::string& projectRoot, const std::string& vynFolder,
                 const std::string& version, const std::string& commit, const std::string& date);

// Walks up from the working directory to the first directory holding vyn_project.yml, makes
// it the working directory and returns it.
Result<std::string> setWorkingDirectoryToProjectRoot();

// The semantic-layer service URL of a credentials entry.
std::string formulateSemanticLayerURL(const CloudProject& project);

}  // namespace vyn::config
