// What the probe says when the module it runs crashes. On Linux the probe dies of the signal and
// driftel reads the signal from its exit. On Windows a crash is a structured exception: the
// probe's last act is a "crash" line on the channel with the exception's name and where it
// happened, module-relative ("EXCEPTION_ACCESS_VIOLATION", "writing 0x00000000 at
// faulty.dll+0x1A2B"), before the process ends with the exception code as its exit status.
#pragma once

#include <cstdio>

namespace QNProbeCrashReport {

// Sets the report up for this process; out is the channel to driftel. Also turns off the
// platform's error dialogs, which would stall a probe nobody watches.
void install(std::FILE *out);

} // namespace QNProbeCrashReport
