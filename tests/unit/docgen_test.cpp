// The generated manual pages cover the whole command tree: a page per command naming each of its
// subcommands and every option it accepts, so an option added later cannot be left out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "cmd/root.h"
#include "docgen/docgen.h"
#include "in_process.h"

namespace vyn::testing {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string roffDashes(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

TEST(ManPages, EveryCommandAndOptionIsDocumented) {
  TestBuilder builder;
  auto root = cmd::CreateRootCommand(builder);
  const fs::path dir = fs::path(VYN_GENERATED_DIR) / "man" / "man1";
  int pages = 0;
  std::function<void(const cmd::Command&)> check = [&](const cmd::Command& c) {
    SCOPED_TRACE(c.CommandPath());
    const std::string text = readFile(dir / (docgen::PageName(c) + ".1"));
    ASSERT_FALSE(text.empty()) << "no page";
    ++pages;
    for (const auto& child : c.Commands()) {
      EXPECT_NE(text.find(roffDashes(child->CommandPath())), std::string::npos) << child->Name();
      check(*child);
    }
    for (const cmd::Command* at = &c; at != nullptr; at = at->Parent()) {
      std::vector<const cmd::Flag*> flags;
      for (const auto& f : at->PersistentFlags().All()) flags.push_back(f.get());
      if (at == &c) {
        for (const auto& f : c.Flags().All()) flags.push_back(f.get());
      }
      for (const cmd::Flag* f : flags) {
        if (f->hidden) continue;
        EXPECT_NE(text.find("\\fB\\-\\-" + roffDashes(f->name) + "\\fR"), std::string::npos)
            << "--" << f->name;
      }
    }
  };
  check(*root);
  EXPECT_GT(pages, 30);
}

}  // namespace
}  // namespace vyn::testing
