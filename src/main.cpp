#include "cmd/root.h"
#include "dep/builder.h"
#include "net/http.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // Before any thread starts: interrupts are taken by one signal thread (so a run can ask whether
  // to cancel or detach), and libcurl's global state is set up once.
  vyn::platform::BlockTerminationSignals();
  vyn::net::GlobalInit();
  auto builder = vyn::dep::NewBuilder({VYN_BUILD_VERSION, VYN_BUILD_COMMIT, VYN_BUILD_DATE});
  return vyn::cmd::Execute(*builder, argc, argv);
}
