// The output as text: one line per sample with its index, its time and its value, every value
// printed with enough digits to read back the same float.
#pragma once

#include "QNOutputPlan.h"

#include <cstdint>
#include <string>

class QNCsvWriter {
public:
  // Writes the heading line at once.
  QNCsvWriter(QNOutput &output, double rate, const std::string &column);
  void write(uint64_t first, const float *samples, size_t count);

private:
  QNOutput &m_output;
  double m_rate;
};
