// Exact bits from both generators, NaNs included: which NaN comes out where two meet, with signs,
// payloads and signalling NaNs on every input, on drawing samples and mid-ramp; and the worked
// example. This file is also built against the kernel compiled at -O0, -O2 and -O3, so every
// level and every target must give these very bits.
#include "DriftelGenerator.h"
#include "DriftelRandom.h"
#include "TestFiles.h"
#include "WorkedExample.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Generator = void (*)(DriftelState &, const DriftelBlock &, int32_t);

struct NamedGenerator {
  const char *name;
  Generator generate;
};

constexpr std::array<NamedGenerator, 2> kGenerators{
    {{"reference", generateReference}, {"fast", generateFast}}};

// NaNs as bit patterns: a float returned from a function may pass through the x87 stack on i386,
// which would quieten a signalling one before it reaches a buffer.
constexpr uint32_t kPlusNaN = 0x7FC00000u;
constexpr uint32_t kMinusNaN = 0xFFC00000u;
constexpr uint32_t kPlusPayload = 0x7FC12345u;
constexpr uint32_t kMinusPayload = 0xFFD54321u;
constexpr uint32_t kPlusSignalling = 0x7F800001u;  // quiet: 0x7FC00001
constexpr uint32_t kMinusSignalling = 0xFFA00005u; // quiet: 0xFFE00005
constexpr uint32_t kOne = 0x3F800000u;

// Inputs as bits: Min, Max, Freq, Rise.
struct InputBits {
  uint32_t min, max, freq, rise;
};

// A period of 4 with a ramp over all of it: draws on samples 0, 4 and 8, ramps in between.
constexpr uint32_t kRampFreq = 0x4489D000u; // 1102.5: 44100 / 11025 = 4
constexpr uint32_t kRampRise = 0x41200000u; // 10: the ramp fills the period
// A period of 1 with no ramp: each sample draws and outputs its own value.
constexpr uint32_t kDrawFreq = 0x4589D000u; // 4410
constexpr uint32_t kDrawRise = 0u;

constexpr int32_t kSamples = 12;

// Inputs held over samples 0-3, 4-7 and 8-11; with Min = Max = 1 every finite value is 1.
struct NaNCase {
  const char *name;
  std::array<InputBits, 3> inputs;
  std::array<uint32_t, kSamples> out;
  int32_t period; // after the last sample
  uint32_t start;
  uint32_t target;
};

void PrintTo(const NaNCase &c, std::ostream *os) { *os << c.name; }

InputBits ramp(uint32_t min, uint32_t max) { return {min, max, kRampFreq, kRampRise}; }
InputBits draw(uint32_t min, uint32_t max) { return {min, max, kDrawFreq, kDrawRise}; }

constexpr std::array<uint32_t, 4> four(uint32_t value) { return {value, value, value, value}; }

std::array<uint32_t, kSamples> quarters(uint32_t a, uint32_t b, uint32_t c) {
  std::array<uint32_t, kSamples> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = i < 4 ? a : (i < 8 ? b : c);
  }
  return out;
}

const NaNCase kNaNCases[] = {
    // A NaN Min: the midpoint, the difference and the sum all carry it.
    {"MinNaNAtADrawRampsOnIt",
     {ramp(kMinusPayload, kOne), ramp(kOne, kOne), ramp(kOne, kOne)},
     quarters(kMinusPayload, kMinusPayload, kOne),
     4,
     kOne,
     kOne},
    {"MaxNaNAtADrawRampsOnIt",
     {ramp(kOne, kPlusPayload), ramp(kOne, kOne), ramp(kOne, kOne)},
     quarters(kPlusPayload, kPlusPayload, kOne),
     4,
     kOne,
     kOne},
    // Both NaN: Max is the left operand of the midpoint's sum and of the difference.
    {"BothNaNMaxWins",
     {ramp(kPlusNaN, kMinusNaN), ramp(kOne, kOne), ramp(kOne, kOne)},
     quarters(kMinusNaN, kMinusNaN, kOne),
     4,
     kOne,
     kOne},
    {"SignallingNaNsComeOutQuiet",
     {ramp(kPlusSignalling, kMinusSignalling), ramp(kOne, kOne), ramp(kOne, kOne)},
     quarters(0xFFE00005u, 0xFFE00005u, kOne),
     4,
     kOne,
     kOne},
    // A NaN start ramping to a NaN target of the other sign: mid-ramp, the target's NaN (the left
    // operand of the difference) wins over the start's (the right operand of the last sum).
    {"NaNStartToNaNTargetTheTargetWins",
     {ramp(kMinusPayload, kOne), ramp(kOne, kPlusSignalling), ramp(kOne, kOne)},
     quarters(kMinusPayload, 0x7FC00001u, 0x7FC00001u),
     4,
     0x7FC00001u,
     kOne},
    {"NaNStartToFiniteTarget",
     {ramp(kOne, kMinusNaN), ramp(kOne, kOne), ramp(kOne, kOne)},
     quarters(kMinusNaN, kMinusNaN, kOne),
     4,
     kOne,
     kOne},
    // NaN Freq and Rise: whatever their bits, a period of 0 and no ramp.
    {"NaNFreqAndRiseHoldTheFirstValue",
     {InputBits{kOne, kOne, kMinusSignalling, kPlusPayload}, ramp(kPlusNaN, kPlusNaN),
      ramp(kPlusNaN, kPlusNaN)},
     quarters(kOne, kOne, kOne),
     0,
     kOne,
     kOne},
    // A draw on every sample: each sample outputs its own target.
    {"EverySampleMaxWins",
     {draw(kPlusPayload, kMinusSignalling), draw(kOne, kOne), draw(kMinusNaN, kOne)},
     quarters(0xFFE00005u, kOne, kMinusNaN),
     1,
     kMinusNaN,
     kMinusNaN},
    {"EverySampleNaNThenFinite",
     {draw(kMinusPayload, kOne), draw(kOne, kPlusPayload), draw(kOne, kOne)},
     quarters(kMinusPayload, kPlusPayload, kOne),
     1,
     kOne,
     kOne},
};

