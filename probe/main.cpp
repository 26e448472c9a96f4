// driftel-probe [LIBRARY]: loads one module library and answers driftel's requests on the pipes
// driftel gave it as standard input and output (moved to private descriptors at once). A module
// that crashes or hangs ends this process, never driftel. Without a library it lists its checks.
#include "QNModuleCall.h"
#include "QNModuleWatcher.h"
#include "QNProbeChannel.h"
#include "QNProbeCrashReport.h"
#include "QNProbeServer.h"
#include "QNStackWalk.h"

#include "QNCheckCatalog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// driftel-probe LIBRARY --check NAME SEED: one check, here, in this process, with no handler of
// the probe's between the module and a debugger holding the process: a fault stops where it
// happens. The verdict goes to standard output; the exit status is 1 for a failure.
int checkHere(const char *library, const char *name, const char *seed_text) {
  const auto check = QNCheckCatalog::find(name);
  char *end = nullptr;
  const unsigned long long seed = std::strtoull(seed_text, &end, 10);
  if (!check || end == seed_text || *end != '\0') {
    std::fprintf(stderr, "driftel-probe: no check named '%s', or '%s' is no seed\n", name,
                 seed_text);
    return 2;
  }
  const QNCheckResult result =
      QNCheckCatalog::run(*check, {library, static_cast<uint64_t>(seed), nullptr});
  std::printf("%s: %s: %s\n", result.name.c_str(), statusName(result.status),
              result.reason.c_str());
  for (const std::string &detail : result.details) {
    std::printf("  - %s\n", detail.c_str());
  }
  return result.failed() ? 1 : 0;
}

} // namespace

int main(int argc, char **argv) {
  const bool here = argc == 5 && std::strcmp(argv[2], "--check") == 0;
  if (argc > 2 && !here) {
    std::fprintf(stderr, "usage: driftel-probe [LIBRARY] (started by driftel)\n"
                         "       driftel-probe LIBRARY --check NAME SEED (one check, in this "
                         "process, for a debugger)\n");
    return 2;
  }
  QNInstallModuleWatcher();
  QNModuleWatch::setStackWalk(QNWalkStack);
  // The unwinder reads its tables on first use; done here, outside any watched call.
  const void *warm_up[2];
  (void)QNWalkStack(warm_up, 2);
  if (here) {
    return checkHere(argv[1], argv[3], argv[4]);
  }
  const QNProbeChannel channel = QNProbeChannel::open();
  if (channel.in == nullptr || channel.out == nullptr) {
    std::fprintf(stderr, "driftel-probe: cannot set up its channel to driftel\n");
    return 3;
  }
  QNProbeCrashReport::install(channel.out);
  return QNProbeServer(argc == 2 ? argv[1] : "", channel.in, channel.out).run();
}
