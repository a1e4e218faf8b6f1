#include "cmd/root.h"
#include "dep/builder.h"
#include "net/http.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // Before any thread starts: interrupts are taken by one signal thread (so a run can ask whether
  // to cancel or detach, and so temporary files are removed on every way out), and a libcurl
  // whose global set-up is not thread-safe is set up now rather than on first use.
  vyn::net::PrepareGlobalInit();
  vyn::platform::BlockTerminationSignals();
  auto builder = vyn::dep::NewBuilder({VYN_BUILD_VERSION, VYN_BUILD_COMMIT, VYN_BUILD_DATE});
  return vyn::cmd::Execute(*builder, argc, argv);
}
