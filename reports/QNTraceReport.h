// Every call into the module during a validation run, in the trace-event JSON format that
// Perfetto and chrome://tracing read: one track group per check (its probe process), one track
// per thread, one complete event per call with its kind, the check and, for the process routine,
// the block's samples. The checks follow one another on the time line as they ran.
#pragma once

#include "QNValidationRun.h"

#include <string>

namespace QNTraceReport {
std::string write(const QNValidationRun &run);
} // namespace QNTraceReport
