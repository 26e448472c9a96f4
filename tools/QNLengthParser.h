// Reads the numbers of the command line strictly: the whole text must be the number, so
// "44100x" or "1e" is an error rather than a silently truncated value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class QNLengthParser {
public:
  // A decimal number; what names the value in the error message ("sample rate").
  static double number(std::string_view text, const std::string &what);
  // A whole number of at most 64 bits, no sign.
  static uint64_t count(std::string_view text, const std::string &what);
  // A time: seconds, or samples with the suffix "smp" ("2.5", "2.5s", "110250smp").
  // Returns the time in samples at the given rate (may be fractional).
  static double timeInSamples(std::string_view text, double rate, const std::string &what);
};
