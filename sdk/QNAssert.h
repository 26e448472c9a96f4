// The frame's assertion report: a failed internal check is reported and the operation goes on.
#pragma once

#include <cstdint>

// Receives the expression text, the source file name without extension and the line number.
using QNAssertHandler = void (*)(const char *expression, const char *file, int32_t line);

// Reports one failed check through the installed handler (by default one line on stderr).
void QNReportFailedCheck(const char *expression, const char *file, int32_t line);

// Installs a handler and returns the previous one; nullptr restores the default.
QNAssertHandler QNSetAssertHandler(QNAssertHandler handler);
