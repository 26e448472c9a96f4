// What the probe says when the module it runs crashes: its last act is a "crash" line on the
// channel with the signal's or exception's name and where it happened, module-relative
// ("SIGSEGV", "writing 0x0000000000000000 at libfaulty.so+0x1a2b"; "EXCEPTION_ACCESS_VIOLATION",
// "writing 0x00000000 at faulty.dll+0x1A2B"). On Linux the probe then dies of the signal, and
// driftel reads the signal from its exit; on Windows it ends with the exception code as its exit
// status.
#pragma once

#include <cstdio>

namespace QNProbeCrashReport {

// Sets the report up for this process; out is the channel to driftel. Also turns off the
// platform's error dialogs, which would stall a probe nobody watches.
void install(std::FILE *out);

} // namespace QNProbeCrashReport
