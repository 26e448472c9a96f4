#include "Driftel.h"
#include "DriftelRandom.h"
#include "DriftelRig.h"
#include "RecordingHost.h"
#include "WorkedExample.h"

#include <gtest/gtest.h>

#include <bit>
#include <thread>
#include <vector>

namespace {

// Min 0, Max 1, Freq 0.1, Rise 0.1 at 44100 Hz, one instance in a fresh thread.
TEST(DriftelWorkedExample, MatchesEveryListedValueBitForBit) {
  std::vector<float> out;
  DriftelState afterFirstDraw{};
  std::thread([&] {
    RecordingHost host;
    host.answer(HOST_PIN_COUNT, 5);
    Driftel module(RecordingHost::callback(), nullptr);
    module.dispatcher(MOD_SET_SAMPLE_RATE, 0, 0, nullptr, 44100.0f);
    module.dispatcher(MOD_OPEN, 0, 0, nullptr, 0.0f);
    constexpr int32_t kLength = 140000;
    std::vector<float> min(kLength, 0.0f), max(kLength, 1.0f), freq(kLength, 0.1f),
        rise(kLength, 0.1f);
    out.assign(kLength, -1.0f);
    float *buffers[5] = {min.data(), max.data(), freq.data(), rise.data(), out.data()};
    QNPinProperties properties{};
    for (int32_t pin = 0; pin < 5; ++pin) {
      ASSERT_TRUE(module.getPinProperties(pin, &properties));
      *static_cast<float **>(properties.variable_ptr) = buffers[pin];
    }
    module.plugin()->process_routine(module.plugin()->object, 0, 1);
    afterFirstDraw = module.generatorState();
    module.plugin()->process_routine(module.plugin()->object, 1, kLength - 1);
  }).join();

  EXPECT_EQ(afterFirstDraw.m_period, 44099);
  EXPECT_EQ(afterFirstDraw.m_rise_length, 441);
  EXPECT_EQ(bits(afterFirstDraw.m_start), bits(0.5f));
  EXPECT_EQ(bits(afterFirstDraw.m_target), 0x3AA40148u);

  WorkedExample::expectOutput(out);
}

// Each of the example's first four draws: on which sample it comes, the ramp it starts from, the
// number it takes and the target that gives; and no other draw in between.
TEST(DriftelWorkedExample, DrawsEvery44099SamplesFromTheThreadsSequence) {
  struct Draw {
    int32_t sample;
    uint32_t start;
    uint32_t target; // from the thread's 1st to 4th numbers: 41, 18467, 6334, 26500
  };
  constexpr Draw kDraws[] = {{0, 0x3F000000u, 0x3AA40148u},
                             {44099, 0x3AA40148u, 0x3F104721u},
                             {88198, 0x3F104721u, 0x3E45F18Cu},
                             {132297, 0x3E45F18Cu, 0x3F4F099Eu}};
  EXPECT_EQ(kDraws[2].target, bits(0.193304241f));
  EXPECT_EQ(kDraws[3].target, bits(0.808740497f));
  inFreshThread([&] {
    DriftelRig rig(44100.0f, 132300, {0.0f, 1.0f, 0.1f, 0.1f});
    rig.open();
    int32_t position = 0;
    for (const Draw &draw : kDraws) {
      SCOPED_TRACE(testing::Message() << "draw at " << draw.sample);
      rig.process(position, draw.sample - position);
      // The counter reaches the period on the drawing sample and no earlier.
      EXPECT_EQ(rig.state().m_count, rig.state().m_period);
      rig.process(draw.sample, 1);
      position = draw.sample + 1;
      EXPECT_EQ(rig.state().m_count, 1);
      EXPECT_EQ(rig.state().m_period, 44099);
      EXPECT_EQ(rig.state().m_rise_length, 441);
      EXPECT_EQ(bits(rig.state().m_start), draw.start);
      EXPECT_EQ(bits(rig.state().m_target), draw.target);
      EXPECT_EQ(bits(rig.out()[static_cast<size_t>(draw.sample)]), draw.start);
    }
    // Four draws took four numbers: the fifth is next.
    EXPECT_EQ(nextRandom(), 19169);
  });
}

} // namespace
