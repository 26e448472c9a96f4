#include "QNModuleInstance.h"
#include "QNBlockSizer.h"
#include "QNHostError.h"
#include "QNModuleLibrary.h"
#include "QNRenderer.h"
#include "TestFiles.h"
#include "WorkedExample.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <iostream>
#include <thread>
#include <vector>

namespace {

// Renders a module's first output pin. Driftel's random sequence is per thread, so each render
// runs in a thread of its own and starts from the sequence's first number.
std::vector<float> renderInFreshThread(const char *library_path, uint64_t samples,
                                       QNBlockSizer sizer, float rate = 44100.0f,
                                       uint64_t *process_calls = nullptr) {
  std::vector<float> out;
  std::thread([&] {
    QNModuleLibrary library(library_path);
    QNModuleInstance instance(library);
    instance.setSampleRate(rate);
    instance.setBlockSize(sizer.maximum());
    instance.readPinTable();
    instance.open();
    int32_t out_pin = -1;
    for (const QNPinInfo &pin : instance.pins()) {
      if (pin.direction == DIR_OUTPUT && out_pin < 0) {
        out_pin = pin.index;
      }
    }
    QNRenderer renderer(instance, samples, sizer);
    while (const auto block = renderer.next()) {
      const auto buffer = instance.buffer(out_pin);
      out.insert(out.end(), buffer.begin(), buffer.begin() + block->count);
    }
    if (process_calls != nullptr) {
      *process_calls = instance.counters().process_calls;
    }
  }).join();
  return out;
}

void expectSameSamples(const std::vector<float> &out, const std::vector<float> &reference) {
  ASSERT_EQ(out.size(), reference.size());
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(bits(out[i]), bits(reference[i])) << "sample " << i;
  }
}

// The values listed for Min 0, Max 1, Freq 0.1, Rise 0.1 at 44100 Hz.
void expectWorkedExample(const std::vector<float> &out) { WorkedExample::expectOutput(out); }

TEST(QNModuleInstance, DriftelAtItsDefaultTextsGivesTheWorkedExample) {
  expectWorkedExample(renderInFreshThread(DRIFTEL_LIBRARY, 140000, QNBlockSizer(512)));
}

TEST(QNModuleInstance, BlockSizesDoNotChangeASample) {
  const std::vector<float> reference =
      renderInFreshThread(DRIFTEL_LIBRARY, 140000, QNBlockSizer(140000));
  expectWorkedExample(reference);
  constexpr uint64_t seed = 20261211;
  std::cout << "random block sizes, seed " << seed << "\n";
  for (const int32_t maximum : {1, 7, 441, 4096}) {
    SCOPED_TRACE("random blocks up to " + std::to_string(maximum) + ", seed " +
                 std::to_string(seed));
    const std::vector<float> out =
        renderInFreshThread(DRIFTEL_LIBRARY, 140000, QNBlockSizer(maximum, seed));
    expectSameSamples(out, reference);
  }
}

// The checks compare renders split into calls with whole ones, so the renderer must make every
// call of every block, and the splits must not show in the output.
TEST(QNModuleInstance, SplitBlocksAreRenderedInTheirCallsWithoutChangingASample) {
  const std::vector<float> reference =
      renderInFreshThread(DRIFTEL_LIBRARY, 140000, QNBlockSizer(140000));
  constexpr uint64_t seed = 20261213;
  for (const QNBlockPattern pattern :
       {QNBlockPattern::RandomSplits, QNBlockPattern::FixedSplits, QNBlockPattern::FixedSingles}) {
    SCOPED_TRACE("pattern " + std::to_string(static_cast<int>(pattern)));
    uint64_t process_calls = 0;
    const std::vector<float> out = renderInFreshThread(
        DRIFTEL_LIBRARY, 140000, QNBlockSizer(pattern, 441, seed, ~seed), 44100.0f, &process_calls);
    QNBlockSizer replay(pattern, 441, seed, ~seed);
    QNBlockCalls calls;
    uint64_t expected_calls = 0;
    for (uint64_t left = 140000; left > 0;) {
      left -= static_cast<uint64_t>(replay.next(left, calls));
      expected_calls += calls.size();
    }
    EXPECT_EQ(process_calls, expected_calls);
    EXPECT_GT(process_calls, 140000u / 441u + 1u);
    expectSameSamples(out, reference);
  }
}

TEST(QNModuleInstance, OpenAnnouncesTheOutputAndInstallsTheRoutine) {
  std::thread([] {
    QNModuleLibrary library(DRIFTEL_LIBRARY);
    QNModuleInstance instance(library);
    const QNProcessRoutine idle = instance.processRoutine();
    instance.recordHostCalls(true);
    instance.setStartClock(123456);
    instance.open();
    std::vector<int32_t> opcodes;
    for (const QNHostCall &call : instance.hostCalls()) {
      opcodes.push_back(call.opcode);
    }
    EXPECT_EQ(opcodes, (std::vector<int32_t>{HOST_PROCESS_CHANGED, HOST_PIN_COUNT,
                                             HOST_SAMPLE_CLOCK, HOST_PIN_STATUS}));
    EXPECT_NE(instance.processRoutine(), idle);
    EXPECT_EQ(instance.processRoutine(), instance.record()->process_routine);
    ASSERT_EQ(instance.statusNotifications().size(), 1u);
    const QNPinNotification status = instance.statusNotifications().front();
    EXPECT_EQ(status.pin, 4);
    EXPECT_EQ(status.value, PIN_STATUS_STREAMING);
    EXPECT_EQ(status.stamp, 123456u);
    EXPECT_EQ(instance.close(), 1);
    EXPECT_TRUE(instance.isClosed());
    EXPECT_EQ(instance.record(), nullptr);
  }).join();
}

} // namespace

