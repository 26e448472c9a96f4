// The values the host feeds one input pin: a constant, or breakpoints in time that the host
// steps or interpolates between, so an input can change in the middle of a period.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

enum class QNInterpolation {
  Step,  // each breakpoint's value holds until the next breakpoint
  Linear // straight lines between breakpoints
};

struct QNBreakpoint {
  double time; // in samples since the instance was opened; may be fractional
  float value;
};

class QNPinInput {
public:
  // Feeds 0.0.
  QNPinInput() = default;
  static QNPinInput constant(float value);
  // Times must be finite and not decreasing (two equal times make a jump); at least one point.
  // Before the first breakpoint the first value holds, after the last the last value.
  // Throws QNHostError (InvalidArgument).
  static QNPinInput breakpoints(std::vector<QNBreakpoint> points, QNInterpolation interpolation);

  // The host's convention for a pin's default text: the text's number times 0.1, rounded to
  // single precision ("1" feeds 0.1f, "10" feeds 1.0f). Empty when the text is no number.
  static std::optional<float> valueOfDefaultText(std::string_view text);

  float valueAt(uint64_t sample) const;
  // Writes the values of samples first .. first + count - 1.
  void fill(float *destination, uint64_t first, int32_t count) const;

  bool isConstant() const { return m_points.size() <= 1; }
  const std::vector<QNBreakpoint> &points() const { return m_points; }
  QNInterpolation interpolation() const { return m_interpolation; }

private:
  std::vector<QNBreakpoint> m_points{{0.0, 0.0f}};
  QNInterpolation m_interpolation = QNInterpolation::Step;
};
