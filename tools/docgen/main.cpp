// Writes the manual pages and shell completions of the vyn command tree into a folder:
//   vyn-docgen OUTDIR VERSION
// OUTDIR/man/man1/*.1, OUTDIR/bash/vyn, OUTDIR/zsh/_vyn, OUTDIR/fish/vyn.fish
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cmd/root.h"
#include "dep/builder.h"
#include "docgen/docgen.h"

namespace fs = std::filesystem;

// Errors from creating the folder are ignored, because a failed open then shows up in the stream.
// Success is judged only after close, so buffered bytes that could not be written also count as a
// failure.
static bool write(const fs::path& file, const std::string& text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::fprintf(stderr, "vyn-docgen: cannot write %s\n", file.c_str());
  return static_cast<bool>(out);
}

// Exits 2 on wrong usage, 1 when any file could not be written, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vyn-docgen OUTDIR VERSION\n");
    return 2;
  }
  const fs::path dir = argv[1];
  auto builder = vyn::dep::NewBuilder({argv[2], "", ""});
  auto root = vyn::cmd::CreateRootCommand(*builder);
  bool ok = true;
  std::error_code ec;
  // Old pages are removed first so the page of a command that no longer exists does not remain.
  fs::remove_all(dir / "man", ec);
  for (const auto& [name, text] : vyn::docgen::ManPages(*root, argv[2])) {
    // write comes before && ok so every file is still attempted after an earlier failure.
    ok = write(dir / "man" / "man1" / name, text) && ok;
  }
  ok = write(dir / "bash" / "vyn", vyn::docgen::BashCompletion(*root)) && ok;
  ok = write(dir / "zsh" / "_vyn", vyn::docgen::ZshCompletion(*root)) && ok;
  ok = write(dir / "fish" / "vyn.fish", vyn::docgen::FishCompletion(*root)) && ok;
  return ok ? 0 : 1;
}
