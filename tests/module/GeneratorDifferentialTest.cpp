// The fast generator against the plain reference loop: outputs, final state and the random
// draws must agree bit for bit over random regimes, block splits and buffer sharing.
#include "DriftelGenerator.h"
#include "DriftelRandom.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Generator = void (*)(DriftelState &, const DriftelBlock &, int32_t);

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int32_t kMaxCount = std::numeric_limits<int32_t>::max();
constexpr int32_t kMinCount = std::numeric_limits<int32_t>::min();

// Which buffer Out writes into: its own, or one of the four inputs.
enum class OutBuffer { own, min, max, freq, rise };
constexpr std::array<OutBuffer, 5> kOutBuffers{OutBuffer::own, OutBuffer::min, OutBuffer::max,
                                               OutBuffer::freq, OutBuffer::rise};

// Every buffer has this many spare samples on each side, so Out may sit a few samples before or
// after the input it shares: then an output lands where a later draw reads its input.
constexpr int32_t kSlack = 4;
// What Out's own buffer holds before a run, so a sample left unwritten shows.
constexpr float kUnwritten = -12345.0f;

std::vector<float> paddedBuffer(size_t length, float value) {
  return std::vector<float>(length + 2 * static_cast<size_t>(kSlack), value);
}

// Everything one run needs: the buffers are copied, so both generators start from the same bytes.
struct Scenario {
  DriftelState state{};
  int32_t length = 0;
  std::vector<float> min, max, freq, rise, out; // padded by kSlack on each side
  OutBuffer outBuffer = OutBuffer::own;
  int32_t outOffset = 0; // samples from the shared input's first sample to Out's, within the slack
  int32_t warmUpDraws = 0; // taken from the thread's sequence before the first block
};

// The buffers as left by a run, the final state and the next number of the thread's sequence,
// which differs whenever the runs took a different number of draws.
struct Outcome {
  std::vector<float> min, max, freq, rise, out;
  DriftelState state{};
  int32_t nextDraw = 0;
};

std::vector<uint32_t> bitsOf(const std::vector<float> &values) {
  std::vector<uint32_t> result(values.size());
  std::memcpy(result.data(), values.data(), values.size() * sizeof(float));
  return result;
}

// Runs the scenario in a fresh thread, so the random sequence starts from its first number.
Outcome runInFreshThread(const Scenario &scenario, Generator generate,
                         const std::vector<int32_t> &blockSizes) {
  Outcome outcome{
      scenario.min, scenario.max, scenario.freq, scenario.rise, scenario.out, scenario.state, 0};
  std::thread([&] {
    for (int32_t n = 0; n < scenario.warmUpDraws; ++n) {
      nextRandom();
    }
    float *out = outcome.out.data() + kSlack;
    switch (scenario.outBuffer) {
    case OutBuffer::own:
      break;
    case OutBuffer::min:
      out = outcome.min.data() + kSlack + scenario.outOffset;
      break;
    case OutBuffer::max:
      out = outcome.max.data() + kSlack + scenario.outOffset;
      break;
    case OutBuffer::freq:
      out = outcome.freq.data() + kSlack + scenario.outOffset;
      break;
    case OutBuffer::rise:
      out = outcome.rise.data() + kSlack + scenario.outOffset;
      break;
    }
    int32_t position = 0;
    for (const int32_t size : blockSizes) {
      const int32_t first = kSlack + position;
      const DriftelBlock block{outcome.min.data() + first, outcome.max.data() + first,
                               outcome.freq.data() + first, outcome.rise.data() + first,
                               out + position};
      generate(outcome.state, block, size);
      position += std::max(size, 0);
    }
    outcome.nextDraw = nextRandom();
  }).join();
  return outcome;
}

// Bit for bit, NaNs included: sign and payload must agree too.
bool sameValue(float reference, float fast) { return bits(reference) == bits(fast); }

// Names the first sample that differs, with both bit patterns.
void expectSameSamples(const char *name, const std::vector<float> &reference,
                       const std::vector<float> &fast) {
  ASSERT_EQ(reference.size(), fast.size()) << name;
  for (size_t i = 0; i < reference.size(); ++i) {
    if (!sameValue(reference[i], fast[i])) {
      ADD_FAILURE() << name << "[" << i << "]: reference 0x" << std::hex << bits(reference[i])
                    << ", fast 0x" << bits(fast[i]) << std::dec;
      return;
    }
  }
}

