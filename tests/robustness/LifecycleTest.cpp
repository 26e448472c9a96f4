// Whole instance lives as a host drives them through the exports and the record, including the
// calls a careless host makes: odd pin counts, a second open, naming pins that do not exist,
// closing without opening. Under AddressSanitizer and valgrind these also prove no leak.
#include "DriftelExports.h"
#include "RecordingHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

namespace {

constexpr int32_t kLifecyclePins = 5;
constexpr int32_t kBlock = 16;

int32_t dispatch(QNPlugin *plugin, int32_t opcode, int32_t index = 0, int32_t value = 0,
                 void *ptr = nullptr, float opt = 0.0f) {
  return plugin->dispatcher_callback(plugin, opcode, index, value, ptr, opt);
}

// The host's side of one instance: buffers of one block, stored in the pin variables.
struct Buffers {
  std::vector<std::vector<float>> pins{kLifecyclePins, std::vector<float>(kBlock, 0.0f)};

  void connect(QNPlugin *plugin) {
    for (int32_t pin = 0; pin < kLifecyclePins; ++pin) {
      QNPinProperties properties{};
      ASSERT_EQ(dispatch(plugin, MOD_GET_PIN_PROPERTIES, pin, 0, &properties), 1);
      *static_cast<float **>(properties.variable_ptr) = pins[static_cast<size_t>(pin)].data();
    }
  }
  void setInputs(float min, float max, float freq, float rise) {
    const float values[kLifecyclePins - 1] = {min, max, freq, rise};
    for (size_t pin = 0; pin + 1 < kLifecyclePins; ++pin) {
      std::fill(pins[pin].begin(), pins[pin].end(), values[pin]);
    }
  }
  std::vector<float> &out() { return pins[kLifecyclePins - 1]; }
};

void deliver(QNPlugin *plugin, int32_t type, int32_t value_1, intptr_t ptr) {
  QNEvent event{};
  event.event_type = type;
  event.value_1 = value_1;
  event.ptr = reinterpret_cast<void *>(ptr);
  plugin->event_callback(plugin->object, &event);
}

struct PinCountCase {
  const char *name;
  QNHostResult count;    // the host's answer to HOST_PIN_COUNT
  bool out_is_announced; // "Out" exists, so its stream status is sent
};

// By name: the default printer would dump the record's bytes, padding included.
void PrintTo(const PinCountCase &testCase, std::ostream *out) { *out << testCase.name; }

class LifecycleWithPinCount : public testing::TestWithParam<PinCountCase> {};

// Whatever pin count the host reports, the instance opens, processes, takes events naming any
// pin, opens again and closes without a fault; the generator does not depend on the pins.
TEST_P(LifecycleWithPinCount, OpensProcessesTakesEventsAndCloses) {
  const PinCountCase &param = GetParam();
  RecordingHost host;
  FailedCheckRecorder reports;
  host.answer(HOST_PIN_COUNT, param.count);
  QNPlugin *plugin = makeModule(0, QN_MODULE_TYPE_AUDIO, RecordingHost::callback(), nullptr);
  ASSERT_NE(plugin, nullptr);
  Buffers buffers;
  buffers.connect(plugin);
  buffers.setInputs(2.0f, 4.0f, 4410.0f, 0.0f);

  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(testing::Message() << "open " << open + 1);
    host.clear();
    EXPECT_EQ(dispatch(plugin, MOD_OPEN), 0);
    EXPECT_EQ(host.callsWith(HOST_PIN_STATUS).size(), param.out_is_announced ? 1u : 0u);
    std::fill(buffers.out().begin(), buffers.out().end(), -1.0f);
    plugin->process_routine(plugin->object, 0, kBlock);
    // Period 1 and no ramp: every sample outputs its own draw, between Min and Max.
    for (float sample : buffers.out()) {
      EXPECT_GE(sample, 2.0f);
      EXPECT_LE(sample, 4.0f);
    }
    for (intptr_t pin : {intptr_t{-1}, intptr_t{0}, intptr_t{4}, intptr_t{5}, intptr_t{6},
                         intptr_t{65536}, intptr_t{std::numeric_limits<int32_t>::max()}}) {
      deliver(plugin, EV_PIN_STATUS, PIN_STATUS_TRANSIENT, pin);
    }
  }
  EXPECT_EQ(dispatch(plugin, MOD_CLOSE), 1);
}

