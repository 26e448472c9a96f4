// Figures of one output signal, gathered block by block: range, mean, the number of new values
// it took, and an envelope small enough to plot.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

struct QNEnvelopePoint {
  double sample; // position in samples
  double value;
};

class QNSignalSummary {
public:
  // total: the samples that will be added; columns: the envelope's resolution.
  explicit QNSignalSummary(uint64_t total, uint32_t columns = 2000);

  void add(const float *samples, int32_t count);

  uint64_t samples() const { return m_samples; }
  // Of the finite samples; both 0 when there were none.
  float minimum() const { return m_finite > 0 ? m_minimum : 0.0f; }
  float maximum() const { return m_finite > 0 ? m_maximum : 0.0f; }
  double mean() const { return m_finite > 0 ? m_sum / static_cast<double>(m_finite) : 0.0; }
  uint64_t nonFinite() const { return m_samples - m_finite; }
  // New values: the first sample, then every sample where the output moves off a held value
  // (it starts a ramp or steps). Read from the output alone, so ramps that chain without a
  // hold in between count once.
  uint64_t draws() const { return m_draws; }
  // The first move after the start: the sample where the output first leaves a held value
  // (the second draw) and the sample where it holds again. Empty until seen.
  std::optional<uint64_t> firstMoveStart() const { return m_first_move_start; }
  std::optional<uint64_t> firstMoveEnd() const { return m_first_move_end; }
  // Per column the lowest and the highest sample, in the order they came; every sample when
  // there are fewer samples than twice the columns.
  std::vector<QNEnvelopePoint> envelope() const;

private:
  struct Column {
    uint64_t low_at = 0, high_at = 0;
    float low = 0.0f, high = 0.0f;
    bool used = false;
  };

  uint64_t m_total;
  uint64_t m_samples = 0;
  uint64_t m_finite = 0;
  float m_minimum = 0.0f;
  float m_maximum = 0.0f;
  double m_sum = 0.0;
  uint64_t m_draws = 0;
  uint32_t m_previous = 0; // bit patterns of the last two samples
  uint32_t m_before_previous = 0;
  std::optional<uint64_t> m_first_move_start;
  std::optional<uint64_t> m_first_move_end;
  std::vector<Column> m_columns;
};
