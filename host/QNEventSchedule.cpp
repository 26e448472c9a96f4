/*
 * Keeps a render's sample time and its queue of timed events. m_now counts samples since
 * restart(), m_clock is the 32-bit clock that posted time stamps are read against, and
 * m_block_clock holds the clock at the start of the current block. m_lock guards the queue and
 * m_now; the clocks are atomics, so they can be read without the lock. A block runs beginBlock(),
 * then samplesBeforeNextEvent() to cut the render, takeDue() to deliver, and advance() by the
 * samples rendered.
 */
#include "QNEventSchedule.h"

#include <algorithm>
#include <mutex>

// Both clocks start equal, so the first block begins at the given clock.
void QNEventSchedule::setStartClock(uint32_t clock) {
  const std::lock_guard lock(m_lock);
  m_clock.store(clock, std::memory_order_relaxed);
  m_block_clock.store(clock, std::memory_order_relaxed);
}

void QNEventSchedule::restart() {
  const std::lock_guard lock(m_lock);
  // Only the sample count restarts; the clock runs on and queued events keep their times.
  m_now = 0;
  m_block_clock.store(clock(), std::memory_order_relaxed);
}

void QNEventSchedule::beginBlock() { m_block_clock.store(clock(), std::memory_order_relaxed); }

int32_t QNEventSchedule::samplesBeforeNextEvent(int32_t limit) const {
  const std::lock_guard lock(m_lock);
  // An event due now or earlier gives the full limit, since takeDue() delivers it first; limit 64,
  // now 100, next at 110 gives 10.
  if (const auto next = m_events.nextTime(); next && *next > m_now) {
    return static_cast<int32_t>(std::min<int64_t>(limit, *next - m_now));
  }
  return limit;
}

std::optional<QNEvent> QNEventSchedule::takeDue(bool &late) {
  const std::lock_guard lock(m_lock);
  const auto next = m_events.nextTime();
  if (!next || *next > m_now) {
    return std::nullopt;
  }
  // Late means its sample has already passed, as for a stamp posted behind the clock.
  late = *next < m_now;
  return m_events.takeFirst();
}

void QNEventSchedule::advance(int32_t samples) {
  // Under the lock, so a post from another thread reads the two clocks as one.
  const std::lock_guard lock(m_lock);
  m_now += samples;
  // Unsigned addition wraps the clock modulo 2^32.
  m_clock.store(clock() + static_cast<uint32_t>(samples), std::memory_order_relaxed);
}

void QNEventSchedule::post(const QNEvent &event) {
  const std::lock_guard lock(m_lock);
  // Placed relative to m_now and the current clock read together under the lock.
  m_events.post(event, m_now, clock());
}

size_t QNEventSchedule::queued() const {
  const std::lock_guard lock(m_lock);
  return m_events.size();
}

// Drops queued events only; the time and clocks stay.
void QNEventSchedule::clear() {
  const std::lock_guard lock(m_lock);
  m_events.clear();
}
