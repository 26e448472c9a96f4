/*
 * Turns a feed into per-sample pin values. breakpoints checks the points through the feed and
 * rethrows its invalid_argument as a host error. valueAt finds the breakpoint in force by binary
 * search, then steps or interpolates. fill writes a run of samples, with a shortcut for constant
 * feeds.
 */
#include "QNPinInput.h"

#include "QNHostError.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

QNPinInput QNPinInput::breakpoints(std::vector<QNFeedPoint> points, QNFeedShape shape) {
  try {
    return QNPinInput(QNInputFeed::breakpoints(std::move(points), shape));
  } catch (const std::invalid_argument &rule) {
    throw QNHostError(QNHostErrorKind::InvalidArgument, rule.what());
  }
}

// Only spaces are trimmed; a tab or newline stays and makes the text no number.
std::optional<float> QNPinInput::valueOfDefaultText(std::string_view text) {
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == ' ') {
    text.remove_suffix(1);
  }
  double number = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars must consume the whole trimmed text, so "1x" or an empty text gives no value.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  // " 2.5 " trims to "2.5", parses to 2.5 and yields 0.25f.
  return static_cast<float>(number * 0.1);
}

float QNPinInput::valueAt(uint64_t sample) const {
  const std::vector<QNFeedPoint> &points = m_feed.points();
  const auto time = static_cast<double>(sample);
  // The first breakpoint later than the sample; the one before it is in force.
  const auto later =
      std::upper_bound(points.begin(), points.end(), time,
                       [](double t, const QNFeedPoint &point) { return t < point.time; });
  if (later == points.begin()) {
    return points.front().value;
  }
  const QNFeedPoint &before = *(later - 1);
  if (later == points.end() || m_feed.shape() == QNFeedShape::Step) {
    return before.value;
  }
  // later->time is strictly above the sample and before.time is not, so the span is never zero.
  // With (0, 0) and (10, 1), sample 5 gives share 0.5 and value 0.5.
  const double share = (time - before.time) / (later->time - before.time);
  const double from = before.value;
  const double to = later->value;
  return static_cast<float>(from + (to - from) * share);
}

void QNPinInput::fill(float *destination, uint64_t first, int32_t count) const {
  if (isConstant()) {
    // A negative count writes nothing, as the loop below would.
    std::fill_n(destination, std::max(count, 0), m_feed.firstValue());
    return;
  }
  for (int32_t i = 0; i < count; ++i) {
    destination[i] = valueAt(first + static_cast<uint64_t>(i));
  }
}
