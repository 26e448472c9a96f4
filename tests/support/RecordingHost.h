// Shared test fakes: a host that answers opcodes from a table and records every call, and a
// recorder for the frame's failed-check reports.
#pragma once

#include "QNBoundary.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct HostCall {
  QNPlugin *plugin;
  int32_t opcode;
  int32_t index;
  int32_t value;
  void *ptr;
  float opt;
  // HOST_ADD_EVENT: a copy of the posted record (it lives only during the call).
  std::optional<QNEvent> event;
  // HOST_PROCESS_CHANGED: what the record's process slot held when the host was told.
  QNProcessRoutine processRoutineAtCall;
};

// While alive, RecordingHost::callback() routes to this host (one per thread at a time).
class RecordingHost {
public:
  RecordingHost();
  ~RecordingHost();
  RecordingHost(const RecordingHost &) = delete;
  RecordingHost &operator=(const RecordingHost &) = delete;

  static qnaudioMasterCallback callback();

  // The answer to an opcode, for every index or for one index. Unset opcodes answer 0.
  void answer(int32_t opcode, QNHostResult result);
  void answer(int32_t opcode, int32_t index, QNHostResult result);
  // HOST_SAMPLE_CLOCK's answer.
  void setSampleClock(uint32_t clock) {
    answer(HOST_SAMPLE_CLOCK, static_cast<QNHostResult>(clock));
  }

  const std::vector<HostCall> &calls() const { return m_calls; }
  std::vector<int32_t> opcodes() const;
  std::vector<HostCall> callsWith(int32_t opcode) const;
  void clear() { m_calls.clear(); }

private:
  QNHostResult handle(QNPlugin *plugin, int32_t opcode, int32_t index, int32_t value, void *ptr,
                      float opt);
  static QNHostResult QN_CDECL entry(QNPlugin *plugin, int32_t opcode, int32_t index, int32_t value,
                                     void *ptr, float opt);

  std::map<std::pair<int32_t, int32_t>, QNHostResult> m_byIndex;
  std::map<int32_t, QNHostResult> m_byOpcode;
  std::vector<HostCall> m_calls;
  RecordingHost *m_previous;
};

struct FailedCheck {
  std::string expression;
  std::string file;
  int32_t line;
  bool operator==(const FailedCheck &) const = default;
};

// Captures the frame's failed-check reports while alive (reports from any thread).
class FailedCheckRecorder {
public:
  FailedCheckRecorder();
  ~FailedCheckRecorder();
  FailedCheckRecorder(const FailedCheckRecorder &) = delete;
  FailedCheckRecorder &operator=(const FailedCheckRecorder &) = delete;

  std::vector<FailedCheck> reports() const;
  void clear();
};
