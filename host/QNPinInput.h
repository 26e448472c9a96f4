// The values the host feeds one input pin, sample by sample, from a feed: a constant, or
// breakpoints in time that are stepped or interpolated between, so an input can change in the
// middle of a period. The feed itself (its points, shape and rules) is the same description a
// render request carries; this adds only the values it gives at each sample.
#pragma once

#include "QNInputFeed.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

class QNPinInput {
public:
  // Feeds 0.0.
  QNPinInput() = default;
  explicit QNPinInput(QNInputFeed feed) : m_feed(std::move(feed)) {}
  static QNPinInput constant(float value) { return QNPinInput(QNInputFeed::constant(value)); }
  // Times must be finite and not decreasing (two equal times make a jump); at least one point.
  // Before the first breakpoint the first value holds, after the last the last value.
  // Throws QNHostError (InvalidArgument).
  static QNPinInput breakpoints(std::vector<QNFeedPoint> points, QNFeedShape shape);

  // The host's convention for a pin's default text: the text's number times 0.1, rounded to
  // single precision ("1" feeds 0.1f, "10" feeds 1.0f). Empty when the text is no number.
  static std::optional<float> valueOfDefaultText(std::string_view text);

  float valueAt(uint64_t sample) const;
  // Writes the values of samples first .. first + count - 1.
  void fill(float *destination, uint64_t first, int32_t count) const;

  bool isConstant() const { return m_feed.isConstant(); }
  const QNInputFeed &feed() const { return m_feed; }

private:
  QNInputFeed m_feed;
};
