// Driftel's generator seen through the module: the edge values of Freq, Rise, Min, Max and the
// sample rate, the float-to-count rule, block splits, and the counter past 2^31.
#include "DriftelGenerator.h"
#include "DriftelRandom.h"
#include "DriftelRig.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <iostream>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kPlusPayload = std::bit_cast<float>(0x7FC12345u);
constexpr float kMinusPayload = std::bit_cast<float>(0xFFD54321u);
constexpr int32_t kMaxCount = std::numeric_limits<int32_t>::max();
constexpr int32_t kMinCount = std::numeric_limits<int32_t>::min();

// The targets that Min 0, Max 1 give for a fresh thread's first four numbers, 41, 18467, 6334
// and 26500.
constexpr uint32_t kTarget1 = 0x3AA40148u;
constexpr uint32_t kTarget2 = 0x3F104721u;

// Sets the calling thread's sequence so that its next number is r.
void placeNextDraw(int32_t r) {
  constexpr uint32_t kMultiplier = 214013u;
  constexpr uint32_t kIncrement = 2531011u;
  // The multiplier is odd, so it has an inverse modulo 2^32; each Newton step doubles its bits.
  uint32_t inverse = kMultiplier;
  for (int step = 0; step < 5; ++step) {
    inverse *= 2u - kMultiplier * inverse;
  }
  putRandomState(((static_cast<uint32_t>(r) << 16) - kIncrement) * inverse);
}

void expectSameState(const DriftelState &expected, const DriftelState &actual) {
  EXPECT_EQ(bits(expected.m_rate), bits(actual.m_rate));
  EXPECT_EQ(expected.m_count, actual.m_count);
  EXPECT_EQ(expected.m_period, actual.m_period);
  EXPECT_EQ(expected.m_rise_length, actual.m_rise_length);
  EXPECT_EQ(bits(expected.m_target), bits(actual.m_target));
  EXPECT_EQ(bits(expected.m_start), bits(actual.m_start));
}

std::vector<uint32_t> bitsOf(const std::vector<float> &values) {
  std::vector<uint32_t> result(values.size());
  std::memcpy(result.data(), values.data(), values.size() * sizeof(float));
  return result;
}

// Four samples straight after open, and the state they leave.
struct EdgeCase {
  const char *name;
  float rate;
  DriftelInputs inputs;
  int32_t firstDraw; // the number the first draw takes; -1: the fresh thread's 41, 18467, ...
  int32_t count;
  int32_t period;
  int32_t riseLength;
  std::array<uint32_t, 4> out;
  uint32_t start;
  uint32_t target;
};

void PrintTo(const EdgeCase &edge, std::ostream *os) { *os << edge.name; }

constexpr int32_t kEdgeSamples = 4;

// Inputs that would draw on every sample if they were read: they replace the case's inputs from
// the second sample on, where no case but the period-1 ones draws.
constexpr DriftelInputs kScrambled{-50.0f, 50.0f, 4410.0f, 5.0f};

struct EdgeRun {
  std::vector<float> out;
  DriftelState state{};
};

EdgeRun runEdgeCase(const EdgeCase &edge, bool scrambleAfterFirst) {
  EdgeRun run;
  inFreshThread([&] {
    DriftelRig rig(edge.rate, kEdgeSamples, edge.inputs);
    if (scrambleAfterFirst) {
      rig.setInputs(kScrambled, 1);
    }
    rig.open();
    if (edge.firstDraw >= 0) {
      placeNextDraw(edge.firstDraw);
    }
    rig.process(0, kEdgeSamples);
    run.out = rig.out();
    run.state = rig.state();
  });
  return run;
}

class GeneratorEdge : public testing::TestWithParam<EdgeCase> {};