// Runs the case in a fresh thread, in one block or sample by sample.
std::pair<std::vector<uint32_t>, DriftelState> runNaNCase(const NaNCase &c, Generator generate,
                                                          bool perSample) {
  std::array<std::vector<uint32_t>, 4> inputs;
  for (size_t sample = 0; sample < kSamples; ++sample) {
    const InputBits &in = c.inputs[sample / 4];
    inputs[0].push_back(in.min);
    inputs[1].push_back(in.max);
    inputs[2].push_back(in.freq);
    inputs[3].push_back(in.rise);
  }
  // Copied bit for bit into float buffers.
  std::array<std::vector<float>, 5> buffers;
  for (size_t pin = 0; pin < 4; ++pin) {
    buffers[pin].resize(kSamples);
    std::memcpy(buffers[pin].data(), inputs[pin].data(), kSamples * sizeof(float));
  }
  buffers[4].assign(kSamples, 0.0f);
  DriftelState state{};
  std::thread([&] {
    resetGenerator(state, 44100.0f);
    const int32_t step = perSample ? 1 : kSamples;
    for (int32_t first = 0; first < kSamples; first += step) {
      const DriftelBlock block{buffers[0].data() + first, buffers[1].data() + first,
                               buffers[2].data() + first, buffers[3].data() + first,
                               buffers[4].data() + first};
      generate(state, block, step);
    }
  }).join();
  std::vector<uint32_t> out(kSamples);
  std::memcpy(out.data(), buffers[4].data(), kSamples * sizeof(float));
  return {out, state};
}

class GeneratorNaN : public testing::TestWithParam<NaNCase> {};

TEST_P(GeneratorNaN, GivesTheListedBitsFromBothGenerators) {
  const NaNCase &c = GetParam();
  for (const NamedGenerator &generator : kGenerators) {
    for (const bool perSample : {false, true}) {
      SCOPED_TRACE(std::string(generator.name) +
                   (perSample ? ", sample by sample" : ", one block"));
      const auto [out, state] = runNaNCase(c, generator.generate, perSample);
      for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i], c.out[i]) << std::hex << "sample " << std::dec << i;
      }
      EXPECT_EQ(state.m_period, c.period);
      EXPECT_EQ(bits(state.m_start), c.start);
      EXPECT_EQ(bits(state.m_target), c.target);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Driftel, GeneratorNaN, testing::ValuesIn(kNaNCases),
                         [](const testing::TestParamInfo<NaNCase> &param) {
                           return std::string(param.param.name);
                         });

// The midpoint's sum with a NaN on each side, straight after open: the first draw's start.
TEST(GeneratorNaN, TheFirstStartTakesMaxsNaNOverMins) {
  const std::array<uint32_t, 4> inputs{kPlusPayload, kMinusSignalling, kRampFreq, kRampRise};
  for (const NamedGenerator &generator : kGenerators) {
    SCOPED_TRACE(generator.name);
    std::array<float, 4> in{};
    std::memcpy(in.data(), inputs.data(), sizeof(in));
    float out = 0.0f;
    DriftelState state{};
    std::thread([&] {
      resetGenerator(state, 44100.0f);
      generator.generate(state, {&in[0], &in[1], &in[2], &in[3], &out}, 1);
    }).join();
    EXPECT_EQ(bits(state.m_start), 0xFFE00005u);
    EXPECT_EQ(bits(state.m_target), 0xFFE00005u);
    EXPECT_EQ(bits(out), 0xFFE00005u);
  }
}

// The worked example through each generator at this build's optimisation level.
TEST(GeneratorBits, BothGeneratorsGiveTheWorkedExample) {
  for (const NamedGenerator &generator : kGenerators) {
    SCOPED_TRACE(generator.name);
    const size_t length = WorkedExample::kMinimumLength;
    const std::vector<float> min(length, 0.0f), max(length, 1.0f), freq(length, 0.1f),
        rise(length, 0.1f);
    std::vector<float> out(length);
    std::thread([&] {
      DriftelState state{};
      resetGenerator(state, 44100.0f);
      // Blocks of 1000 with a last short one: the split plays no part.
      for (size_t first = 0; first < length; first += 1000) {
        const auto count = static_cast<int32_t>(std::min<size_t>(1000, length - first));
        generator.generate(state,
                           {min.data() + first, max.data() + first, freq.data() + first,
                            rise.data() + first, out.data() + first},
                           count);
      }
    }).join();
    WorkedExample::expectOutput(out);
  }
}

} // namespace
