// The validation report as JSON, for scripts: the run, its totals and every check.
#pragma once

#include "QNValidationRun.h"

#include <string>

namespace QNJsonReport {
std::string write(const QNValidationRun &run);
} // namespace QNJsonReport