TEST_P(GeneratorEdge, GivesTheListedSamplesAndState) {
  const EdgeCase &edge = GetParam();
  const EdgeRun run = runEdgeCase(edge, false);
  ASSERT_EQ(run.out.size(), edge.out.size());
  for (size_t i = 0; i < edge.out.size(); ++i) {
    EXPECT_EQ(bits(run.out[i]), edge.out[i]) << "sample " << i;
  }
  EXPECT_EQ(bits(run.state.m_rate), bits(edge.rate));
  EXPECT_EQ(run.state.m_count, edge.count);
  EXPECT_EQ(run.state.m_period, edge.period);
  EXPECT_EQ(run.state.m_rise_length, edge.riseLength);
  EXPECT_EQ(bits(run.state.m_start), edge.start);
  EXPECT_EQ(bits(run.state.m_target), edge.target);

  // Between two drawing samples the inputs are not read: changing all four changes nothing.
  if (edge.period <= 0 || edge.period > kEdgeSamples) {
    const EdgeRun scrambled = runEdgeCase(edge, true);
    EXPECT_EQ(bitsOf(scrambled.out), bitsOf(run.out));
    expectSameState(run.state, scrambled.state);
  }
}

// At 44100 Hz unless the row says otherwise.
INSTANTIATE_TEST_SUITE_P(
    Driftel, GeneratorEdge,
    testing::Values(
        // Periods of 0: the value drawn is output at once and held.
        EdgeCase{"FreqZero",
                 44100.0f,
                 {0.0f, 1.0f, 0.0f, 1.0f},
                 -1,
                 4,
                 0,
                 0,
                 {kTarget1, kTarget1, kTarget1, kTarget1},
                 0x3F000000u,
                 kTarget1},
        EdgeCase{"FreqNaN",
                 44100.0f,
                 {0.0f, 1.0f, kNaN, 1.0f},
                 -1,
                 4,
                 0,
                 0,
                 {kTarget1, kTarget1, kTarget1, kTarget1},
                 0x3F000000u,
                 kTarget1},
        EdgeCase{"FreqInfinite",
                 44100.0f,
                 {0.0f, 1.0f, kInf, 1.0f},
                 -1,
                 4,
                 0,
                 0,
                 {kTarget1, kTarget1, kTarget1, kTarget1},
                 0x3F000000u,
                 kTarget1},
        EdgeCase{"FreqMinusInfinite",
                 44100.0f,
                 {0.0f, 1.0f, -kInf, 1.0f},
                 -1,
                 4,
                 0,
                 0,
                 {kTarget1, kTarget1, kTarget1, kTarget1},
                 0x3F000000u,
                 kTarget1},
        EdgeCase{"SampleRateZero",
                 0.0f,
                 {0.0f, 1.0f, 0.1f, 1.0f},
                 -1,
                 4,
                 0,
                 0,
                 {kTarget1, kTarget1, kTarget1, kTarget1},
                 0x3F000000u,
                 kTarget1},
        EdgeCase{"FreqTermAboveRate",
                 44100.0f,
                 {0.0f, 1.0f, 4410.5f, 1.0f},
                 -1,
                 4,
                 0,
                 0,
                 {kTarget1, kTarget1, kTarget1, kTarget1},
                 0x3F000000u,
                 kTarget1},
        // 44100 / (1e-45 x 10) is far beyond 2^63.
        EdgeCase{"QuotientBeyond2To63",
                 44100.0f,
                 {0.0f, 1.0f, 1e-45f, 1.0f},
                 -1,
                 4,
                 0,
                 0,
                 {kTarget1, kTarget1, kTarget1, kTarget1},
                 0x3F000000u,
                 kTarget1},
        // Negative periods and rise lengths: no ramp.
        EdgeCase{"FreqNegative",
                 44100.0f,
                 {0.0f, 1.0f, -0.1f, 0.1f},
                 -1,
                 4,
                 -44099,
                 -440,
                 {kTarget1, kTarget1, kTarget1, kTarget1},
                 0x3F000000u,
                 kTarget1},
        // The quotient 2999999940.xx less 2^32.
        EdgeCase{"QuotientFrom2To31",
                 44100.0f,
                 {0.0f, 1.0f, 1.47e-06f, 1.0f},
                 -1,
                 4,
                 -1294967356,
                 -129496737,
                 {kTarget1, kTarget1, kTarget1, kTarget1},
                 0x3F000000u,
                 kTarget1},
        // The quotient 4900000136.xx less 2^32: positive again, a ramp over 60503285 samples.
        EdgeCase{"QuotientFrom2To32",
                 44100.0f,
                 {0.0f, 1.0f, 9e-07f, 1.0f},
                 -1,
                 4,
                 605032840,
                 60503285,
                 {0x3F000000u, 0x3F000000u, 0x3EFFFFFFu, 0x3EFFFFFFu},
                 0x3F000000u,
                 kTarget1},
        // Freq x 10 equal to the rate: a draw on every sample.
        EdgeCase{"PeriodOneRiseBelowHalf",
                 44100.0f,
                 {0.0f, 1.0f, 4410.0f, 4.99f},
                 -1,
                 1,
                 1,
                 0,
                 {kTarget1, kTarget2, 0x3E45F18Cu, 0x3F4F099Eu},
                 0x3E45F18Cu,
                 0x3F4F099Eu},
        EdgeCase{"PeriodOneRiseHalf",
                 44100.0f,
                 {0.0f, 1.0f, 4410.0f, 5.0f},
                 -1,
                 1,
                 1,
                 1,
                 {0x3F000000u, kTarget1, kTarget2, 0x3E45F18Cu},
                 0x3E45F18Cu,
                 0x3F4F099Eu},
        EdgeCase{"RiseZero",
                 44100.0f,
                 {0.0f, 1.0f, 0.1f, 0.0f},
                 -1,
                 4,
                 44099,
                 0,
                 {kTarget1, kTarget1, kTarget1, kTarget1},
                 0x3F000000u,
                 kTarget1},
        EdgeCase{"RiseTen",
                 44100.0f,
                 {0.0f, 1.0f, 0.1f, 10.0f},
                 -1,
                 4,
                 44099,
                 44099,
                 {0x3F000000u, 0x3EFFFE85u, 0x3EFFFD09u, 0x3EFFFB8Eu},
                 0x3F000000u,
                 kTarget1},
        EdgeCase{"RiseTwenty",
                 44100.0f,
                 {0.0f, 1.0f, 0.1f, 20.0f},
                 -1,
                 4,
                 44099,
                 88198,
                 {0x3F000000u, 0x3EFFFF42u, 0x3EFFFE85u, 0x3EFFFDC7u},
                 0x3F000000u,
                 kTarget1},
        EdgeCase{"RiseNegative",
                 44100.0f,
                 {0.0f, 1.0f, 0.1f, -1.0f},
                 -1,
                 4,
                 44099,
                 -4409,
                 {kTarget1, kTarget1, kTarget1, kTarget1},
                 0x3F000000u,
                 kTarget1},
        EdgeCase{"MinEqualsMax",
                 44100.0f,
                 {3.0f, 3.0f, 0.1f, 1.0f},
                 -1,
                 4,
                 44099,
                 4410,
                 {0x40400000u, 0x40400000u, 0x40400000u, 0x40400000u},
                 0x40400000u,
                 0x40400000u},
        EdgeCase{"MinAboveMax",
                 44100.0f,
                 {7.0f, -3.0f, 0.1f, 1.0f},
                 -1,
                 4,
                 44099,
                 4410,
                 {0x40000000u, 0x40001288u, 0x4000250Fu, 0x40003797u},
                 0x40000000u,
                 0x40DF997Fu},
        // The ends of the draw: 0 gives Min, 32767 gives Max, whichever is larger.
        EdgeCase{"MinAboveMaxDrawZero",
                 44100.0f,
                 {7.0f, -3.0f, 0.1f, 0.0f},
                 0,
                 4,
                 44099,
                 0,
                 {0x40E00000u, 0x40E00000u, 0x40E00000u, 0x40E00000u},
                 0x40000000u,
                 0x40E00000u},
        EdgeCase{"MinAboveMaxDrawTop",
                 44100.0f,
                 {7.0f, -3.0f, 0.1f, 0.0f},
                 32767,
                 4,
                 44099,
                 0,
                 {0xC0400000u, 0xC0400000u, 0xC0400000u, 0xC0400000u},
                 0x40000000u,
                 0xC0400000u},
        EdgeCase{"DrawTop",
                 44100.0f,
                 {0.0f, 1.0f, 0.1f, 0.0f},
                 32767,
                 4,
                 44099,
                 0,
                 {0x3F800000u, 0x3F800000u, 0x3F800000u, 0x3F800000u},
                 0x3F000000u,
                 0x3F800000u}),
    [](const testing::TestParamInfo<EdgeCase> &row) { return std::string(row.param.name); });

