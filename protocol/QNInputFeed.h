// What one input pin is fed, as a render request carries it: a constant, or breakpoints in time
// that are stepped or interpolated between. It describes the feed only; the probe hands it to
// the host core, which computes the values.
#pragma once

#include <vector>

enum class QNFeedShape {
  Step,  // each breakpoint's value holds until the next breakpoint
  Linear // straight lines between breakpoints
};

struct QNFeedPoint {
  double time; // in samples since the instance was opened; may be fractional
  float value;
  bool operator==(const QNFeedPoint &) const = default;
};

class QNInputFeed {
public:
  // Feeds 0.0.
  QNInputFeed() = default;
  static QNInputFeed constant(float value);
  // At least one point, times finite and not decreasing (two equal times make a jump). Throws
  // std::invalid_argument saying which rule the points break.
  static QNInputFeed breakpoints(std::vector<QNFeedPoint> points, QNFeedShape shape);

  bool isConstant() const { return m_points.size() <= 1; }
  // The constant's value; a feed of breakpoints starts with its first value.
  float firstValue() const { return m_points.front().value; }
  const std::vector<QNFeedPoint> &points() const { return m_points; }
  QNFeedShape shape() const { return m_shape; }

private:
  std::vector<QNFeedPoint> m_points{{0.0, 0.0f}};
  QNFeedShape m_shape = QNFeedShape::Step;
};
