// A mono WAV file of 32-bit float samples. The length is known before the first sample, so the
// header is complete from the start and the file can go down a pipe as well as into a file.
#pragma once

#include "QNOutputPlan.h"

#include <cstdint>
#include <string>

class QNWavWriter {
public:
  // Writes the header for frames samples at once.
  QNWavWriter(QNOutput &output, int32_t rate, uint64_t frames);
  void write(const float *samples, size_t count);

  // The header libsndfile writes for a float WAV file of this rate and length (no PEAK chunk:
  // it would depend on the samples).
  static std::string header(int32_t rate, uint64_t frames);

private:
  QNOutput &m_output;
};

// Samples as 32-bit IEEE floats, little-endian: the WAV file's data and the raw output alike.
void writeLittleEndianFloats(QNOutput &output, const float *samples, size_t count);
