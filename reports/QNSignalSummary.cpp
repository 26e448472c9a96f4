/*
 * Builds the running figures of one signal in a single pass over its blocks. It tracks the range
 * and mean of the finite samples, counts new values by spotting where a held value is left, and
 * notes the first such move. It also buckets samples into columns that keep their lowest and
 * highest points, and envelope later turns these into the plot line.
 */
#include "QNSignalSummary.h"

#include <algorithm>
#include <bit>
#include <cmath>

QNSignalSummary::QNSignalSummary(uint64_t total, uint32_t columns)
    : m_total(total),
      m_columns(static_cast<size_t>(std::min<uint64_t>(total, uint64_t{columns} * 2))) {}

void QNSignalSummary::add(const float *samples, int32_t count) {
  for (int32_t i = 0; i < count; ++i, ++m_samples) {
    const float value = samples[i];
    // Compared as bits so a NaN hold is a hold too.
    const auto word = std::bit_cast<uint32_t>(value);
    // Needs two equal samples just before: in 0, 0, 1, 2, 3, 3, the draws are at 0 and 2, the
    // first move starts at 2 and ends at 5, where 3 repeats.
    const bool leaves_hold =
        m_samples >= 2 && word != m_previous && m_previous == m_before_previous;
    if (m_samples == 0 || leaves_hold) {
      ++m_draws;
    }
    if (leaves_hold && !m_first_move_start) {
      m_first_move_start = m_samples;
    } else if (m_first_move_start && !m_first_move_end && word == m_previous) {
      m_first_move_end = m_samples;
    }
    m_before_previous = m_previous;
    m_previous = word;
    // Non-finite samples still count in the hold detection above, but not in the range, mean or
    // envelope.
    if (!std::isfinite(value)) {
      continue;
    }
    if (m_finite == 0 || value < m_minimum) {
      m_minimum = value;
    }
    if (m_finite == 0 || value > m_maximum) {
      m_maximum = value;
    }
    ++m_finite;
    m_sum += value;
    // Samples beyond the announced total are left out of the envelope so the column index stays in
    // range.
    if (m_columns.empty() || m_samples >= m_total) {
      continue;
    }
    // For example, with a total of 1,000,000 samples and 4000 columns, sample 250 lands in column
    // 1.
    Column &column = m_columns[static_cast<size_t>(m_samples * m_columns.size() / m_total)];
    if (!column.used || value < column.low) {
      column.low = value;
      column.low_at = m_samples;
    }
    if (!column.used || value > column.high) {
      column.high = value;
      column.high_at = m_samples;
    }
    column.used = true;
  }
}

std::vector<QNEnvelopePoint> QNSignalSummary::envelope() const {
  std::vector<QNEnvelopePoint> points;
  points.reserve(m_columns.size() * 2);
  for (const Column &column : m_columns) {
    if (!column.used) {
      continue;
    }
    const QNEnvelopePoint low{static_cast<double>(column.low_at), column.low};
    const QNEnvelopePoint high{static_cast<double>(column.high_at), column.high};
    // A column with one sample, or whose samples were all equal, gives a single point.
    if (column.low_at == column.high_at) {
      points.push_back(low);
    } else if (column.low_at < column.high_at) {
      points.push_back(low);
      points.push_back(high);
    } else {
      points.push_back(high);
      points.push_back(low);
    }
  }
  return points;
}
