// Turns a fuzz input into the numbers a hostile host might send: raw words, the values at the
// edges of each type, and floats that are NaN, infinite or subnormal. Past the end every read
// gives zero, so any input, however short, is a complete run.
#pragma once

#include <cstddef>
#include <cstdint>

class QNFuzzInput {
public:
  QNFuzzInput(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}

  bool empty() const { return m_position >= m_size; }

  uint8_t byte();
  uint32_t word();
  // A choice among count alternatives, 0 to count - 1.
  uint32_t pick(uint32_t count);
  bool flag() { return (byte() & 1u) != 0; }

  // Mostly values at the edges (0, +-1, the extremes, small counts), sometimes a raw word.
  int32_t integer();
  // NaN, infinities, subnormals, signed zeros, the extremes, ordinary values, or raw bits.
  float sample();

private:
  const uint8_t *m_data;
  size_t m_size;
  size_t m_position = 0;
};
