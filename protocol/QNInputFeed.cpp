/*
 * Builds input feeds and checks breakpoints before keeping them, so a feed with no points, a
 * non-finite time or a falling time never exists.
 */
#include "QNInputFeed.h"

#include <cmath>
#include <stdexcept>

QNInputFeed QNInputFeed::constant(float value) {
  QNInputFeed feed;
  // A single point at time 0, so isConstant holds and firstValue is the value.
  feed.m_points = {{0.0, value}};
  return feed;
}

QNInputFeed QNInputFeed::breakpoints(std::vector<QNFeedPoint> points, QNFeedShape shape) {
  if (points.empty()) {
    throw std::invalid_argument("breakpoints: at least one is needed");
  }
  for (size_t i = 0; i < points.size(); ++i) {
    if (!std::isfinite(points[i].time)) {
      throw std::invalid_argument("breakpoints: time is not finite");
    }
    if (i > 0 && points[i].time < points[i - 1].time) {
      throw std::invalid_argument("breakpoints: times must not decrease");
    }
  }
  QNInputFeed feed;
  feed.m_points = std::move(points);
  feed.m_shape = shape;
  return feed;
}
