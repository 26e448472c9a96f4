#include "QNEventQueue.h"

void QNEventQueue::post(const QNEvent &event, int64_t now, uint32_t clock) {
  // The difference of two 32-bit clocks, read as signed, is the distance in samples.
  const auto distance = static_cast<int32_t>(event.time_stamp - clock);
  QNEvent copy = event;
  copy.next = nullptr; // the poster's chain is not ours to follow
  m_events.emplace(now + distance, copy);
}

std::optional<int64_t> QNEventQueue::nextTime() const {
  if (m_events.empty()) {
    return std::nullopt;
  }
  return m_events.begin()->first;
}

QNEvent QNEventQueue::takeFirst() {
  const auto first = m_events.begin();
  const QNEvent event = first->second;
  m_events.erase(first);
  return event;
}
