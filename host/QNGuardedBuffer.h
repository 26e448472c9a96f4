// A sample buffer with guard zones on both sides, filled with a marker value, so a host can see
// which samples a module wrote and whether it wrote outside what it was given.
#pragma once

#include "QNGuardedStorage.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class QNGuardedBuffer {
public:
  // Each guard zone holds at least this many samples; the storage may make them longer, so
  // that they reach the inaccessible memory on both sides (see QNGuardedLayout).
  static constexpr ptrdiff_t kGuardSamples = 64;
  // A quiet NaN with a payload no arithmetic produces by chance.
  static constexpr uint32_t kMarkerBits = 0x7FC5A5A5;

  explicit QNGuardedBuffer(size_t samples);

  // The first sample the module may use; the guard zones lie before and after.
  float *data() { return m_storage.data() + leading(); }
  const float *data() const { return m_storage.data() + leading(); }
  size_t size() const { return m_size; }
  float &operator[](size_t sample) { return data()[sample]; }
  float operator[](size_t sample) const { return data()[sample]; }

  // Marks every sample, guard zones included.
  void fillMarker();
  // Sets every sample, guard zones included, to value.
  void fill(float value);
  // Sets the first count samples the module may use (a block) to value.
  void fillBlock(int32_t count, float value);
  static bool isMarker(float value) { return std::bit_cast<uint32_t>(value) == kMarkerBits; }

  // Everything, guard zones included, to compare before and after a call.
  std::span<const float> storage() const { return {m_storage.data(), m_storage.size()}; }
  // The leading guard zone's length: data() lies this many samples into storage().
  ptrdiff_t leading() const { return static_cast<ptrdiff_t>(m_storage.layout().leading); }
  // The first position (relative to data(), negative in the leading guard) whose bits differ
  // from the snapshot, outside [allowed_first, allowed_first + allowed_count); kNone if none.
  static constexpr ptrdiff_t kNone = PTRDIFF_MIN;
  ptrdiff_t firstChangeOutside(const std::vector<float> &snapshot, ptrdiff_t allowed_first,
                               ptrdiff_t allowed_count) const;
  // The first position within [first, first + count) whose bits differ from the snapshot.
  ptrdiff_t firstChangeWithin(const std::vector<float> &snapshot, ptrdiff_t first,
                              ptrdiff_t count) const;

private:
  size_t m_size;
  QNGuardedStorage m_storage; // guard pages beyond the guard zones on Windows
};