void expectSameBits(const Outcome &reference, const Outcome &fast) {
  expectSameSamples("out", reference.out, fast.out);
  expectSameSamples("min", reference.min, fast.min);
  expectSameSamples("max", reference.max, fast.max);
  expectSameSamples("freq", reference.freq, fast.freq);
  expectSameSamples("rise", reference.rise, fast.rise);
  EXPECT_EQ(bits(reference.state.m_rate), bits(fast.state.m_rate));
  EXPECT_EQ(reference.state.m_count, fast.state.m_count);
  EXPECT_EQ(reference.state.m_period, fast.state.m_period);
  EXPECT_EQ(reference.state.m_rise_length, fast.state.m_rise_length);
  EXPECT_PRED2(sameValue, reference.state.m_target, fast.state.m_target);
  EXPECT_PRED2(sameValue, reference.state.m_start, fast.state.m_start);
  EXPECT_EQ(reference.nextDraw, fast.nextDraw);
}

// Random scenarios built from the edge values of the generator's rules.
class ScenarioMaker {
public:
  explicit ScenarioMaker(uint32_t seed) : m_random(seed) {}

  Scenario make() {
    Scenario scenario;
    scenario.length = pick({1, 7, 64, 300, 1500, 4000});
    const auto length = static_cast<size_t>(scenario.length);
    scenario.state = makeState();
    const float rate = scenario.state.m_rate;
    scenario.min = makeInput(length, [&] { return level(); });
    scenario.max = makeInput(length, [&] { return level(); });
    scenario.freq = makeInput(length, [&] { return frequency(rate); });
    scenario.rise = makeInput(length, [&] { return riseValue(); });
    scenario.out = paddedBuffer(length, kUnwritten);
    scenario.outBuffer = kOutBuffers[index(kOutBuffers.size())];
    if (scenario.outBuffer != OutBuffer::own && chance(0.5)) {
      scenario.outOffset = static_cast<int32_t>(index(2 * kSlack + 1)) - kSlack;
    }
    scenario.warmUpDraws = static_cast<int32_t>(index(4));
    return scenario;
  }

  // Sizes that add up to total, with some empty and negative blocks in between.
  std::vector<int32_t> splitBlocks(int32_t total) {
    std::vector<int32_t> sizes;
    int32_t left = total;
    const int32_t largest = pick({1, 3, 32, 256, 5000});
    while (left > 0) {
      if (chance(0.05)) {
        sizes.push_back(-static_cast<int32_t>(index(3)));
        continue;
      }
      const int32_t size =
          std::min(left, 1 + static_cast<int32_t>(index(static_cast<size_t>(largest))));
      sizes.push_back(size);
      left -= size;
    }
    return sizes;
  }

private:
  std::mt19937 m_random;

  size_t index(size_t size) { return std::uniform_int_distribution<size_t>(0, size - 1)(m_random); }
  bool chance(double p) { return std::bernoulli_distribution(p)(m_random); }
  template <typename T> T pick(std::initializer_list<T> values) {
    return *(values.begin() + index(values.size()));
  }
  float uniform(float low, float high) {
    return std::uniform_real_distribution<float>(low, high)(m_random);
  }
  int32_t small() { return static_cast<int32_t>(index(50)); }

  // Two's-complement sum, as the counter wraps: the offsets may cross either end of int32.
  static int32_t wrapped(int32_t value, int32_t offset) {
    return static_cast<int32_t>(static_cast<uint32_t>(value) + static_cast<uint32_t>(offset));
  }

  // Either straight after open, or placed anywhere, near the counter's wrap included.
  DriftelState makeState() {
    DriftelState state{};
    const float rate = pick({44100.0f, 48000.0f, 8000.0f, 1.0f, 0.0f, 96000.5f});
    resetGenerator(state, rate);
    if (chance(0.4)) {
      return state;
    }
    state.m_period = pick<int32_t>({0, 1, 2, small(), -small(), 44099, kMaxCount, kMinCount,
                                    kMinCount + small(), kMaxCount - small()});
    state.m_count = pick<int32_t>({0, small(), -small(), kMaxCount - small(), kMinCount + small(),
                                   wrapped(state.m_period, -small()),
                                   wrapped(state.m_period, small()), state.m_period});
    state.m_rise_length = pick<int32_t>({0, 1, small(), -small(), state.m_period, 2 * small(),
                                         kMaxCount, kMinCount, wrapped(state.m_count, small())});
    state.m_target = level(false);
    state.m_start = level(false);
    return state;
  }

