/*
 * Writes a CSV table of samples to a QNOutput: the constructor emits the heading, then each write
 * call adds one line per sample, timed as its index divided by the rate.
 */
#include "QNCsvWriter.h"

#include <cstdio>

QNCsvWriter::QNCsvWriter(QNOutput &output, double rate, const std::string &column)
    : m_output(output), m_rate(rate) {
  m_output.write("sample,seconds," + column + "\n");
}

void QNCsvWriter::write(uint64_t first, const float *samples, size_t count) {
  char line[96];
  for (size_t i = 0; i < count; ++i) {
    // The index is absolute, so chunks written in order continue the numbering; at rate 44100,
    // sample 22050 reads as 0.5 seconds.
    const uint64_t sample = first + i;
    // %.9g reads back as the same float.
    const int length = std::snprintf(
        line, sizeof line, "%llu,%.9g,%.9g\n", static_cast<unsigned long long>(sample),
        static_cast<double>(sample) / m_rate, static_cast<double>(samples[i]));
    m_output.write(line, static_cast<size_t>(length));
  }
}
