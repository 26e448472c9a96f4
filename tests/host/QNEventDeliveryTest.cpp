#include "QNBlockSizer.h"
#include "QNModuleInstance.h"
#include "QNModuleLibrary.h"
#include "QNRenderer.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

namespace {

// The probe runs its routine at samples 1000, 1777 and 2554 (posted with RunDelayed) and
// outputs, per sample, the sample clock it saw in the last run so far.
float expectedProbeOutput(uint32_t start_clock, uint64_t sample) {
  float last = -1.0f;
  for (const uint64_t tick : {1000u, 1777u, 2554u}) {
    if (sample >= tick) {
      last = static_cast<float>(static_cast<uint32_t>(start_clock + tick));
    }
  }
  return last;
}

std::vector<float> renderProbe(QNBlockSizer sizer, uint32_t start_clock,
                               QNInstanceCounters *counters = nullptr) {
  QNModuleLibrary library(EVENT_PROBE_LIBRARY);
  QNModuleInstance instance(library);
  instance.setBlockSize(sizer.maximum());
  instance.setStartClock(start_clock);
  instance.open();
  std::vector<float> out;
  QNRenderer renderer(instance, 4000, sizer);
  while (const auto block = renderer.next()) {
    const auto buffer = instance.buffer(0);
    out.insert(out.end(), buffer.begin(), buffer.begin() + block->count);
  }
  if (counters != nullptr) {
    *counters = instance.counters();
  }
  return out;
}

void expectProbeOutput(const std::vector<float> &out, uint32_t start_clock) {
  ASSERT_EQ(out.size(), 4000u);
  for (uint64_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[static_cast<size_t>(i)], expectedProbeOutput(start_clock, i)) << "sample " << i;
  }
}

// Block sizes chosen so the stamps fall inside blocks, on their first sample and on their last.
TEST(QNEventDelivery, EventsArriveAtTheirStampInsideAnyBlock) {
  for (const int32_t block : {1, 64, 333, 999, 1000, 1001, 1024, 4096}) {
    SCOPED_TRACE("block size " + std::to_string(block));
    QNInstanceCounters counters;
    expectProbeOutput(renderProbe(QNBlockSizer(block), 0, &counters), 0);
    EXPECT_EQ(counters.events_delivered, 3u);
    EXPECT_EQ(counters.late_events, 0u);
    // The routine switches once; the host re-reads the record on the notification.
    EXPECT_EQ(counters.process_changes, 2u);
  }
}

TEST(QNEventDelivery, RandomBlocksAndAClockAboutToWrap) {
  constexpr uint64_t seed = 77;
  std::cout << "random block sizes, seed " << seed << "\n";
  // The second tick lies past the clock's wrap from 0xFFFFFFFF to 0.
  constexpr uint32_t start = 0xFFFFFFFFu - 1500u;
  for (const int32_t maximum : {3, 500, 2048}) {
    SCOPED_TRACE("random blocks up to " + std::to_string(maximum));
    expectProbeOutput(renderProbe(QNBlockSizer(maximum, seed), 0), 0);
    const std::vector<float> wrapped = renderProbe(QNBlockSizer(maximum, seed), start);
    ASSERT_EQ(wrapped.size(), 4000u);
    // Clocks near 2^32 are not exact in a float; compare with the same rounding.
    for (uint64_t i = 0; i < wrapped.size(); ++i) {
      ASSERT_EQ(wrapped[static_cast<size_t>(i)], expectedProbeOutput(start, i)) << "sample " << i;
    }
  }
}

TEST(QNEventDelivery, HostPostedAndLateEventsAreDelivered) {
  QNModuleLibrary library(EVENT_PROBE_LIBRARY);
  QNModuleInstance instance(library);
  instance.setBlockSize(256);
  instance.open();
  instance.recordHostCalls(true);
  // Two events at one stamp and one late, besides the probe's own at 1000.
  instance.postEvent(QNEvent{300, EV_DATA, 1, 0, nullptr, nullptr});
  instance.postEvent(QNEvent{300, EV_DATA, 2, 0, nullptr, nullptr});
  instance.process(256);
  instance.postEvent(QNEvent{100, EV_DATA, 3, 0, nullptr, nullptr});
  EXPECT_EQ(instance.queuedEvents(), 4u);
  const auto before = instance.counters().events_delivered;
  instance.process(100);
  EXPECT_EQ(instance.counters().events_delivered - before, 3u);
  EXPECT_EQ(instance.queuedEvents(), 1u);
  EXPECT_EQ(instance.counters().late_events, 1u);
  EXPECT_EQ(instance.sampleClock(), 356u);
}

} // namespace
