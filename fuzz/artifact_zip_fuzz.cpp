// Artifact extraction from arbitrary zip bytes: whatever the archive holds, nothing is written
// outside the project (its extraction directory for "target.zip"), and nothing through the
// symbolic link planted in it.
#include "cli/artifact_files.h"
#include "fuzz_input.h"

namespace fs = std::filesystem;

namespace {

// Every path below `dir`, symbolic links not followed.
std::vector<fs::path> Tree(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    out.push_back(it->path());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return -1;
  fs::path sandbox = vyn::fuzz::FreshDir("artifact");
  fs::path project = sandbox / "project";
  fs::create_directories(project / "target");
  fs::create_directories(sandbox / "outside");
  fs::create_symlink(sandbox / "outside", project / "target" / "link");  // a planted escape
  fs::path cwd = fs::current_path();
  fs::current_path(project);
  (void)vyn::cli::writeZippedArtifact("target.zip", vyn::fuzz::Bytes(data, size), "fuzz");
  (void)vyn::cli::writeZippedArtifact("logs/vyn.log.zip", vyn::fuzz::Bytes(data, size), "fuzz");
  fs::current_path(cwd);

  for (const auto& p : Tree(sandbox)) {
    auto rel = p.lexically_relative(sandbox);
    auto top = rel.begin()->string();
    if (top != "project" && top != "outside")
      vyn::fuzz::Violation("wrote beside the project: " + rel.string());
    if (top == "outside" && rel != "outside") {
      vyn::fuzz::Violation("wrote through a symbolic link: " + rel.string());
    }
  }
  return 0;
}