TEST(Driftel, PlacingTheSequenceGivesTheChosenNumberNext) {
  inFreshThread([] {
    for (int32_t r : {0, 1, 41, 32767}) {
      placeNextDraw(r);
      EXPECT_EQ(nextRandom(), r);
    }
  });
}

struct ConversionCase {
  double value;
  int32_t count;
};

TEST(Driftel, ConvertToCountTruncatesAndKeepsTheLow32Bits) {
  constexpr double kTwo31 = 2147483648.0;
  constexpr double kTwo32 = 4294967296.0;
  constexpr double kTwo63 = 9223372036854775808.0;
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<ConversionCase> cases{
      {0.0, 0},
      {-0.0, 0},
      {0.999, 0},
      {-0.999, 0},
      {std::numeric_limits<double>::denorm_min(), 0},
      {1.0, 1},
      {1.5, 1},
      {-1.5, -1},
      {441.490031, 441},
      {-440.49, -440},
      {kTwo31 - 1.0, kMaxCount},
      {kTwo31 - 0.5, kMaxCount},
      {-kTwo31, kMinCount},
      {kTwo31, kMinCount},
      {kTwo31 + 0.5, kMinCount},
      {-kTwo31 - 1.0, kMaxCount},
      {kTwo32 - 1.0, -1},
      {kTwo32 - 0.5, -1},
      {kTwo32, 0},
      {kTwo32 + 5.0, 5},
      {-kTwo32 - 5.0, -5},
      {kTwo63 - 1024.0, -1024}, // the largest double below 2^63
      {-kTwo63, 0},             // fits: -2^63 itself, whose low half is 0
      {kTwo63, 0},
      {-kTwo63 - 2048.0, 0},
      {1e300, 0},
      {-1e300, 0},
      {inf, 0},
      {-inf, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {-std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const ConversionCase &c : cases) {
    EXPECT_EQ(convertToCount(c.value), c.count) << std::hexfloat << c.value;
  }
}

// A block of no samples, or a negative count, reads and writes nothing and draws nothing, even
// on the drawing sample right after open.
TEST(Driftel, EmptyAndNegativeBlocksChangeNothing) {
  for (int32_t count : {0, -1, -4, kMinCount}) {
    SCOPED_TRACE(count);
    inFreshThread([count] {
      DriftelRig rig(44100.0f, 8, {0.0f, 1.0f, 0.1f, 0.1f});
      rig.open();
      const DriftelState opened = rig.state();
      rig.process(0, count);
      EXPECT_EQ(rig.state().m_count, 0);
      EXPECT_EQ(rig.state().m_period, 0);
      rig.process(0, 2);
      const DriftelState running = rig.state();
      rig.process(2, count);
      expectSameState(running, rig.state());
      for (size_t i = 2; i < rig.out().size(); ++i) {
        EXPECT_EQ(bits(rig.out()[i]), bits(kUnwritten)) << "sample " << i;
      }
      EXPECT_EQ(bits(opened.m_rate), bits(44100.0f));
      EXPECT_EQ(nextRandom(), 18467); // the one draw took 41
    });
  }
}

// With Out on one input's buffer, each sample's inputs are read before its output overwrites
// them: the output is that of separate buffers, though it would feed every later draw otherwise.
TEST(Driftel, OutSharingAnInputBufferReadsEachSampleFirst) {
  constexpr int32_t kLength = 64;
  // A draw on every sample with no ramp: each output is that sample's own draw.
  const DriftelInputs inputs{-2.0f, 2.0f, 4410.0f, 0.0f};
  std::vector<float> separate;
  inFreshThread([&] {
    DriftelRig rig(44100.0f, kLength, inputs);
    rig.open();
    rig.process(0, kLength);
    separate = rig.out();
  });
  for (int32_t pin = 0; pin < Driftel::kOutPin; ++pin) {
    SCOPED_TRACE(testing::Message() << "Out on pin " << pin);
    inFreshThread([&] {
      DriftelRig rig(44100.0f, kLength, inputs);
      std::vector<float> &shared = rig.buffers[static_cast<size_t>(pin)];
      rig.bind(Driftel::kOutPin, shared.data());
      rig.open();
      rig.process(0, kLength / 2);
      rig.process(kLength / 2, kLength / 2);
      EXPECT_EQ(bitsOf(shared), bitsOf(separate));
    });
  }
}

// Splits a run into block sizes from 1 to 4096 drawn from a fixed seed.
std::vector<int32_t> randomBlocks(int32_t total, std::mt19937 &random) {
  std::uniform_int_distribution<int32_t> size(1, 4096);
  std::vector<int32_t> blocks;
  for (int32_t left = total; left > 0;) {
    blocks.push_back(std::min(left, size(random)));
    left -= blocks.back();
  }
  return blocks;
}

// Inputs from a sample on; the first breakpoint is at sample 0.
struct Breakpoint {
  size_t from;
  DriftelInputs inputs;
};

struct SplitRegime {
  const char *name;
  int32_t length;
  std::vector<Breakpoint> breakpoints;
};

std::vector<float> runInBlocks(const SplitRegime &regime, const std::vector<int32_t> &blocks) {
  std::vector<float> out;
  inFreshThread([&] {
    DriftelRig rig(44100.0f, static_cast<size_t>(regime.length), regime.breakpoints[0].inputs);
    for (const Breakpoint &breakpoint : regime.breakpoints) {
      rig.setInputs(breakpoint.inputs, breakpoint.from);
    }
    rig.open();
    int32_t position = 0;
    for (int32_t count : blocks) {
      rig.process(position, count);
      position += count;
    }
    out = rig.out();
  });
  return out;
}

TEST(Driftel, ARunSplitIntoBlocksOfAnySizeGivesTheSameSamples) {
  constexpr uint32_t kSeed = 20261211u;
  std::cout << "block size seed " << kSeed << "\n";
  std::mt19937 random(kSeed);
  const std::vector<SplitRegime> regimes{
      {"worked example", 100000, {{0, {0.0f, 1.0f, 0.1f, 0.1f}}}},
      {"rise 10, period 100", 30000, {{0, {-1.0f, 1.0f, 44.1f, 10.0f}}}},
      {"rise 0, period 100", 30000, {{0, {-1.0f, 1.0f, 44.1f, 0.0f}}}},
      {"rise 20, a short period", 30000, {{0, {5.0f, -5.0f, 119.1891892f, 20.0f}}}},
      {"period 1", 20000, {{0, {0.0f, 1.0f, 4410.0f, 5.0f}}}},
      // Breakpoints inside periods, at block-sized distances and on every kind of period.
      {"changing inputs",
       60000,
       {{0, {0.0f, 1.0f, 44.1f, 5.0f}},
        {4321, {-3.0f, 3.0f, 441.0f, 10.0f}},
        {9000, {2.0f, 2.0f, 4410.0f, 0.0f}},
        {9050, {0.0f, 100.0f, 4410.0f, 5.0f}},
        {12000, {7.0f, -3.0f, 9.0f, 2.5f}},
        {30001, {0.0f, 1.0f, 0.0f, 1.0f}}}},
      // NaNs of both signs and with payloads on every input, where they meet on draws, on ramps
      // between two NaNs and on draws every sample; a NaN Freq last, since it ends the draws.
      {"NaNs on every input",
       20000,
       {{0, {kMinusPayload, 1.0f, 44.1f, 10.0f}},
        {250, {1.0f, kNaN, 44.1f, 10.0f}},
        {777, {kPlusPayload, -kNaN, 44.1f, 20.0f}},
        {1500, {-1.0f, 1.0f, 44.1f, kMinusPayload}},
        {2100, {kNaN, kMinusPayload, 4410.0f, 0.0f}},
        {2300, {0.0f, 1.0f, 4410.0f, 0.0f}},
        {2500, {-kNaN, 1.0f, 4410.0f, 5.0f}},
        {2700, {0.0f, 1.0f, 44.1f, 10.0f}},
        {15000, {0.0f, 1.0f, kPlusPayload, 1.0f}}}},
  };
  for (const SplitRegime &regime : regimes) {
    SCOPED_TRACE(regime.name);
    const std::vector<float> whole = runInBlocks(regime, {regime.length});
    EXPECT_EQ(std::count(whole.begin(), whole.end(), kUnwritten), 0);
    for (int split = 0; split < 3; ++split) {
      const std::vector<int32_t> blocks = randomBlocks(regime.length, random);
      SCOPED_TRACE(testing::Message() << blocks.size() << " blocks");
      EXPECT_EQ(bitsOf(runInBlocks(regime, blocks)), bitsOf(whole));
    }
  }
}

// Past 2^31 samples after a draw on a period of 0 or less, the counter is negative: the output
// holds the target, and the counter goes on so the next draw comes 2^32 + m_period samples
// after the last. The state is placed near those points through the test seam.
struct WrapCase {
  const char *name;
  int32_t count;
  int32_t period;
  int32_t riseLength;
  int32_t drawAt; // the sample of the block that draws; -1: none
};

TEST(Driftel, ANegativeCountHoldsTheTargetAndCountsOnToTheNextDraw) {
  constexpr uint32_t kHeld = 0x40400000u; // 3.0, the target before the draw
  const std::vector<WrapCase> cases{
      {"period 0 crossing 2^31, no ramp", kMaxCount - 2, 0, 0, -1},
      {"period 0 crossing 2^31, negative ramp", kMaxCount - 2, 0, -440, -1},
      {"period 0, rise length past the count", kMaxCount - 2, 0, kMaxCount, -1},
      {"period 0 reaching the wrap", -3, 0, 0, 3},
      {"negative period reaching its draw", -44099 - 5, -44099, -440, 5},
      // A negative period with a negative Rise gives a positive rise length.
      {"negative period with a ramp", -44099 - 2, -44099, 4410, 2},
      {"negative period crossing 2^31", kMaxCount - 1, -44099, 4410, -1},
  };
  constexpr int32_t kSamples = 8;
  for (const WrapCase &c : cases) {
    SCOPED_TRACE(c.name);
    inFreshThread([&] {
      // Draws give a period of 0 and a rise length of 0: the new target at once.
      DriftelRig rig(44100.0f, kSamples, {0.0f, 1.0f, 0.0f, 1.0f});
      rig.open();
      DriftelState &state = rig.state();
      state.m_count = c.count;
      state.m_period = c.period;
      state.m_rise_length = c.riseLength;
      state.m_start = -1.0f;
      state.m_target = 3.0f;
      rig.process(0, kSamples);
      const int32_t held = c.drawAt < 0 ? kSamples : c.drawAt;
      for (int32_t i = 0; i < kSamples; ++i) {
        EXPECT_EQ(bits(rig.out()[static_cast<size_t>(i)]), i < held ? kHeld : kTarget1)
            << "sample " << i;
      }
      if (c.drawAt < 0) {
        EXPECT_EQ(state.m_count, static_cast<int32_t>(static_cast<uint32_t>(c.count) + kSamples));
        EXPECT_EQ(state.m_period, c.period);
        EXPECT_EQ(nextRandom(), 41);
      } else {
        EXPECT_EQ(state.m_count, kSamples - c.drawAt);
        EXPECT_EQ(state.m_period, 0);
        // The ramp starts from the target, or from the midpoint after a period of 0.
        EXPECT_EQ(bits(state.m_start), c.period == 0 ? 0x3F000000u : kHeld);
        EXPECT_EQ(nextRandom(), 18467);
      }
    });
  }
}

} // namespace
