#include "DriftelGenerator.h"

#include "DriftelRandom.h"

#include <algorithm>
#include <bit>

namespace {

// The single-precision constants, widened exactly to double where they are used.
constexpr float kFrequencyScale = 10.0f;
constexpr float kRiseScale = std::bit_cast<float>(0x3DCCCCCDu); // 0.1f
constexpr float kHalf = 0.5f;
constexpr float kRandomScale = std::bit_cast<float>(0x38000100u); // nearest float to 1/32767

constexpr double kTwoPow63 = 9223372036854775808.0;

} // namespace

int32_t convertToCount(double value) {
  // Written out so no conversion is undefined: the range test is false for NaN too.
  int64_t truncated = INT64_MIN;
  if (value >= -kTwoPow63 && value < kTwoPow63) {
    truncated = static_cast<int64_t>(value);
  }
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(truncated)));
}

void resetGenerator(DriftelState &state, float sample_rate) {
  state.m_count = 0;
  state.m_period = 0;
  state.m_rate = sample_rate;
}

namespace {

// A drawing sample: the inputs are read here and nowhere else.
void drawNextValue(DriftelState &state, float min, float max, float freq, float rise) {
  // The frequency term stays in double precision; rounding it to float would change periods.
  const double freqTerm = static_cast<double>(freq) * static_cast<double>(kFrequencyScale);
  // The rise fraction alone is rounded to single precision before use.
  const auto riseFraction =
      static_cast<float>(static_cast<double>(rise) * static_cast<double>(kRiseScale));
  // m_period still holds the period that has just ended: 0 only on the first draw after open.
  if (state.m_period == 0) {
    state.m_start = static_cast<float>((static_cast<double>(max) + static_cast<double>(min)) *
                                       static_cast<double>(kHalf));
  } else {
    state.m_start = state.m_target;
  }
  state.m_count = 0;
  state.m_period = convertToCount(static_cast<double>(state.m_rate) / freqTerm);
  state.m_rise_length =
      convertToCount(static_cast<double>(state.m_period) * static_cast<double>(riseFraction) + 0.5);
  const double r = nextRandom();
  state.m_target = static_cast<float>((static_cast<double>(max) - static_cast<double>(min)) * r *
                                          static_cast<double>(kRandomScale) +
                                      static_cast<double>(min));
}

// The output at the current count: on the ramp, or the target. A negative count (only after the
// counter has wrapped past 2^31 on a non-positive period) holds the target, which stays in range.
float outputAt(const DriftelState &state) {
  if (state.m_count >= 0 && state.m_count < state.m_rise_length) {
    return static_cast<float>(
        (static_cast<double>(state.m_target) - static_cast<double>(state.m_start)) *
            static_cast<double>(state.m_count) / static_cast<double>(state.m_rise_length) +
        static_cast<double>(state.m_start));
  }
  return state.m_target;
}

// Two's-complement wrap without signed overflow.
int32_t nextCount(int32_t count) { return static_cast<int32_t>(static_cast<uint32_t>(count) + 1u); }

} // namespace

void generateReference(DriftelState &state, const DriftelBlock &block, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    // All four inputs are read before the output is written: Out may share an input's buffer.
    const float min = block.min[i];
    const float max = block.max[i];
    const float freq = block.freq[i];
    const float rise = block.rise[i];
    if (state.m_count == state.m_period) {
      drawNextValue(state, min, max, freq, rise);
    }
    block.out[i] = outputAt(state);
    state.m_count = nextCount(state.m_count);
  }
}

namespace {

// Samples from the current one to the next drawing sample; 0 stands for 2^32, the whole cycle
// of the counter, which is what a period of 0 (drawn with the count at 0) takes.
uint32_t samplesUntilDraw(const DriftelState &state) {
  return static_cast<uint32_t>(state.m_period) - static_cast<uint32_t>(state.m_count);
}

// Counts first to first + length - 1 of the ramp, all within 0 to m_rise_length - 1. The same
// double arithmetic as outputAt, element by element; the loop vectorises (cvtdq2pd, mulpd,
// divpd, addpd, cvtpd2ps) and IEEE division is exact per lane, so the bits do not change.
void writeRamp(float *out, const DriftelState &state, int32_t first, int32_t length) {
  const double height = static_cast<double>(state.m_target) - static_cast<double>(state.m_start);
  const double riseLength = static_cast<double>(state.m_rise_length);
  const double start = static_cast<double>(state.m_start);
  for (int32_t k = 0; k < length; ++k) {
    out[k] = static_cast<float>(height * static_cast<double>(first + k) / riseLength + start);
  }
}

// Writes length samples that contain no drawing sample, as alternating ramps and holds, and
// advances the counter past them. The counter wraps at most once in a block, so a run has at
// most three pieces: a hold on negative counts, the ramp, the hold to the end.
void writeRun(DriftelState &state, float *out, uint32_t length) {
  int32_t count = state.m_count;
  const int32_t riseLength = state.m_rise_length;
  while (length > 0) {
    uint32_t piece = length;
    if (count >= 0 && count < riseLength) {
      piece = std::min(piece, static_cast<uint32_t>(riseLength - count));
      writeRamp(out, state, count, static_cast<int32_t>(piece));
    } else {
      // Outside the ramp until the counter comes round to 0, if there is a ramp at all.
      if (riseLength > 0) {
        piece = std::min(piece, 0u - static_cast<uint32_t>(count));
      }
      std::fill(out, out + piece, state.m_target);
    }
    out += piece;
    length -= piece;
    count = static_cast<int32_t>(static_cast<uint32_t>(count) + piece);
  }
  state.m_count = count;
}

} // namespace

void generateFast(DriftelState &state, const DriftelBlock &block, int32_t count) {
  if (count <= 0) {
    return;
  }
  // Local copies: stores to out cannot then force the state or the addresses to be reloaded.
  DriftelState local = state;
  const float *const min = block.min;
  const float *const max = block.max;
  const float *const freq = block.freq;
  const float *const rise = block.rise;
  float *const out = block.out;
  const auto total = static_cast<uint32_t>(count);
  uint32_t i = 0;
  while (i < total) {
    // The inputs are read here, in sample order, after every earlier output has been written:
    // Out may share a buffer with any of them.
    if (local.m_count == local.m_period) {
      drawNextValue(local, min[i], max[i], freq[i], rise[i]);
    }
    const uint32_t untilDraw = samplesUntilDraw(local);
    const uint32_t remaining = total - i;
    const uint32_t length = (untilDraw == 0 || untilDraw > remaining) ? remaining : untilDraw;
    writeRun(local, out + i, length);
    i += length;
  }
  state = local;
}
