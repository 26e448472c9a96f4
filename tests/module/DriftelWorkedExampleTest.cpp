#include "Driftel.h"
#include "DriftelRandom.h"
#include "DriftelRig.h"
#include "WorkedExample.h"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

namespace {

// Min 0, Max 1, Freq 0.1, Rise 0.1 at 44100 Hz, one instance in a fresh thread.
TEST(DriftelWorkedExample, MatchesEveryListedValueBitForBit) {
  std::vector<float> out;
  DriftelState afterFirstDraw{};
  inFreshThread([&] {
    DriftelRig rig(44100.0f, 140000, {0.0f, 1.0f, 0.1f, 0.1f});
    rig.open();
    rig.process(0, 1);
    afterFirstDraw = rig.state();
    rig.process(1, 140000 - 1);
    out = rig.out();
  });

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
