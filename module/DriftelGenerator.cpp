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

// What a draw takes from Freq and Rise. Both depend on nothing else but the sample rate.
struct DrawTiming {
  int32_t period;
  int32_t rise_length;
};

DrawTiming timingFor(float rate, float freq, float rise) {
  // The frequency term stays in double precision; rounding it to float would change periods.
  const double freqTerm = static_cast<double>(freq) * static_cast<double>(kFrequencyScale);
  // The rise fraction alone is rounded to single precision before use.
  const auto riseFraction =
      static_cast<float>(static_cast<double>(rise) * static_cast<double>(kRiseScale));
  const int32_t period = convertToCount(static_cast<double>(rate) / freqTerm);
  return {period,
          convertToCount(static_cast<double>(period) * static_cast<double>(riseFraction) + 0.5)};
}

// A draw: the new ramp starts, the counter restarts and the random number r sets the target.
void applyDraw(DriftelState &state, float min, float max, DrawTiming timing, int32_t r) {
  // m_period still holds the period that has just ended: 0 only on the first draw after open.
  if (state.m_period == 0) {
    state.m_start = static_cast<float>((static_cast<double>(max) + static_cast<double>(min)) *
                                       static_cast<double>(kHalf));
  } else {
    state.m_start = state.m_target;
  }
  state.m_count = 0;
  state.m_period = timing.period;
  state.m_rise_length = timing.rise_length;
  state.m_target =
      static_cast<float>((static_cast<double>(max) - static_cast<double>(min)) *
                             static_cast<double>(r) * static_cast<double>(kRandomScale) +
                         static_cast<double>(min));
}

// A drawing sample: the inputs are read here and nowhere else.
void drawNextValue(DriftelState &state, float min, float max, float freq, float rise) {
  applyDraw(state, min, max, timingFor(state.m_rate, freq, rise), nextRandom());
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
// double arithmetic as outputAt, element by element. Checked: at -O3 (the Release builds) GCC 12
// vectorises it for x86-64, i686 and mingw with SSE2 (cvtdq2pd, mulpd, divpd, addpd, cvtpd2ps);
// at -O2 it stays scalar. IEEE division is exact per lane, so the bits do not change.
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

// The timing of the last draw in this block, kept while Freq and Rise keep their bits: held
// inputs, the usual case, then cost no division and no conversion per draw.
class TimingCache {
public:
  DrawTiming timingFor(float rate, float freq, float rise) {
    const auto freqBits = std::bit_cast<uint32_t>(freq);
    const auto riseBits = std::bit_cast<uint32_t>(rise);
    if (!m_valid || freqBits != m_freq_bits || riseBits != m_rise_bits) {
      m_timing = ::timingFor(rate, freq, rise);
      m_freq_bits = freqBits;
      m_rise_bits = riseBits;
      m_valid = true;
    }
    return m_timing;
  }

private:
  bool m_valid = false;
  uint32_t m_freq_bits = 0;
  uint32_t m_rise_bits = 0;
  DrawTiming m_timing{};
};

// The thread's random sequence for one block: taken out on the block's first draw, put back at
// its end, so thread storage is touched twice per block rather than twice per draw.
class BlockRandom {
public:
  int32_t next() {
    if (!m_taken) {
      m_state = takeRandomState();
      m_taken = true;
    }
    return stepRandom(m_state);
  }
  void putBack() const {
    if (m_taken) {
      putRandomState(m_state);
    }
  }

private:
  bool m_taken = false;
  uint32_t m_state = 0;
};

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
  TimingCache timing;
  BlockRandom random;
  const auto total = static_cast<uint32_t>(count);
  uint32_t i = 0;
  while (i < total) {
    // The inputs are read here, in sample order, after every earlier output has been written:
    // Out may share a buffer with any of them.
    if (local.m_count == local.m_period) {
      applyDraw(local, min[i], max[i], timing.timingFor(local.m_rate, freq[i], rise[i]),
                random.next());
    }
    const uint32_t untilDraw = samplesUntilDraw(local);
    if (untilDraw == 1) {
      // The next sample draws again (a period of 1): one sample, no run.
      out[i] = outputAt(local);
      local.m_count = nextCount(local.m_count);
      ++i;
      continue;
    }
    const uint32_t remaining = total - i;
    const uint32_t length = (untilDraw == 0 || untilDraw > remaining) ? remaining : untilDraw;
    writeRun(local, out + i, length);
    i += length;
  }
  random.putBack();
  state = local;
}
