// One --pin argument: NAME=VALUE, where VALUE is a number or breakpoints in time.
//   Freq=0.25                 a constant
//   Max=0:1,10:0.5            breakpoints TIME:VALUE, joined by straight lines
//   Max=step:0:1,10:0.5       breakpoints, each value held until the next
// Times are seconds ("2.5" or "2.5s") or samples ("110250smp").
#pragma once

#include "QNInputFeed.h"

#include <string>
#include <string_view>

struct QNPinAssignment {
  std::string pin;
  QNInputFeed input;

  // Throws QNToolError with a one-line reason.
  static QNPinAssignment parse(std::string_view argument, double rate);
};
