#include "QNProbeCrashReport.h"

#include <csignal>
#include <initializer_list>

// The signal that ends the probe says it all; driftel reads it from the probe's exit. So a crash
// must end the probe with its own signal, even where a sanitizer or a debugging runtime has put a
// handler of its own in the way (it would print a report of the module's crash and exit with a
// status of its own instead).
void QNProbeCrashReport::install(std::FILE * /*out*/) {
  for (const int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    std::signal(signal_number, SIG_DFL);
  }
}
