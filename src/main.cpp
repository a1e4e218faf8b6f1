#include "cmd/root.h"
#include "dep/builder.h"

int main(int argc, char** argv) {
  auto builder = vyn::dep::NewBuilder({VYN_BUILD_VERSION, VYN_BUILD_COMMIT, VYN_BUILD_DATE});
  return vyn::cmd::Execute(*builder, argc, argv);
}
