// `--expect REF.wav`: the rendered output against a reference WAV file, sample by sample as the
// render goes, bit for bit or within a tolerance in dB (full scale 1.0).
#pragma once

#include "QNSignalSummary.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct sf_private_tag SNDFILE;

class QNReferenceComparison {
public:
  // Opens the reference; throws QNToolError when it cannot be read or is not mono.
  QNReferenceComparison(const std::string &reference, int32_t rate, uint64_t samples,
                        std::optional<double> tolerance_db);
  ~QNReferenceComparison();
  QNReferenceComparison(const QNReferenceComparison &) = delete;
  QNReferenceComparison &operator=(const QNReferenceComparison &) = delete;

  void add(uint64_t first, const float *samples, size_t count);

  bool matches() const;
  // One sentence: the verdict, and for a difference the first differing sample and the largest
  // difference in dB.
  std::string verdict(const std::string &pin, double rate) const;
  // The render minus the reference, sample by sample, for the plot.
  const QNSignalSummary &difference() const { return m_difference; }

private:
  std::string m_reference;
  SNDFILE *m_file = nullptr;
  int32_t m_rate;
  int32_t m_reference_rate = 0;
  uint64_t m_samples;      // asked for
  uint64_t m_rendered = 0; // compared so far: what the verdict judges
  uint64_t m_reference_samples = 0;
  std::optional<double> m_tolerance_db;
  double m_limit = 0.0; // the largest difference allowed, as a linear amplitude
  std::vector<float> m_read;
  std::vector<float> m_differences;
  QNSignalSummary m_difference;
  std::optional<uint64_t> m_first;
  float m_first_rendered = 0.0f;
  float m_first_reference = 0.0f;
  double m_largest = 0.0;
  bool m_not_finite = false; // a NaN or an infinity against another value
};
