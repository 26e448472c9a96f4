// The size of each block of a render: fixed, or drawn per block from a seeded sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <random>

class QNBlockSizer {
public:
  // Fixed blocks of maximum samples.
  explicit QNBlockSizer(int32_t maximum);
  // Random sizes from 1 to maximum, the same sequence for the same seed on every platform.
  QNBlockSizer(int32_t maximum, uint64_t seed);

  int32_t next();
  int32_t maximum() const { return m_maximum; }
  bool isRandom() const { return m_random.has_value(); }

private:
  int32_t m_maximum;
  std::optional<std::mt19937_64> m_random;
};
