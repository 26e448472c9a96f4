// The validation report as a table for people, written as the checks finish: the header, a row
// per check, then the commands that rerun a failed check alone and, last, the totals line.
#pragma once

#include "QNValidationRun.h"

#include <ostream>

namespace QNTableReport {
void writeHeader(std::ostream &out, const QNValidationRun &run);
void writeRow(std::ostream &out, const QNCheckResult &result);
void writeSummary(std::ostream &out, const QNValidationRun &run);
// "35 passed, 1 warnings, 0 failed, 0 crashed, 0 hung, 0 skipped in 1.52 s (seed 7)".
std::string totalsLine(const QNValidationRun &run);
} // namespace QNTableReport
