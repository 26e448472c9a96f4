#include "QNGuardedBuffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

bool sameBits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

} // namespace

QNGuardedBuffer::QNGuardedBuffer(size_t samples)
    : m_size(samples), m_storage(samples, static_cast<size_t>(kGuardSamples)) {
  fillMarker();
}

void QNGuardedBuffer::fillMarker() { fill(std::bit_cast<float>(kMarkerBits)); }

void QNGuardedBuffer::fill(float value) {
  std::fill(m_storage.data(), m_storage.data() + m_storage.size(), value);
}

void QNGuardedBuffer::fillBlock(int32_t count, float value) {
  // Short blocks are filled one sample at a time: a vectorised fill's set-up costs more than the
  // few samples it writes, and a host may run blocks of one sample.
  float *samples = data();
  if (count <= 8) {
    for (int32_t i = 0; i < count; ++i) {
      samples[i] = value;
    }
  } else {
    std::fill_n(samples, count, value);
  }
}

namespace {

// The first index in [begin, end) whose bits differ, or kNone. Whole runs are compared as bytes
// first: nearly every call changes nothing it should not, and that answer must be cheap.
ptrdiff_t firstDifference(const float *now, const std::vector<float> &before, ptrdiff_t begin,
                          ptrdiff_t end) {
  if (begin >= end) {
    return QNGuardedBuffer::kNone;
  }
  const auto from = static_cast<size_t>(begin);
  const auto count = static_cast<size_t>(end - begin);
  if (std::memcmp(now + from, before.data() + from, count * sizeof(float)) == 0) {
    return QNGuardedBuffer::kNone;
  }
  for (ptrdiff_t i = begin; i < end; ++i) {
    const auto at = static_cast<size_t>(i);
    if (!sameBits(now[at], before[at])) {
      return i;
    }
  }
  return QNGuardedBuffer::kNone;
}

} // namespace

ptrdiff_t QNGuardedBuffer::firstChangeOutside(const std::vector<float> &snapshot,
                                              ptrdiff_t allowed_first,
                                              ptrdiff_t allowed_count) const {
  const auto total = static_cast<ptrdiff_t>(m_storage.size());
  const ptrdiff_t lead = leading();
  const ptrdiff_t allowed_begin = std::clamp<ptrdiff_t>(allowed_first + lead, 0, total);
  const ptrdiff_t allowed_end =
      std::clamp<ptrdiff_t>(allowed_first + allowed_count + lead, allowed_begin, total);
  for (const auto &[begin, end] :
       {std::pair{ptrdiff_t{0}, allowed_begin}, std::pair{allowed_end, total}}) {
    if (const ptrdiff_t at = firstDifference(m_storage.data(), snapshot, begin, end); at != kNone) {
      return at - lead;
    }
  }
  return kNone;
}

ptrdiff_t QNGuardedBuffer::firstChangeWithin(const std::vector<float> &snapshot, ptrdiff_t first,
                                             ptrdiff_t count) const {
  const ptrdiff_t lead = leading();
  const ptrdiff_t at =
      firstDifference(m_storage.data(), snapshot, first + lead, first + count + lead);
  return at != kNone ? at - lead : kNone;
}
