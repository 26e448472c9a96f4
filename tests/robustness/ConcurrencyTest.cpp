// Instances processed at the same time in several threads give exactly what they give alone:
// the only shared state, the random sequence, is per thread. Run under ThreadSanitizer too.
#include "DriftelExports.h"
#include "RecordingHost.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr int32_t kPins = 5;

struct InstanceSetup {
  float sample_rate;
  float min;
  float max;
  float freq;
  float rise;
};

// One thread's work: its instances, processed block by block in turn, for a number of blocks.
struct ThreadSetup {
  std::vector<InstanceSetup> instances;
  int32_t block_size;
  int32_t blocks;
};

// A host's view of one instance: the record and the five buffers stored in its pin variables.
class HostedDriftel {
public:
  HostedDriftel(const InstanceSetup &setup, int32_t block_size)
      : m_plugin(makeModule(0, QN_MODULE_TYPE_AUDIO, RecordingHost::callback(), nullptr)) {
    m_buffers.assign(kPins, std::vector<float>(static_cast<size_t>(block_size)));
    dispatch(MOD_SET_SAMPLE_RATE, 0, nullptr, setup.sample_rate);
    dispatch(MOD_SET_BLOCK_SIZE, block_size, nullptr, 0.0f);
    dispatch(MOD_OPEN, 0, nullptr, 0.0f);
    const float inputs[kPins - 1] = {setup.min, setup.max, setup.freq, setup.rise};
    for (int32_t pin = 0; pin < kPins; ++pin) {
      QNPinProperties properties{};
      m_plugin->dispatcher_callback(m_plugin, MOD_GET_PIN_PROPERTIES, pin, 0, &properties, 0.0f);
      std::vector<float> &buffer = m_buffers[static_cast<size_t>(pin)];
      *static_cast<float **>(properties.variable_ptr) = buffer.data();
      if (pin < kPins - 1) {
        std::fill(buffer.begin(), buffer.end(), inputs[pin]);
      }
    }
  }
  ~HostedDriftel() { dispatch(MOD_CLOSE, 0, nullptr, 0.0f); }
  HostedDriftel(const HostedDriftel &) = delete;
  HostedDriftel &operator=(const HostedDriftel &) = delete;

  void processBlock(std::vector<float> &output) {
    const auto count = static_cast<int32_t>(m_buffers[0].size());
    m_plugin->process_routine(m_plugin->object, 0, count);
    const std::vector<float> &out = m_buffers[kPins - 1];
    output.insert(output.end(), out.begin(), out.end());
  }

private:
  void dispatch(int32_t opcode, int32_t value, void *ptr, float opt) {
    m_plugin->dispatcher_callback(m_plugin, opcode, 0, value, ptr, opt);
  }

  QNPlugin *m_plugin;
  std::vector<std::vector<float>> m_buffers;
};

// Runs one thread's work in the calling thread; returns each instance's output in turn.
std::vector<std::vector<float>> runThreadSetup(const ThreadSetup &setup,
                                               const std::function<void()> &beforeBlocks) {
  RecordingHost host;
  host.answer(HOST_PIN_COUNT, kPins);
  std::vector<std::unique_ptr<HostedDriftel>> instances;
  for (const InstanceSetup &instance : setup.instances) {
    instances.push_back(std::make_unique<HostedDriftel>(instance, setup.block_size));
  }
  beforeBlocks();
  std::vector<std::vector<float>> outputs(instances.size());
  for (int32_t block = 0; block < setup.blocks; ++block) {
    for (size_t i = 0; i < instances.size(); ++i) {
      instances[i]->processBlock(outputs[i]);
    }
  }
  return outputs;
}

// The same work alone, in a fresh thread of its own, so its random sequence starts afresh.
std::vector<std::vector<float>> runAlone(const ThreadSetup &setup) {
  std::vector<std::vector<float>> result;
  std::thread([&] { result = runThreadSetup(setup, [] {}); }).join();
  return result;
}

