/*
 * Prints a float as nine significant digits and its 32 bits as eight uppercase hex digits.
 */
#include "QNSampleText.h"

#include <bit>
#include <cstdint>
#include <cstdio>

std::string QNSampleText(float value) {
  char text[48];
  std::snprintf(text, sizeof text, "%.9g (0x%08X)", static_cast<double>(value),
                static_cast<unsigned>(std::bit_cast<uint32_t>(value)));
  return text;
}
