#include "DriftelGenerator.h"

#include "DriftelRandom.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>

namespace {

// The single-precision constants, widened exactly to double where they are used.
constexpr float kFrequencyScale = 10.0f;
constexpr float kRiseScale = std::bit_cast<float>(0x3DCCCCCDu); // 0.1f
constexpr float kHalf = 0.5f;
constexpr float kRandomScale = std::bit_cast<float>(0x38000100u); // nearest float to 1/32767

constexpr double kTwoPow63 = 9223372036854775808.0;

// When both operands of an addition or subtraction are NaN, the hardware returns one of them, and
// which one follows the operand order of the instruction: the compiler may swap the operands of
// an addition, differently at each optimisation level. These two fix the order as written: the
// left operand's NaN wins, then the right's, each made quiet; only then the arithmetic itself,
// whose one NaN operand or default NaN no longer depends on any order.
double quiet(double nan) {
  constexpr uint64_t kQuietBit = uint64_t{1} << 51;
  return std::bit_cast<double>(std::bit_cast<uint64_t>(nan) | kQuietBit);
}

double addInOrder(double left, double right) {
  if (std::isnan(left)) {
    return quiet(left);
  }
  if (std::isnan(right)) {
    return quiet(right);
  }
  return left + right;
}

double subtractInOrder(double left, double right) {
  if (std::isnan(left)) {
    return quiet(left);
  }
  if (std::isnan(right)) {
    return quiet(right);
  }
  return left - right;
}

double widen(float value) { return static_cast<double>(value); }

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
  const double freqTerm = widen(freq) * widen(kFrequencyScale);
  // The rise fraction alone is rounded to single precision before use. NaNs here end in a count
  // of 0 whatever their bits, so no order needs fixing.
  const auto riseFraction = static_cast<float>(widen(rise) * widen(kRiseScale));
  const int32_t period = convertToCount(widen(rate) / freqTerm);
  return {period, convertToCount(static_cast<double>(period) * widen(riseFraction) + 0.5)};
}

// The drawn number r scaled to the distance between Min and Max, before Min is added.
double scaledDraw(double difference, int32_t r) {
  return difference * static_cast<double>(r) * widen(kRandomScale);
}

// A draw: the new ramp starts, the counter restarts and the random number r sets the target.
void applyDraw(DriftelState &state, float min, float max, DrawTiming timing, int32_t r) {
  // m_period still holds the period that has just ended: 0 only on the first draw after open.
  if (state.m_period == 0) {
    state.m_start = static_cast<float>(addInOrder(widen(max), widen(min)) * widen(kHalf));
  } else {
    state.m_start = state.m_target;
  }
  state.m_count = 0;
  state.m_period = timing.period;
  state.m_rise_length = timing.rise_length;
  state.m_target = static_cast<float>(
      addInOrder(scaledDraw(subtractInOrder(widen(max), widen(min)), r), widen(min)));
}

// The ramp at count c of the current period, 0 <= c < m_rise_length.
float rampAt(const DriftelState &state, int32_t count) {
  const double height = subtractInOrder(widen(state.m_target), widen(state.m_start));
  return static_cast<float>(
      addInOrder(height * static_cast<double>(count) / static_cast<double>(state.m_rise_length),
                 widen(state.m_start)));
}

// The output at the current count: on the ramp, or the target. A negative count (only after the
// counter has wrapped past 2^31 on a non-positive period) holds the target, which stays in range.
float outputAt(const DriftelState &state) {
  if (state.m_count >= 0 && state.m_count < state.m_rise_length) {
    return rampAt(state, state.m_count);
  }
  return state.m_target;
}

// Two's-complement wrap without signed overflow.
int32_t nextCount(int32_t count) { return static_cast<int32_t>(static_cast<uint32_t>(count) + 1u); }

// The thread's random sequence for one block: taken out on the block's first draw, put back at
// its end, so thread storage is touched twice per block rather than twice per draw.
class BlockRandom {
public:
  int32_t next() { return stepRandom(state()); }

