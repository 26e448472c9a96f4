// driftel-probe [LIBRARY]: loads one module library and answers driftel's requests on the pipes
// driftel gave it as standard input and output (moved to private descriptors at once). A module
// that crashes or hangs ends this process, never driftel. Without a library it lists its checks.
#include "QNModuleCall.h"
#include "QNModuleWatcher.h"
#include "QNProbeChannel.h"
#include "QNProbeCrashReport.h"
#include "QNProbeServer.h"
#include "QNStackWalk.h"

#include <cstdio>

int main(int argc, char **argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: driftel-probe [LIBRARY] (started by driftel)\n");
    return 2;
  }
  QNInstallModuleWatcher();
  QNModuleWatch::setStackWalk(QNWalkStack);
  // The unwinder reads its tables on first use; done here, outside any watched call.
  const void *warm_up[2];
  (void)QNWalkStack(warm_up, 2);
  const QNProbeChannel channel = QNProbeChannel::open();
  if (channel.in == nullptr || channel.out == nullptr) {
    std::fprintf(stderr, "driftel-probe: cannot set up its channel to driftel\n");
    return 3;
  }
  QNProbeCrashReport::install(channel.out);
  return QNProbeServer(argc == 2 ? argv[1] : "", channel.in, channel.out).run();
}
