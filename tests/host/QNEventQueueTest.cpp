/*
 * Checks that the queue keeps its own copy of each posted event. It orders events by time and, at
 * equal times, by posting order. Stamps are read relative to a wrapping 32-bit clock and reported
 * as run sample positions.
 */
#include "QNEventQueue.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

QNEvent event(uint32_t stamp, int32_t tag) {
  return QNEvent{stamp, EV_DATA, tag, 0, nullptr, nullptr};
}

std::vector<int32_t> drain(QNEventQueue &queue) {
  std::vector<int32_t> tags;
  while (!queue.empty()) {
    tags.push_back(queue.takeFirst().value_1);
  }
  return tags;
}

TEST(QNEventQueue, OrdersByTimeThenByPosting) {
  QNEventQueue queue;
  queue.post(event(50, 1), 0, 0);
  queue.post(event(10, 2), 0, 0);
  queue.post(event(50, 3), 0, 0);
  queue.post(event(10, 4), 0, 0);
  EXPECT_EQ(queue.nextTime(), 10);
  EXPECT_EQ(drain(queue), (std::vector<int32_t>{2, 4, 1, 3}));
  EXPECT_EQ(queue.nextTime(), std::nullopt);
}

TEST(QNEventQueue, StampsAreReadRelativeToTheWrappingClock) {
  QNEventQueue queue;
  // At clock 0xFFFFFFF0 (sample 1000 of the run): stamp 5 lies 21 samples ahead, stamp
  // 0xFFFFFFE0 16 samples back.
  queue.post(event(5, 1), 1000, 0xFFFFFFF0u);
  queue.post(event(0xFFFFFFE0u, 2), 1000, 0xFFFFFFF0u);
  // The earlier stamp counts as 16 behind sample 1000, giving 984, not roughly four billion
  // samples ahead.
  EXPECT_EQ(queue.nextTime(), 984);
  EXPECT_EQ(queue.takeFirst().value_1, 2);
  EXPECT_EQ(queue.nextTime(), 1021);
}

// Changing the caller's event after posting leaves the queued copy at value 1, and its next link
// is cleared.
TEST(QNEventQueue, KeepsACopyAndDropsThePostersChain) {
  QNEventQueue queue;
  QNEvent other = event(0, 9);
  QNEvent posted = event(7, 1);
  posted.next = &other;
  queue.post(posted, 0, 0);
  posted.value_1 = 2;
  const QNEvent kept = queue.takeFirst();
  EXPECT_EQ(kept.value_1, 1);
  EXPECT_EQ(kept.next, nullptr);
}

} // namespace
