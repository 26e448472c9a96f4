// The time line of one instance: samples since open, the 32-bit sample clock the module sees,
// and the events queued on it. A module may post events and read the clock from a thread of its
// own while the host runs a block, so the queue sits behind a short lock and the clocks are
// atomic; what only the host's thread reads (samples since open) it reads without either.
#pragma once

#include "QNBoundary.h"
#include "QNEventQueue.h"
#include "QNPlatformMutex.h"

#include <atomic>
#include <cstdint>
#include <optional>

class QNEventSchedule {
public:
  // The host's thread, before open: the clock the first block starts at.
  void setStartClock(uint32_t clock);
  // The host's thread, at open: samples since open start from 0 at the current clock.
  void restart();
  // The host's thread: the current clock becomes the first sample of the block being prepared.
  void beginBlock();
  // The host's thread: samples since open (the event queue's time base).
  int64_t now() const { return m_now; }
  // The host's thread: the samples from now before the next queued event, at most limit.
  int32_t samplesBeforeNextEvent(int32_t limit) const;
  // The host's thread: removes and returns the earliest event if it is due (its time reached);
  // late is set when its time had passed.
  std::optional<QNEvent> takeDue(bool &late);
  // The host's thread: moves both clocks on by samples.
  void advance(int32_t samples);

  // Any thread: queues a copy of the event for delivery at its time stamp.
  void post(const QNEvent &event);
  uint32_t clock() const { return m_clock.load(std::memory_order_relaxed); }
  uint32_t blockClock() const { return m_block_clock.load(std::memory_order_relaxed); }
  size_t queued() const;
  void clear();

private:
  mutable QNPlatformMutex m_lock;          // m_events, and m_now's writes
  std::atomic<uint32_t> m_clock = 0;       // the sample clock the module sees
  std::atomic<uint32_t> m_block_clock = 0; // the clock of the current buffers' first sample
  int64_t m_now = 0;                       // samples since open
  QNEventQueue m_events;
};
