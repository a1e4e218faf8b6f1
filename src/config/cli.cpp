/*
 * Assembles the CLI configuration from the credentials file in the vyn folder, the project file,
 * the archive list and the environment. Load layers the project id, account host and deferral
 * environment from those sources in rising precedence, picks the matching project from the
 * credentials file, rejects a missing token or one with control characters, and copies everything
 * into one CLI record that keeps shared handles to both parsed files. Load reads the project file
 * and the archive from the working directory, which setWorkingDirectoryToProjectRoot can move to
 * the project root. SetActiveProject writes the credentials file before it updates the shared
 * record.
 */
#include "config/cli.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "config/archive.h"
#include "config/environment.h"
#include "platform/files.h"
#include "util/files.h"

#ifndef VYN_SERVICE_DOMAIN
#error "VYN_SERVICE_DOMAIN must be defined by the build"
#endif

namespace vyn::config {
namespace {

bool IsAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Host labels: every leftmost, longest run of 2 to 63 letters, digits or hyphens that begins
// and ends with a letter or digit, scanning left to right. Single characters drop out. A
// linear scan rather than a regex engine, so a hostile host text cannot exhaust the stack.
std::vector<std::string_view> HostLabels(std::string_view host) {
  // Example: for "a.b-c1.x" the "a" stops at the dot and drops, "b-c1" is taken and the scan
  // resumes at the dot after it, and the lone "x" drops.
  std::vector<std::string_view> labels;
  size_t i = 0;
  while (i < host.size()) {
    if (!IsAlnum(host[i])) {
      ++i;
      continue;
    }
    // Zero works as "none found" because k starts at i + 1, so a real end offset is never 0; k - i
    // < 63 caps a label at 63 characters.
    size_t lastAlnum = 0;  // end offset of the longest acceptable label starting at i
    for (size_t k = i + 1; k < host.size() && k - i < 63; ++k) {
      const char c = host[k];
      if (IsAlnum(c)) {
        lastAlnum = k;
      } else if (c != '-') {
        break;
      }
    }
    if (lastAlnum == 0) {
      ++i;
      continue;
    }
    labels.push_back(host.substr(i, lastAlnum + 1 - i));
    i = lastAlnum + 1;
  }
  return labels;
}

// Splits the build-time domain into its two labels at compile time; the static_assert rejects a
// domain with no dot or with more than one.
std::pair<std::string_view, std::string_view> ServiceDomain() {
  constexpr std::string_view domain = VYN_SERVICE_DOMAIN;
  constexpr size_t dot = domain.find('.');
  static_assert(
      dot != std::string_view::npos && domain.find('.', dot + 1) == std::string_view::npos,
      "VYN_SERVICE_DOMAIN must have exactly two labels");
  return {domain.substr(0, dot), domain.substr(dot + 1)};
}

}  // namespace

std::string formulateSemanticLayerURL(const CloudProject& project) {
  // A test-only URL on the project replaces the derivation entirely.
  if (project.TestOnlySLURL) return *project.TestOnlySLURL;
  const auto labels = HostLabels(project.AccountHost);
  const auto [second, top] = ServiceDomain();
  const size_t n = labels.size();
  if (n >= 3 && labels[n - 2] == second && labels[n - 1] == top && labels[n - 3] != "emea" &&
      labels[n - 3] != "au") {
    std::string url = "https://";
    url += labels[0];
    url += ".semantic-layer";
    for (size_t i = 1; i < n; ++i) {
      url += '.';
      url += labels[i];
    }
    return url;
  }
  return "https://semantic-layer." + project.AccountHost;
}

Result<std::string> setWorkingDirectoryToProjectRoot() {
  auto cwd = util::AbsPath("");
  if (!cwd) return Err(cwd.error());
  std::string dir = *cwd;
  // Walks up from the working directory until a directory holding the project file is found;
  // ParentDir returning its own input marks the filesystem root, where the search fails.
  for (;;) {
    if (platform::Stat(util::JoinPath(dir, kVynProjectYmlName))) break;
    std::string parent = util::ParentDir(dir);
    if (parent == dir) return Err(kProjectFileNotFound);
    dir = std::move(parent);
  }
  // Changes the process working directory, so later relative paths, including those Load reads,
  // resolve from the project root.
  if (auto r = platform::ChangeDir(dir); !r) return Err(util::SysError("chdir", dir, r.error()));
  return dir;
}

Result<CLI> Load(const std::string& projectRoot, const std::string& vynFolder,
                 const std::string& version, const std::string& commit, const std::string& date) {
  auto cloud = LoadVynCloudYml(vynFolder);
  if (!cloud) return Err(cloud.error());
  auto project = LoadVynProjectYml("");
  if (!project) return Err(project.error());
  std::vector<std::string> archiveRoots;
  auto archive = GenerateProjectArchiveFileList("", &archiveRoots);
  if (!archive) return Err(archive.error());
  auto env = LoadEnvironment();
  if (!env) return Err(env.error());

  // Credentials file, then the project file's block, then the environment.
  std::string projectID = cloud->Context.ActiveProjectID;
  std::string host = cloud->Context.ActiveAccountHost;
  std::optional<std::string> deferEnvID = cloud->Context.DeferEnvID;
  if (const auto& block = project->VynCloud) {
    if (block->ProjectID) projectID = *block->ProjectID;
    if (block->AccountHost) host = *block->AccountHost;
    if (block->DeferEnvID) deferEnvID = *block->DeferEnvID;
  }
  if (!env->ProjectID.empty()) projectID = env->ProjectID;
  if (!env->AccountHost.empty()) host = env->AccountHost;
  if (!env->DeferEnvID.empty()) deferEnvID = env->DeferEnvID;

  // Both the host and the project id must match, and the first matching entry wins.
  const CloudProject* selected = nullptr;
  for (const auto& p : cloud->Projects) {
    if (p.AccountHost == host && p.ProjectID == projectID) {
      selected = &p;
      break;
    }
  }
  if (selected == nullptr) {
    return Errf(
        "vyn_cloud.yml does not contain a project definition with project-id: `{}` and "
        "account-host: `{}`",
        projectID, host);
  }
  if (selected->TokenValue.empty()) {
    return Err(
        "user API Keys are deprecated as of September 18th, 2024 in favor of Personal Access "
        "Tokens - to upgrade, download your vyn_cloud.yml file again");
  }
  // The token becomes a request header: a line break in it would start headers of its own.
  if (std::any_of(selected->TokenValue.begin(), selected->TokenValue.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
      })) {
    return Errf(
        "the token-value of project-id `{}` in vyn_cloud.yml contains a line break or another "
        "control character - download your vyn_cloud.yml file again",
        projectID);
  }

