/*
 * Compares a rendered output with the listed worked example through each sample's float bits, so a
 * NaN payload or a signed zero counts as a difference.
 */
#include "WorkedExample.h"

#include <gtest/gtest.h>

#include <bit>

namespace {

uint32_t bitsOf(float value) { return std::bit_cast<uint32_t>(value); }

} // namespace

void WorkedExample::expectOutput(const std::vector<float> &out) {
  // Stops before any indexing when the output is too short.
  ASSERT_GE(out.size(), kMinimumLength);
  EXPECT_EQ(bitsOf(out[0]), bitsOf(0.5f));
  EXPECT_EQ(bitsOf(out[1]), 0x3EFF6BC4u);
  EXPECT_EQ(bitsOf(out[2]), 0x3EFED787u);
  EXPECT_EQ(bitsOf(out[3]), 0x3EFE434Bu);
  EXPECT_EQ(bitsOf(out[440]), 0x3B1C1ED3u);
  // The hold, and the second draw's sample, which outputs the ramp's start.
  for (size_t i = 441; i <= 44099; ++i) {
    ASSERT_EQ(bitsOf(out[i]), 0x3AA40148u) << "sample " << i;
  }
  EXPECT_EQ(bitsOf(out[44100]), 0x3B2591D7u);
  EXPECT_EQ(bitsOf(out[88197]), 0x3F104721u);
  EXPECT_EQ(bitsOf(out[88198 + 441]), bitsOf(0.193304241f));
  EXPECT_EQ(bitsOf(out[132297 + 441]), bitsOf(0.808740497f));
}
