// The validation report as JUnit XML, for CI pages: one test suite, a test case per check, a
// failure, error or skip element where the verdict calls for one.
#pragma once

#include "QNValidationRun.h"

#include <string>

namespace QNJUnitReport {
std::string write(const QNValidationRun &run);
// Seconds as JUnit readers expect them: fixed point, to the microsecond ("0.001234").
std::string seconds(double value);
} // namespace QNJUnitReport
