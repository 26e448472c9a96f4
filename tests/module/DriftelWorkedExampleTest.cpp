#include "Driftel.h"
#include "RecordingHost.h"

#include <gtest/gtest.h>

#include <bit>
#include <thread>
#include <vector>

namespace {

uint32_t bits(float value) { return std::bit_cast<uint32_t>(value); }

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

  EXPECT_EQ(bits(out[0]), bits(0.5f));
  EXPECT_EQ(bits(out[1]), 0x3EFF6BC4u);
  EXPECT_EQ(bits(out[2]), 0x3EFED787u);
  EXPECT_EQ(bits(out[3]), 0x3EFE434Bu);
  EXPECT_EQ(bits(out[440]), 0x3B1C1ED3u);
  for (int i = 441; i <= 44098; ++i) {
    ASSERT_EQ(bits(out[static_cast<size_t>(i)]), 0x3AA40148u) << "sample " << i;
  }
  EXPECT_EQ(bits(out[44099]), 0x3AA40148u);
  EXPECT_EQ(bits(out[44100]), 0x3B2591D7u);
  EXPECT_EQ(bits(out[88198 + 441]), bits(0.193304241f));
  EXPECT_EQ(bits(out[132297 + 441]), bits(0.808740497f));
  EXPECT_EQ(bits(out[88197]), 0x3F104721u);
}

} // namespace