namespace {

// A host holding more or fewer pins than Driftel declares: extra pins get buffers of their own,
// and every declared pin keeps a buffer, so the module never writes through a null variable.
TEST(QNModuleInstance, HostPinCountOtherThanTheTable) {
  for (const int32_t count : {0, 3, 5, 7}) {
    SCOPED_TRACE("host pin count " + std::to_string(count));
    std::thread([count] {
      QNModuleLibrary library(DRIFTEL_LIBRARY);
      QNModuleInstance instance(library);
      instance.setBlockSize(256);
      instance.readPinTable();
      instance.setHostPinCount(count);
      instance.recordHostCalls(true);
      instance.open();
      EXPECT_EQ(instance.dispatch(MOD_GET_PIN_PROPERTIES, 5, 0, nullptr), 0);
      instance.process(256);
      // The output buffer is the module's whatever the count: sample 1 is the first ramp step.
      EXPECT_EQ(bits(instance.buffer(4)[1]), 0x3EFF6BC4u);
      EXPECT_EQ(instance.buffer(std::max(count, 5) - 1).size(), 256u);
      EXPECT_THROW(instance.buffer(std::max(count, 5)), QNHostError);
      int32_t reported = -1;
      for (const QNHostCall &call : instance.hostCalls()) {
        if (call.opcode == HOST_PIN_COUNT) {
          reported = static_cast<int32_t>(call.result);
        }
      }
      EXPECT_EQ(reported, count);
    }).join();
  }
}

} // namespace

namespace {

// A module may call the host from a thread of its own while the host's thread runs blocks and
// reads what the callback kept: no call may be lost, and the host's reads must stay whole.
TEST(QNModuleInstance, HostCallsFromAModuleThreadAreAllKeptWhileBlocksRun) {
  static constexpr int32_t kCalls = 50000;
  static constexpr int32_t kMark = 0x5EED;
  for (const QNChecking checking : {QNChecking::Plain, QNChecking::Guarded}) {
    SCOPED_TRACE(checking == QNChecking::Plain ? "plain" : "guarded");
    std::thread([checking] {
      QNModuleLibrary library(DRIFTEL_LIBRARY);
      QNModuleInstance instance(library, checking);
      instance.setBlockSize(64);
      instance.open();
      instance.recordHostCalls(true);
      std::atomic<bool> done = false;
      std::thread module_thread([&] {
        const qnaudioMasterCallback host = QNModuleInstance::hostCallback();
        for (int32_t i = 0; i < kCalls; ++i) {
          host(instance.record(), HOST_PIN_STATUS, 0, kMark, nullptr, 0.0f);
          // Far ahead of any block this test runs, so every event stays queued.
          QNEvent event{};
          event.time_stamp = static_cast<uint32_t>(
                                 host(instance.record(), HOST_SAMPLE_CLOCK, 0, 0, nullptr, 0.0f)) +
                             (1u << 30);
          event.value_1 = kMark;
          host(instance.record(), HOST_ADD_EVENT, 0, kMark, &event, 0.0f);
        }
        done = true;
      });
      uint64_t blocks = 0;
      while (!done) {
        instance.process(64);
        EXPECT_LE(instance.counters().host_calls[HOST_PIN_STATUS],
                  static_cast<uint64_t>(kCalls) + 1);
        EXPECT_LE(instance.statusNotifications().size(), static_cast<size_t>(kCalls) + 1);
        ++blocks;
      }
      module_thread.join();
      std::cout << blocks << " blocks ran while the module thread called\n";

      size_t statuses = 0;
      for (const QNPinNotification &status : instance.statusNotifications()) {
        statuses += status.value == kMark ? 1 : 0;
      }
      EXPECT_EQ(statuses, static_cast<size_t>(kCalls));
      size_t posts = 0;
      for (const QNHostCall &call : instance.hostCalls()) {
        if (call.opcode == HOST_ADD_EVENT && call.value == kMark) {
          ASSERT_TRUE(call.event.has_value());
          EXPECT_EQ(call.event->value_1, kMark);
          ++posts;
        }
      }
      EXPECT_EQ(posts, static_cast<size_t>(kCalls));
      EXPECT_EQ(instance.queuedEvents(), static_cast<size_t>(kCalls));
      EXPECT_EQ(instance.counters().host_calls[HOST_ADD_EVENT], static_cast<uint64_t>(kCalls));
      EXPECT_EQ(instance.counters().host_calls[HOST_SAMPLE_CLOCK],
                static_cast<uint64_t>(kCalls) + 1); // the module asks once at open
    }).join();
  }
}

} // namespace
