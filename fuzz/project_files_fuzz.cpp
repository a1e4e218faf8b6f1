// The files a cloned project or a downloaded credentials file bring: vyn_cloud.yml,
// vyn_project.yml, packages.yml and dependencies.yml, then the archive list over a project tree
// made from the rest of the input. Inputs are NUL-separated: the four file contents, then paths
// of files to create (kept inside the scratch project).
#include <fstream>

#include "config/archive.h"
#include "config/files.h"
#include "fuzz_input.h"

namespace fs = std::filesystem;

namespace {

void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

bool SafeRelative(const std::string& p) {
  if (p.empty() || p.size() > 100 || p.front() == '/') return false;
  for (const auto& part : fs::path(p)) {
    if (part == ".." || part == ".") return false;
  }
  return p.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return -1;
  auto pieces = vyn::fuzz::Split(vyn::fuzz::Bytes(data, size));
  pieces.resize(std::max<size_t>(pieces.size(), 4));
  fs::path dir = vyn::fuzz::FreshDir("project");
  fs::path project = dir / "p";
  Write(dir / "home" / "vyn_cloud.yml", pieces[0]);
  Write(project / "vyn_project.yml", pieces[1]);
  if (!pieces[2].empty()) Write(project / "packages.yml", pieces[2]);
  if (!pieces[3].empty()) Write(project / "dependencies.yml", pieces[3]);
  for (size_t i = 4; i < pieces.size() && i < 40; ++i) {
    if (SafeRelative(pieces[i])) {
      std::error_code ec;
      fs::create_directories((project / pieces[i]).parent_path(), ec);
      if (!ec) std::ofstream(project / pieces[i]) << i;
    }
  }

  (void)vyn::config::LoadVynCloudYml((dir / "home").string());
  auto yml = vyn::config::LoadVynProjectYml(project.string());
  (void)vyn::config::LoadPackagesYml(project.string());
  (void)vyn::config::LoadDependenciesYml(project.string());
  if (yml) {
    std::vector<std::string> roots;
    auto list = vyn::config::GenerateProjectArchiveFileList(project.string(), &roots);
    if (list) {
      for (const auto& p : *list) {
        if (!fs::path(p).is_absolute()) vyn::fuzz::Violation("relative path in the archive list");
      }
      (void)vyn::config::ArchiveBoundary::Resolve(roots);
    }
  }
  return 0;
}