  // Constant, changing at random samples, or different on every sample.
  std::vector<float> makeInput(size_t length, const std::function<float()> &value) {
    std::vector<float> input = paddedBuffer(length, kUnwritten);
    const size_t mode = index(3);
    float current = value();
    for (float &sample : input) {
      if (mode == 2 || (mode == 1 && chance(0.02))) {
        current = value();
      }
      sample = current;
    }
    return input;
  }

  // NaNs of both signs, with and without payloads; signalling ones only where asked, since a
  // state member never holds one (every stored value comes out of an arithmetic step).
  float nan(bool signalling) {
    const uint32_t sign = chance(0.5) ? 0x80000000u : 0u;
    const uint32_t payload = pick<uint32_t>({0u, 1u, 0x12345u, 0x3FFFFFu});
    const uint32_t quietBit = signalling && payload != 0 && chance(0.5) ? 0u : 0x400000u;
    return std::bit_cast<float>(sign | 0x7F800000u | quietBit | payload);
  }

  // Inputs may carry any NaN; state members only quiet ones.
  float level(bool signalling = true) {
    switch (index(5)) {
    case 0:
      return pick({0.0f, -0.0f, 1.0f, -1.0f, 7.0f, -3.0f, kInf, -kInf, 1e30f, -1e-40f,
                   std::numeric_limits<float>::max()});
    case 1:
      return nan(signalling);
    case 2:
      return uniform(-1.0f, 1.0f);
    default:
      return uniform(-1000.0f, 1000.0f);
    }
  }

  // Mostly short periods, so that blocks hold many draws, and every edge of the period rule.
  float frequency(float rate) {
    switch (index(4)) {
    case 0:
      return pick({0.0f,    -0.0f,   kNaN,         nan(true),    kInf,
                   -kInf,   -0.1f,   0.1f,         1e-7f,        2e-6f,
                   1e-30f,  1e-45f,  1e30f,        4410.0f,      4410.5f,
                   2205.0f, 2206.0f, rate / 10.0f, rate / 20.0f, rate / 10.0f + 1.0f});
    case 1:
      return uniform(-10.0f, 10.0f);
    default: {
      // A period of a few samples, exactly or just around it.
      const double period = 1.0 + static_cast<double>(index(40));
      const auto exact = static_cast<float>(static_cast<double>(rate) / (10.0 * period));
      return chance(0.5) ? exact : std::nextafter(exact, chance(0.5) ? kInf : 0.0f);
    }
    }
  }

  float riseValue() {
    switch (index(3)) {
    case 0:
      return pick({0.0f, -0.0f, 10.0f, 20.0f, 5.0f, 4.99f, 0.1f, -1.0f, -10.0f, kNaN, nan(true),
                   kInf, -kInf, 1e30f});
    default:
      return uniform(-2.0f, 25.0f);
    }
  }
};

constexpr uint32_t kFirstSeed = 20261211u;
constexpr int kScenarioCount = 1500;

TEST(GeneratorDifferential, FastMatchesReferenceOverRandomRegimes) {
  std::cout << "seeds " << kFirstSeed << " to " << kFirstSeed + kScenarioCount - 1 << "\n";
  for (int n = 0; n < kScenarioCount; ++n) {
    const uint32_t seed = kFirstSeed + static_cast<uint32_t>(n);
    SCOPED_TRACE("seed " + std::to_string(seed));
    ScenarioMaker maker(seed);
    const Scenario scenario = maker.make();
    // Each side gets its own split: a run split into blocks of any size gives the same samples.
    const Outcome reference =
        runInFreshThread(scenario, generateReference, maker.splitBlocks(scenario.length));
    const Outcome fast =
        runInFreshThread(scenario, generateFast, maker.splitBlocks(scenario.length));
    expectSameBits(reference, fast);
    if (HasFailure()) {
      return;
    }
  }
}

