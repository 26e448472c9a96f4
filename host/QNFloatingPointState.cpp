#include "QNFloatingPointState.h"

#include <cstdio>
#include <xmmintrin.h>

// x86-64 does its float arithmetic in SSE, but long double still goes through the x87 unit: a
// module that leaves its precision or rounding changed changes the host's long double results.
#if defined(__i386__) || defined(__x86_64__)
#define QN_X87_WATCHED 1
#else
#define QN_X87_WATCHED 0
#endif

namespace {

constexpr uint32_t kSseStatusFlags = 0x3F;
constexpr uint32_t kFlushToZero = 0x8000;
constexpr uint32_t kDenormalsAreZero = 0x0040;
constexpr uint32_t kDefaultSseControl = 0x1F80; // all exceptions masked, round to nearest

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(value));
  return text;
}

} // namespace

QNFloatingPointState QNFloatingPointState::current() {
  QNFloatingPointState state;
  state.m_sse_control = _mm_getcsr() & ~kSseStatusFlags;
#if QN_X87_WATCHED
  uint16_t word = 0;
  __asm__ volatile("fnstcw %0" : "=m"(word));
  state.m_x87_control = word;
#endif
  return state;
}

void QNFloatingPointState::restore() const {
  _mm_setcsr(m_sse_control);
#if QN_X87_WATCHED
  uint16_t word = m_x87_control;
  __asm__ volatile("fldcw %0" : : "m"(word));
#endif
}

QNFloatingPointState QNFloatingPointState::flushingToZero() {
  QNFloatingPointState state = current();
  state.m_sse_control = kDefaultSseControl | kFlushToZero | kDenormalsAreZero;
  return state;
}

std::string QNFloatingPointState::describeChangeFrom(const QNFloatingPointState &before) const {
  std::string text;
  if (m_sse_control != before.m_sse_control) {
    text = "MXCSR control " + hex(before.m_sse_control) + " -> " + hex(m_sse_control);
  }
  if (m_x87_control != before.m_x87_control) {
    text += std::string(text.empty() ? "" : ", ") + "x87 control word " +
            hex(before.m_x87_control) + " -> " + hex(m_x87_control);
  }
  return text;
}
