// A number as the tool's messages and reports show it: the shortest of fixed or exponent form
// with at most `digits` significant digits ("0.1", "44100", "1e-07").
#pragma once

#include <string>

std::string QNNumberText(double value, int digits = 6);