  CLI cli;
  cli.Version = version;
  cli.Commit = commit;
  cli.Date = date;
  cli.ProjectID = projectID;
  cli.ProjectName = project->Name;
  cli.AccountID = selected->AccountID;
  cli.DeferEnvironmentID = deferEnvID;
  cli.CloudHost = host;
  // Both URLs derive from the chosen host; SemanticLayerURL uses the selected entry's AccountHost,
  // which equals host because of the match above.
  cli.CloudCLIURL = "https://" + host;
  cli.SemanticLayerURL = formulateSemanticLayerURL(*selected);
  cli.TokenValue = selected->TokenValue;
  cli.TokenName = selected->TokenName;
  cli.AnalysisPaths = project->AnalysisPaths;
  cli.CleanTargets = project->CleanTargets;
  cli.DocsPaths = project->DocsPaths;
  cli.MacroPaths = project->MacroPaths;
  cli.ModelPaths = project->ModelPaths;
  cli.SeedPaths = project->SeedPaths;
  cli.SnapshotPaths = project->SnapshotPaths;
  cli.TestPaths = project->TestPaths;
  cli.ProjectArchiveFileList = std::move(*archive);
  cli.ProjectArchiveRoots = std::move(archiveRoots);
  cli.VynCloudYmlPath = util::JoinPath(vynFolder, kVynCloudYmlName);
  cli.VynProjectYmlPath = util::JoinPath(projectRoot, kVynProjectYmlName);
  cli.InteractivityDisabled = env->InteractivityDisabled();
  cli.ColorsDisabled = env->TerminalColorsDisabled();
  // The parsed files move into shared records that every copy of this CLI shares; SetActiveProject
  // later replaces the credentials record in place.
  cli.vynCloudYml = std::make_shared<VynCloudYml>(std::move(*cloud));
  cli.vynProjectYml = std::make_shared<VynProjectYml>(std::move(*project));
  return cli;
}

// Returns a copy of the project list, or an empty list when the CLI holds no credentials record.
std::vector<CloudProject> CLI::CloudProjects() const {
  if (!vynCloudYml) return {};
  return vynCloudYml->Projects;
}

bool CLI::DoesVynProjectYmlCloudOverrideExist() const {
  return vynProjectYml && vynProjectYml->VynCloud.has_value();
}

Result<void> CLI::SetActiveProject(const std::string& projectID) {
  const CloudProject* found = nullptr;
  // Matches on project id alone, and the first entry with that id supplies the account host that
  // is stored.
  if (vynCloudYml) {
    for (const auto& p : vynCloudYml->Projects) {
      if (p.ProjectID == projectID) {
        found = &p;
        break;
      }
    }
  }
  if (found == nullptr) {
    return Errf(
        "project with ID {} not found. Please ensure that the project exists in your "
        "`vyn_cloud.yml` configuration file",
        projectID);
  }
  auto folder = config::GetVYNFolderInUserHomeDir();
  if (!folder) return Err(folder.error());
  // The shared record changes only once the file holds the new choice.
  VynCloudYml updated = *vynCloudYml;
  updated.Context.ActiveProjectID = projectID;
  updated.Context.ActiveAccountHost = found->AccountHost;
  // A failed write returns its error and leaves the shared record as it was.
  if (auto ok = WriteVynCloudYml(util::JoinPath(*folder, kVynCloudYmlName), updated); !ok) {
    return ok;
  }
  *vynCloudYml = std::move(updated);
  return {};
}

}  // namespace vyn::config
