#include "QNGuardedBuffer.h"

#include <algorithm>
#include <cstring>

namespace {

bool sameBits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

} // namespace

QNGuardedBuffer::QNGuardedBuffer(size_t samples)
    : m_size(samples), m_storage(samples + 2 * static_cast<size_t>(kGuardSamples)) {
  fillMarker();
}

void QNGuardedBuffer::fillMarker() { fill(std::bit_cast<float>(kMarkerBits)); }

void QNGuardedBuffer::fill(float value) {
  std::fill(m_storage.data(), m_storage.data() + m_storage.size(), value);
}

ptrdiff_t QNGuardedBuffer::firstChangeOutside(const std::vector<float> &snapshot,
                                              ptrdiff_t allowed_first,
                                              ptrdiff_t allowed_count) const {
  const auto total = static_cast<ptrdiff_t>(m_storage.size());
  const ptrdiff_t allowed_begin = std::clamp<ptrdiff_t>(allowed_first + kGuardSamples, 0, total);
  const ptrdiff_t allowed_end =
      std::clamp<ptrdiff_t>(allowed_first + allowed_count + kGuardSamples, allowed_begin, total);
  for (ptrdiff_t i = 0; i < total; ++i) {
    if (i == allowed_begin) {
      i = allowed_end;
      if (i >= total) {
        break;
      }
    }
    const auto at = static_cast<size_t>(i);
    if (!sameBits(m_storage.data()[at], snapshot[at])) {
      return i - kGuardSamples;
    }
  }
  return kNone;
}

ptrdiff_t QNGuardedBuffer::firstChangeWithin(const std::vector<float> &snapshot, ptrdiff_t first,
                                             ptrdiff_t count) const {
  for (ptrdiff_t i = first; i < first + count; ++i) {
    const auto at = static_cast<size_t>(i + kGuardSamples);
    if (!sameBits(m_storage.data()[at], snapshot[at])) {
      return i;
    }
  }
  return kNone;
}