INSTANTIATE_TEST_SUITE_P(
    PinCounts, LifecycleWithPinCount,
    testing::Values(PinCountCase{"Minus1", -1, false}, PinCountCase{"Zero", 0, false},
                    PinCountCase{"Three", 3, false}, PinCountCase{"Four", 4, false},
                    PinCountCase{"Five", 5, true}, PinCountCase{"Seven", 7, true},
                    PinCountCase{"Max", 65536, true}, PinCountCase{"OverMax", 65537, false},
                    PinCountCase{"Int32Max", std::numeric_limits<int32_t>::max(), false},
                    PinCountCase{"Int32Min", std::numeric_limits<int32_t>::min(), false}),
    [](const testing::TestParamInfo<PinCountCase> &testCase) { return testCase.param.name; });

// A second open restarts the generator from the midpoint; the record stays where it was.
TEST(Lifecycle, SecondOpenRestartsFromTheMidpointAndKeepsTheRecord) {
  RecordingHost host;
  host.answer(HOST_PIN_COUNT, kLifecyclePins);
  QNPlugin *plugin = makeModule(0, QN_MODULE_TYPE_AUDIO, RecordingHost::callback(), nullptr);
  Buffers buffers;
  buffers.connect(plugin);
  buffers.setInputs(0.0f, 1.0f, 1.0f, 10.0f); // a long ramp from the midpoint
  const QNPlugin before = *plugin;
  for (int open = 0; open < 3; ++open) {
    dispatch(plugin, MOD_OPEN);
    plugin->process_routine(plugin->object, 0, kBlock);
    EXPECT_EQ(std::bit_cast<uint32_t>(buffers.out()[0]), std::bit_cast<uint32_t>(0.5f));
  }
  EXPECT_EQ(plugin->object, before.object);
  EXPECT_EQ(plugin->dispatcher_callback, before.dispatcher_callback);
  EXPECT_EQ(dispatch(plugin, MOD_CLOSE), 1);
}

// Closing an instance that was never opened, or that has no host, frees it all the same.
TEST(Lifecycle, ClosesWithoutOpenAndWithoutHost) {
  for (bool withHost : {true, false}) {
    for (bool opened : {false, true}) {
      SCOPED_TRACE(testing::Message() << "host " << withHost << ", opened " << opened);
      RecordingHost host;
      host.answer(HOST_PIN_COUNT, kLifecyclePins);
      QNPlugin *plugin = makeModule(0, QN_MODULE_TYPE_AUDIO,
                                    withHost ? RecordingHost::callback() : nullptr, nullptr);
      Buffers buffers;
      buffers.connect(plugin);
      if (opened) {
        dispatch(plugin, MOD_OPEN);
      }
      plugin->process_routine(plugin->object, 0, kBlock);
      deliver(plugin, EV_PIN_STATUS, PIN_STATUS_STREAMING, 4);
      EXPECT_EQ(dispatch(plugin, MOD_CLOSE), 1);
    }
  }
}

// Many instances alive at once, opened, processed in turn and closed in a shuffled order.
TEST(Lifecycle, ManyInstancesCloseInAnyOrder) {
  const unsigned seed = 20261211u;
  SCOPED_TRACE(testing::Message() << "shuffle seed " << seed);
  std::mt19937 random(seed);
  RecordingHost host;
  host.answer(HOST_PIN_COUNT, kLifecyclePins);
  constexpr int kInstances = 500;
  std::vector<QNPlugin *> plugins;
  std::vector<std::unique_ptr<Buffers>> buffers;
  for (int i = 0; i < kInstances; ++i) {
    plugins.push_back(makeModule(0, QN_MODULE_TYPE_AUDIO, RecordingHost::callback(), nullptr));
    ASSERT_NE(plugins.back(), nullptr);
    buffers.push_back(std::make_unique<Buffers>());
    buffers.back()->connect(plugins.back());
    buffers.back()->setInputs(0.0f, static_cast<float>(i), 441.0f, 5.0f);
    dispatch(plugins.back(), MOD_OPEN);
  }
  for (int block = 0; block < 4; ++block) {
    for (QNPlugin *plugin : plugins) {
      plugin->process_routine(plugin->object, 0, kBlock);
    }
  }
  std::vector<size_t> order(plugins.size());
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::shuffle(order.begin(), order.end(), random);
  for (size_t i : order) {
    EXPECT_EQ(dispatch(plugins[i], MOD_CLOSE), 1);
  }
}

} // namespace
