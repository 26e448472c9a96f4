#include "QNProbeCrashReport.h"

// The signal that ends the probe says it all; driftel reads it from the probe's exit.
void QNProbeCrashReport::install(std::FILE * /*out*/) {}
