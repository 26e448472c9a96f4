// The span of values a plot shows: finite values only, with room around its lines, also when
// every value is one or none is finite. The PNG plots and the HTML page's SVG share it, so both
// frame a signal the same way.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

struct QNPlotRange {
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();

  void add(double value) {
    if (std::isfinite(value)) {
      low = std::min(low, value);
      high = std::max(high, value);
    }
  }
  // Widened by a fraction of the span on each side; a single value gets a tenth of itself (at
  // least 0.5), and no finite value at all the span -1 to 1.
  QNPlotRange padded(double fraction) const {
    QNPlotRange range = *this;
    if (!(range.low <= range.high)) {
      range.low = -1.0;
      range.high = 1.0;
    }
    const double span = range.high - range.low;
    const double pad = span > 0.0 ? span * fraction : std::max(std::abs(range.high) * 0.1, 0.5);
    range.low -= pad;
    range.high += pad;
    return range;
  }
};
