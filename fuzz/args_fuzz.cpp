// The command line: our parser over the whole command tree, the option value types, and the
// argument normalisation applied before arguments are sent. Input: NUL-separated arguments.
#include "cli/flag_types.h"
#include "cmd/command.h"
#include "cmd/root.h"
#include "cmd/util/params.h"
#include "dep/builder.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return -1;
  auto args = vyn::fuzz::Split(vyn::fuzz::Bytes(data, size));

  auto normalized = vyn::cmd::util::normalizeParams(args);
  if (normalized.size() != args.size()) vyn::fuzz::Violation("normalizeParams changed the count");

  for (const auto& a : args) {
    (void)vyn::cli::ResourceType().Set(a);
    (void)vyn::cli::ResourceTypeList().Set(a);
    (void)vyn::cli::IndirectSelectionType().Set(a);
    (void)vyn::cli::ShowOutputType().Set(a);
    (void)vyn::cli::OutputType().Set(a);
    (void)vyn::cli::SqlfluffOutputFormat().Set(a);
    (void)vyn::cli::SqlfluffTemplater().Set(a);
  }

  auto builder = vyn::dep::NewBuilder({"0.40.0", "fuzz", "now"});
  auto root = vyn::cmd::CreateRootCommand(*builder);
  (void)vyn::cmd::ParseCommandLine(*root, args);
  return 0;
}