bool sameBits(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Periods of a few samples so that every block draws, and so reads the random state, often.
const std::vector<ThreadSetup> kThreadSetups{
    {{{44100.0f, 0.0f, 1.0f, 441.0f, 0.5f}}, 64, 400},
    {{{48000.0f, -3.0f, 7.0f, 480.0f, 10.0f}, {48000.0f, 5.0f, 5.0f, 100.0f, 1.0f}}, 32, 600},
    {{{22050.0f, 7.0f, -3.0f, 2205.0f, 0.0f}}, 17, 1000},
    {{{44100.0f, 0.0f, 1.0f, 4410.0f, 20.0f},
      {8000.0f, -1.0f, 1.0f, 80.0f, 3.0f},
      {96000.0f, 0.0f, 100.0f, 960.0f, 9.0f}},
     128,
     150},
};

TEST(Concurrency, InstancesInSeveralThreadsGiveTheOutputTheyGiveAlone) {
  std::vector<std::vector<std::vector<float>>> alone;
  for (const ThreadSetup &setup : kThreadSetups) {
    alone.push_back(runAlone(setup));
  }
  // Every setup runs twice at once, so two threads also share nothing with identical work.
  const size_t threads = kThreadSetups.size() * 2;
  std::barrier start(static_cast<std::ptrdiff_t>(threads));
  std::vector<std::vector<std::vector<float>>> together(threads);
  std::vector<std::thread> workers;
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      together[t] =
          runThreadSetup(kThreadSetups[t % kThreadSetups.size()], [&] { start.arrive_and_wait(); });
    });
  }
  for (std::thread &worker : workers) {
    worker.join();
  }
  for (size_t t = 0; t < threads; ++t) {
    const auto &expected = alone[t % kThreadSetups.size()];
    ASSERT_EQ(together[t].size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "thread " << t << ", instance " << i);
      EXPECT_FALSE(expected[i].empty());
      EXPECT_TRUE(sameBits(together[t][i], expected[i]));
    }
  }
}

// Instances in one thread share its sequence: the second one's draws continue the first's.
TEST(Concurrency, InstancesInOneThreadShareItsSequenceInTheOrderTheyDraw) {
  const InstanceSetup everySample{44100.0f, 0.0f, 32767.0f, 4410.0f, 0.0f}; // draws per sample
  const ThreadSetup both{{everySample, everySample}, 4, 2};
  const ThreadSetup one{{everySample}, 8, 2};
  const auto shared = runAlone(both);
  const auto single = runAlone(one);
  // One instance alone draws r1..r16; two in turn take r1..r4, r5..r8 (first, second), ...
  std::vector<float> interleaved;
  for (int32_t block = 0; block < 2; ++block) {
    for (size_t i = 0; i < 2; ++i) {
      const auto begin = shared[i].begin() + block * 4;
      interleaved.insert(interleaved.end(), begin, begin + 4);
    }
  }
  ASSERT_EQ(single[0].size(), 16u);
  EXPECT_TRUE(sameBits(interleaved, single[0]));
}

// Failed checks reported from several threads at once all arrive, without a data race.
TEST(Concurrency, FailedChecksFromSeveralThreadsAreAllReported) {
  FailedCheckRecorder recorder;
  constexpr int kThreads = 4;
  constexpr int kEvents = 50;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([] {
      RecordingHost host;
      host.setSampleClock(100);
      QNPlugin *plugin = makeModule(0, QN_MODULE_TYPE_AUDIO, RecordingHost::callback(), nullptr);
      for (int i = 0; i < kEvents; ++i) {
        QNEvent event{};
        event.time_stamp = 99; // one sample late: one report each
        event.event_type = EV_DATA;
        plugin->event_callback(plugin->object, &event);
      }
      plugin->dispatcher_callback(plugin, MOD_CLOSE, 0, 0, nullptr, 0.0f);
    });
  }
  for (std::thread &worker : workers) {
    worker.join();
  }
  const std::vector<FailedCheck> reports = recorder.reports();
  ASSERT_EQ(reports.size(), static_cast<size_t>(kThreads * kEvents));
  EXPECT_EQ(reports.front(), (FailedCheck{"e->time_stamp == SampleClock()", "QNModule_base", 238}));
}

} // namespace
