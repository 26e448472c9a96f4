/*
 * Formats with %g at the given precision, which drops trailing zeros.
 */
#include "QNNumberText.h"

#include <cstdio>

std::string QNNumberText(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}
