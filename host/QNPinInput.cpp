#include "QNPinInput.h"

#include "QNHostError.h"

#include <algorithm>
#include <charconv>
#include <cmath>

QNPinInput QNPinInput::constant(float value) {
  QNPinInput input;
  input.m_points = {{0.0, value}};
  return input;
}

QNPinInput QNPinInput::breakpoints(std::vector<QNBreakpoint> points,
                                   QNInterpolation interpolation) {
  if (points.empty()) {
    throw QNHostError(QNHostErrorKind::InvalidArgument, "breakpoints: at least one is needed");
  }
  for (size_t i = 0; i < points.size(); ++i) {
    if (!std::isfinite(points[i].time)) {
      throw QNHostError(QNHostErrorKind::InvalidArgument, "breakpoints: time is not finite");
    }
    if (i > 0 && points[i].time < points[i - 1].time) {
      throw QNHostError(QNHostErrorKind::InvalidArgument, "breakpoints: times must not decrease");
    }
  }
  QNPinInput input;
  input.m_points = std::move(points);
  input.m_interpolation = interpolation;
  return input;
}

std::optional<float> QNPinInput::valueOfDefaultText(std::string_view text) {
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == ' ') {
    text.remove_suffix(1);
  }
  double number = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return static_cast<float>(number * 0.1);
}

float QNPinInput::valueAt(uint64_t sample) const {
  const auto time = static_cast<double>(sample);
  // The first breakpoint later than the sample; the one before it is in force.
  const auto later =
      std::upper_bound(m_points.begin(), m_points.end(), time,
                       [](double t, const QNBreakpoint &point) { return t < point.time; });
  if (later == m_points.begin()) {
    return m_points.front().value;
  }
  const QNBreakpoint &before = *(later - 1);
  if (later == m_points.end() || m_interpolation == QNInterpolation::Step) {
    return before.value;
  }
  const double share = (time - before.time) / (later->time - before.time);
  const double from = before.value;
  const double to = later->value;
  return static_cast<float>(from + (to - from) * share);
}

void QNPinInput::fill(float *destination, uint64_t first, int32_t count) const {
  if (isConstant()) {
    std::fill_n(destination, std::max(count, 0), m_points.front().value);
    return;
  }
  for (int32_t i = 0; i < count; ++i) {
    destination[i] = valueAt(first + static_cast<uint64_t>(i));
  }
}
