/*
 * Reads a fuzz input front to back and shapes its bytes into words, choices, flags, integers and
 * floats. Every read goes through byte(), which gives 0 once the input is spent and then leaves
 * the position where it is. integer() and sample() first spend one selector byte. It picks a table
 * entry, a small value, or four more bytes taken as raw bits.
 */
#include "QNFuzzInput.h"

#include <array>
#include <bit>
#include <limits>

namespace {

constexpr std::array<int32_t, 12> kEdgeIntegers{0,
                                                1,
                                                -1,
                                                2,
                                                4,
                                                5,
                                                6,
                                                7,
                                                std::numeric_limits<int32_t>::min(),
                                                std::numeric_limits<int32_t>::max(),
                                                65536,
                                                65537};

constexpr std::array<uint32_t, 20> kEdgeFloatBits{
    0x00000000u, // +0
    0x80000000u, // -0
    0x7FC00000u, // quiet NaN
    0xFFC00001u, // negative NaN with a payload
    0x7F800001u, // signalling NaN
    0x7F800000u, // +inf
    0xFF800000u, // -inf
    0x00000001u, // smallest subnormal
    0x807FFFFFu, // largest negative subnormal
    0x00800000u, // smallest normal
    0x7F7FFFFFu, // largest finite
    0xFF7FFFFFu, // most negative finite
    0x3F800000u, // 1
    0xBF800000u, // -1
    0x3DCCCCCDu, // 0.1
    0x41200000u, // 10
    0x472C4400u, // 44100
    0x4F000000u, // 2^31
    0x35000000u, // about 4.8e-7: periods past 2^31 samples
    0x3F000000u, // 0.5
};

} // namespace

uint8_t QNFuzzInput::byte() { return empty() ? 0 : m_data[m_position++]; }

// Little-endian: the first byte is the lowest 8 bits, so bytes 01 02 03 04 give 0x04030201, and
// bytes missing at the end count as zero.
uint32_t QNFuzzInput::word() {
  uint32_t result = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    result |= static_cast<uint32_t>(byte()) << shift;
  }
  return result;
}

// A count of 0 returns 0 without reading a byte; any other count reads exactly one byte.
uint32_t QNFuzzInput::pick(uint32_t count) { return count == 0 ? 0 : byte() % count; }

int32_t QNFuzzInput::integer() {
  const uint8_t selector = byte();
  // Selectors 0 to 127, half of them, index the table by modulo.
  if (selector < 128) {
    return kEdgeIntegers[selector % kEdgeIntegers.size()];
  }
  if (selector < 192) {
    // Selectors 128 to 191 give -32 to 31; 130, for example, gives -30.
    return static_cast<int32_t>(selector - 160); // small, both signs
  }
  // Selectors 192 to 255 spend four more bytes on raw bits.
  return std::bit_cast<int32_t>(word());
}

float QNFuzzInput::sample() {
  const uint8_t selector = byte();
  if (selector < 128) {
    return std::bit_cast<float>(kEdgeFloatBits[selector % kEdgeFloatBits.size()]);
  }
  if (selector < 192) {
    // The same -32 to 31 in quarter steps, -8.0 to 7.75; selector 162 gives 0.5.
    return static_cast<float>(selector - 160) * 0.25f;
  }
  return std::bit_cast<float>(word());
}