  // The state itself, for a stretch of draws made at once.
  uint32_t &state() {
    if (!m_taken) {
      m_state = takeRandomState();
      m_taken = true;
    }
    return m_state;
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

// The four inputs of one sample, read together before that sample's output is written.
struct Inputs {
  float min, max, freq, rise;
};

Inputs inputsAt(const DriftelBlock &block, uint32_t i) {
  return {block.min[i], block.max[i], block.freq[i], block.rise[i]};
}

} // namespace

void generateReference(DriftelState &state, const DriftelBlock &block, int32_t count) {
  // The state in a local for the block: a store to Out cannot then force it to be reloaded.
  DriftelState local = state;
  BlockRandom random;
  for (int32_t i = 0; i < count; ++i) {
    // All four inputs are read before the output is written: Out may share an input's buffer.
    const Inputs in = inputsAt(block, static_cast<uint32_t>(i));
    if (local.m_count == local.m_period) {
      applyDraw(local, in.min, in.max, timingFor(local.m_rate, in.freq, in.rise), random.next());
    }
    block.out[i] = outputAt(local);
    local.m_count = nextCount(local.m_count);
  }
  random.putBack();
  state = local;
}

namespace {

// Samples from the current one to the next drawing sample; 0 stands for 2^32, the whole cycle
// of the counter, which is what a period of 0 (drawn with the count at 0) takes.
uint32_t samplesUntilDraw(const DriftelState &state) {
  return static_cast<uint32_t>(state.m_period) - static_cast<uint32_t>(state.m_count);
}

// Counts first to first + length - 1 of the ramp, all within 0 to m_rise_length - 1. The same
// double arithmetic as rampAt, element by element. Checked: at -O3 (the Release builds) GCC 12
// vectorises it for x86-64, i686 and mingw with SSE2 (cvtdq2pd, mulpd, divpd, addpd, cvtpd2ps);
// at -O2 it stays scalar. IEEE division is exact per lane, so the bits do not change.
void writeRamp(float *out, const DriftelState &state, int32_t first, int32_t length) {
  if (std::isnan(state.m_start)) {
    // Two NaNs meet in the last addition: rampAt fixes which one comes out.
    for (int32_t k = 0; k < length; ++k) {
      out[k] = rampAt(state, first + k);
    }
    return;
  }
  // With a start that is not NaN, no operation below has two NaN operands, so the plain
  // operators give rampAt's bits whatever order the compiler picks.
  const double height = subtractInOrder(widen(state.m_target), widen(state.m_start));
  const double riseLength = static_cast<double>(state.m_rise_length);
  const double start = widen(state.m_start);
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

// Draws on every sample come in groups of this many, one lane of the sequence per draw: each lane
// moves on by a jump of kGroup steps per group, so the group's multiplications do not wait on one
// another.
constexpr uint32_t kGroup = 16;

constexpr std::array<RandomJump, kGroup> kGroupJumps = [] {
  std::array<RandomJump, kGroup> jumps{};
  for (uint32_t j = 0; j < kGroup; ++j) {
    jumps[j] = randomJump(j + 1);
  }
  return jumps;
}();

// Stretches checked at once for unchanged inputs, without an exit per sample.
constexpr uint32_t kStretch = 32;

// The targets of n draws that take the numbers after `state`, written to out; state is left
// after the last. The difference and Min are finite, so no NaN arises and the plain operators
// give applyDraw's bits. The number of each draw comes from its own jump.
void writeDrawnTargets(float *out, uint32_t n, uint32_t &state, double difference, double min) {
  uint32_t k = 0;
  if (n >= kGroup) {
    // Lane j holds the state j + 1 steps on; each group moves every lane kGroup steps at once.
    std::array<uint32_t, kGroup> lanes{};
    for (uint32_t j = 0; j < kGroup; ++j) {
      lanes[j] = jumpRandom(state, kGroupJumps[j]);
    }
    for (;;) {
      float *const group = out + k;
      for (size_t j = 0; j < kGroup; ++j) {
        group[j] = static_cast<float>(scaledDraw(difference, randomNumber(lanes[j])) + min);
      }
      k += kGroup;
      if (k + kGroup > n) {
        break;
      }
      for (size_t j = 0; j < kGroup; ++j) {
        lanes[j] = jumpRandom(lanes[j], kGroupJumps[kGroup - 1]);
      }
    }
    state = lanes[kGroup - 1];
  }
  for (; k < n; ++k) {
    out[k] = static_cast<float>(scaledDraw(difference, stepRandom(state)) + min);
  }
}

uint32_t bitsOf(float value) { return std::bit_cast<uint32_t>(value); }

// How many samples from `from`, up to n, have exactly the inputs `held`.
uint32_t unchangedInputs(const DriftelBlock &block, uint32_t from, uint32_t n, const Inputs &held) {
  const uint32_t minBits = bitsOf(held.min);
  const uint32_t maxBits = bitsOf(held.max);
  const uint32_t freqBits = bitsOf(held.freq);
  const uint32_t riseBits = bitsOf(held.rise);
  const float *const min = block.min + from;
  const float *const max = block.max + from;
  const float *const freq = block.freq + from;
  const float *const rise = block.rise + from;
  size_t k = 0;
  // Whole stretches first: one test per stretch, a loop the compiler can vectorise.
  for (; k + kStretch <= n; k += kStretch) {
    uint32_t changed = 0;
    for (size_t j = k; j < k + kStretch; ++j) {
      changed |= (bitsOf(min[j]) ^ minBits) | (bitsOf(max[j]) ^ maxBits) |
                 (bitsOf(freq[j]) ^ freqBits) | (bitsOf(rise[j]) ^ riseBits);
    }
    if (changed != 0) {
      break;
    }
  }
  for (; k < n; ++k) {
    if (bitsOf(min[k]) != minBits || bitsOf(max[k]) != maxBits || bitsOf(freq[k]) != freqBits ||
        bitsOf(rise[k]) != riseBits) {
      break;
    }
  }
  return static_cast<uint32_t>(k);
}

// How many samples from `from` may have their inputs read before any of their outputs is
// written: a write to Out lands on an input that a later sample reads only when Out starts a
// little after that input, and then no further than that distance.
uint32_t readableAhead(const DriftelBlock &block, uint32_t from, uint32_t n) {
  const auto out = reinterpret_cast<uintptr_t>(block.out + from);
  uint32_t safe = n;
  for (const float *input : {block.min, block.max, block.freq, block.rise}) {
    // Wraps to a large distance when Out starts before the input: no limit then.
    const uintptr_t ahead = out - reinterpret_cast<uintptr_t>(input + from);
    if (ahead > 0 && ahead / sizeof(float) < n) {
      safe = std::min(safe, std::max(1u, static_cast<uint32_t>(ahead / sizeof(float))));
    }
  }
  return safe;
}

// Samples from `from` to `end` that draw on every sample (a period of 1, no ramp) with the inputs
// `held` of the draw just made: each outputs its own new target, and nothing but the number
// changes from one draw to the next. Writes as many as keep those inputs, leaves the state as
// their draws would, and returns how many.
uint32_t drawEverySample(DriftelState &state, const DriftelBlock &block, uint32_t from,
                         uint32_t end, const Inputs &held, BlockRandom &random) {
  const double difference = subtractInOrder(widen(held.max), widen(held.min));
  const double min = widen(held.min);
  if (!std::isfinite(difference) || !std::isfinite(min)) {
    return 0;
  }
  uint32_t i = from;
  while (i < end) {
    const uint32_t readable = readableAhead(block, i, end - i);
    const uint32_t n = unchangedInputs(block, i, readable, held);
    writeDrawnTargets(block.out + i, n, random.state(), difference, min);
    i += n;
    if (n < readable) {
      break;
    }
  }
  const uint32_t done = i - from;
  if (done > 0) {
    // Each draw starts from the target before it; Out holds the targets just written.
    state.m_start = done > 1 ? block.out[i - 2] : state.m_target;
    state.m_target = block.out[i - 1];
  }
  return done;
}

} // namespace

void generateFast(DriftelState &state, const DriftelBlock &block, int32_t count) {
  if (count <= 0) {
    return;
  }
  // Local copies: stores to out cannot then force the state or the addresses to be reloaded.
  DriftelState local = state;
  float *const out = block.out;
  TimingCache timing;
  BlockRandom random;
  const auto total = static_cast<uint32_t>(count);
  uint32_t i = 0;
  while (i < total) {
    // The inputs are read here, in sample order, after every earlier output has been written:
    // Out may share a buffer with any of them.
    if (local.m_count == local.m_period) {
      const Inputs in = inputsAt(block, i);
      const DrawTiming drawTiming = timing.timingFor(local.m_rate, in.freq, in.rise);
      applyDraw(local, in.min, in.max, drawTiming, random.next());
      if (drawTiming.period == 1 && drawTiming.rise_length <= 0) {
        // A new value on every sample, each output at once.
        out[i] = local.m_target;
        local.m_count = 1;
        ++i;
        i += drawEverySample(local, block, i, total, in, random);
        continue;
      }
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