// A scenario with the same inputs on every sample, straight after open at 44100 Hz.
Scenario steadyScenario(int32_t length, float min, float max, float freq, float rise) {
  Scenario scenario;
  resetGenerator(scenario.state, 44100.0f);
  scenario.length = length;
  const auto size = static_cast<size_t>(length);
  scenario.min = paddedBuffer(size, min);
  scenario.max = paddedBuffer(size, max);
  scenario.freq = paddedBuffer(size, freq);
  scenario.rise = paddedBuffer(size, rise);
  scenario.out = paddedBuffer(size, kUnwritten);
  return scenario;
}

// A draw on every sample, with Out on each input's buffer, at its start or one sample further:
// there every output lands on the input that the next draw reads, so a generator that read its
// inputs ahead of its outputs would draw from stale values.
TEST(GeneratorDifferential, OutSharingAnInputFeedsLaterDraws) {
  constexpr int32_t kLength = 257;
  // A period of 1 and a rise length of 1: each sample outputs the value drawn before it. With a
  // rise of 0 each outputs its own, drawn in groups while the inputs hold.
  for (const OutBuffer shared : kOutBuffers) {
    for (const auto &[offset, rise] :
         {std::pair{0, 5.0f}, std::pair{1, 5.0f}, std::pair{0, 0.0f}, std::pair{1, 0.0f},
          std::pair{-1, 0.0f}, std::pair{3, 0.0f}, std::pair{kSlack, 0.0f}}) {
      SCOPED_TRACE("out buffer " + std::to_string(static_cast<int>(shared)) + " offset " +
                   std::to_string(offset) + " rise " + std::to_string(rise));
      Scenario scenario = steadyScenario(kLength, 0.0f, 1.0f, 4410.0f, rise);
      scenario.outBuffer = shared;
      scenario.outOffset = offset;
      const Outcome reference = runInFreshThread(scenario, generateReference, {kLength});
      for (const std::vector<int32_t> &split :
           {std::vector<int32_t>{kLength}, std::vector<int32_t>{1, 100, 156},
            std::vector<int32_t>(static_cast<size_t>(kLength), 1)}) {
        expectSameBits(reference, runInFreshThread(scenario, generateFast, split));
      }
      if (shared == OutBuffer::min && offset == 1 && rise == 5.0f) {
        // The draws did read back the outputs: a separate Out gives other values.
        scenario.outBuffer = OutBuffer::own;
        const Outcome separate = runInFreshThread(scenario, generateReference, {kLength});
        EXPECT_NE(bitsOf(separate.out), bitsOf(reference.min));
      }
    }
  }
}

// Counts on both sides of the wrap: holds on negative counts, a ramp entered at count 0 without
// a draw, and draws on negative periods, each across block edges.
TEST(GeneratorDifferential, RunsAcrossTheCounterWrap) {
  struct Placement {
    int32_t count, period, riseLength;
  };
  const std::array<Placement, 8> placements{{
      {kMaxCount - 10, 0, 5},
      {kMaxCount - 10, -20, 3},
      {kMaxCount, kMinCount, 1},
      {kMaxCount - 3, kMaxCount, kMaxCount},
      {-40, 30, 25},
      {-40, 30, -5},
      {-40, -5, 100},
      {kMinCount, kMinCount + 3, 0},
  }};
  constexpr int32_t kLength = 200;
  for (const Placement &placement : placements) {
    SCOPED_TRACE("count " + std::to_string(placement.count) + " period " +
                 std::to_string(placement.period) + " rise " +
                 std::to_string(placement.riseLength));
    // Draws, when they come, give a period of 10 and a rise length of 5.
    Scenario scenario = steadyScenario(kLength, -1.0f, 1.0f, 441.0f, 5.0f);
    scenario.state.m_count = placement.count;
    scenario.state.m_period = placement.period;
    scenario.state.m_rise_length = placement.riseLength;
    scenario.state.m_start = -2.0f;
    scenario.state.m_target = 3.0f;
    const Outcome reference = runInFreshThread(scenario, generateReference, {kLength});
    expectSameBits(reference, runInFreshThread(scenario, generateFast, {kLength}));
    expectSameBits(reference, runInFreshThread(scenario, generateFast, {5, 6, 7, 182}));
  }
}

} // namespace
