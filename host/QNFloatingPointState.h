// The floating-point control state a module must leave as it found it: the SSE control bits
// (rounding, flush-to-zero, denormals-are-zero, exception masks) and, on x86 of either width,
// the x87 control word (precision, rounding, exception masks). The SSE status flags are left out:
// arithmetic raises them as a matter of course.
#pragma once

#include <cstdint>
#include <string>

class QNFloatingPointState {
public:
  static QNFloatingPointState current();
  // Puts this state back, status flags cleared.
  void restore() const;
  // A state a host might run with: flush-to-zero and denormals-are-zero on, rounding to nearest.
  static QNFloatingPointState flushingToZero();

  bool operator==(const QNFloatingPointState &other) const = default;
  // "MXCSR control 0x1F80 -> 0x9FC0" for what differs from before.
  std::string describeChangeFrom(const QNFloatingPointState &before) const;

private:
  uint32_t m_sse_control = 0; // MXCSR without its six status flags
  uint16_t m_x87_control = 0; // 0 where there is no x87 state to watch
};
