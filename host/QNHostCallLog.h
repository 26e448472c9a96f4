// What the host callback saw of one instance: calls counted by opcode, the pin notifications the
// module sent and, when asked for, every call. A module may call the host from a thread of its
// own while the host's thread runs a block or reads these, so every update and every read holds
// a short lock; the copies handed out stay valid whatever the module does next.
#pragma once

#include "QNBoundary.h"
#include "QNPlatformMutex.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

// HOST_PIN_STATUS or HOST_PIN_OUTPUT as the instance sent it.
struct QNPinNotification {
  int32_t pin;
  int32_t value;  // the status, or the value sent
  uint32_t stamp; // the sample clock the module gave (ptr as a number)
  uint32_t clock; // the host's sample clock at the call
};

// One call of the host callback, kept when recording is on.
struct QNHostCall {
  int32_t opcode;
  int32_t index;
  int32_t value;
  void *ptr;
  float opt;
  uint32_t clock;               // the host's sample clock at the call
  QNHostResult result;          // what the host answered
  std::optional<QNEvent> event; // HOST_ADD_EVENT: a copy of the posted record
  bool while_processing;        // made from inside the process routine or the event callback
};

struct QNInstanceCounters {
  uint64_t process_calls = 0; // calls of the process routine (one block may take several)
  uint64_t events_delivered = 0;
  uint64_t late_events = 0;               // delivered after their time stamp had passed
  uint64_t process_changes = 0;           // HOST_PROCESS_CHANGED received
  uint64_t unknown_opcodes = 0;           // host opcodes this host does not know (answered 0)
  uint64_t creation_calls = 0;            // host calls during makeModule (answered 0)
  uint64_t null_routine_blocks = 0;       // blocks skipped because the record held no routine
  uint64_t calls_while_processing = 0;    // host calls from inside the process routine
  std::map<int32_t, uint64_t> host_calls; // host calls by opcode
};

class QNHostCallLog {
public:
  // A call of the host callback for a live instance, before it is answered.
  void countCall(int32_t opcode, bool while_processing);
  // A call made while makeModule ran, before the instance had a record.
  void countCreationCall();
  void countProcessChange();
  void countUnknownOpcode();
  void noteStatus(const QNPinNotification &status);
  void noteOutput(const QNPinNotification &output);
  // Keeps the call if recording is on.
  void record(const QNHostCall &call);
  void setRecording(bool on) { m_recording.store(on, std::memory_order_relaxed); }
  bool recording() const { return m_recording.load(std::memory_order_relaxed); }

  // Copies. The counts kept elsewhere (process calls, events, skipped blocks) are left at 0.
  QNInstanceCounters counters() const;
  std::vector<QNPinNotification> statuses() const;
  std::vector<QNPinNotification> outputs() const;
  std::vector<QNHostCall> calls() const;

private:
  mutable QNPlatformMutex m_lock;
  std::atomic<bool> m_recording = false;
  QNInstanceCounters m_counters;
  std::vector<QNPinNotification> m_statuses;
  std::vector<QNPinNotification> m_outputs;
  std::vector<QNHostCall> m_calls;
};
