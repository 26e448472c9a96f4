// Timed events waiting for delivery, ordered by the sample at which they apply. Events with the
// same time keep the order in which they were posted.
#pragma once

#include "QNBoundary.h"

#include <cstdint>
#include <map>
#include <optional>

class QNEventQueue {
public:
  // Copies the event. Its time stamp is a 32-bit clock; it is placed relative to the current
  // clock (now), so a stamp up to 2^31 - 1 samples ahead is in the future, anything else past.
  void post(const QNEvent &event, int64_t now, uint32_t clock);
  // The absolute sample of the earliest event.
  std::optional<int64_t> nextTime() const;
  // Removes and returns the earliest event; the queue must not be empty.
  QNEvent takeFirst();
  size_t size() const { return m_events.size(); }
  bool empty() const { return m_events.empty(); }
  void clear() { m_events.clear(); }

private:
  std::multimap<int64_t, QNEvent> m_events;
};
