/*
 * Keeps one instance's host-call record under m_lock, so a module's own thread and the host's
 * thread may update and read it in any order. The counting and noting methods each take the lock
 * and bump a counter or append a copy. The readers take the same lock and return copies, so
 * nothing a caller holds changes afterwards.
 */
#include "QNHostCallLog.h"

#include <mutex>

void QNHostCallLog::countCall(int32_t opcode, bool while_processing) {
  const std::lock_guard lock(m_lock);
  // host_calls is a map, so an opcode's first call inserts it with 0 and this makes it 1.
  ++m_counters.host_calls[opcode];
  if (while_processing) {
    ++m_counters.calls_while_processing;
  }
}

void QNHostCallLog::countCreationCall() {
  const std::lock_guard lock(m_lock);
  ++m_counters.creation_calls;
}

void QNHostCallLog::countProcessChange() {
  const std::lock_guard lock(m_lock);
  ++m_counters.process_changes;
}

void QNHostCallLog::countUnknownOpcode() {
  const std::lock_guard lock(m_lock);
  ++m_counters.unknown_opcodes;
}

void QNHostCallLog::noteStatus(const QNPinNotification &status) {
  const std::lock_guard lock(m_lock);
  m_statuses.push_back(status);
}

void QNHostCallLog::noteOutput(const QNPinNotification &output) {
  const std::lock_guard lock(m_lock);
  m_outputs.push_back(output);
}

void QNHostCallLog::record(const QNHostCall &call) {
  // The flag is checked before locking, so with recording off a call takes no lock.
  if (!recording()) {
    return;
  }
  const std::lock_guard lock(m_lock);
  m_calls.push_back(call);
}

QNInstanceCounters QNHostCallLog::counters() const {
  const std::lock_guard lock(m_lock);
  return m_counters;
}

std::vector<QNPinNotification> QNHostCallLog::statuses() const {
  const std::lock_guard lock(m_lock);
  return m_statuses;
}

std::vector<QNPinNotification> QNHostCallLog::outputs() const {
  const std::lock_guard lock(m_lock);
  return m_outputs;
}

std::vector<QNHostCall> QNHostCallLog::calls() const {
  const std::lock_guard lock(m_lock);
  return m_calls;
}
