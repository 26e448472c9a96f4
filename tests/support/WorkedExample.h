// The output listed for Driftel at Min 0, Max 1, Freq 0.1, Rise 0.1 and 44100 Hz, one instance in a
// fresh thread: shared by every suite that renders it, through whichever path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace WorkedExample {

// Enough samples to hold the fourth draw's finished ramp.
constexpr size_t kMinimumLength = 132297 + 442;

// Asserts every listed sample bit for bit.
void expectOutput(const std::vector<float> &out);

} // namespace WorkedExample
