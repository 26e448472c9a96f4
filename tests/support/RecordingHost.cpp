/*
 * Routes the frame's host callback to whichever RecordingHost is current on the calling thread;
 * that host records each call and answers from two tables. Failed-check reports go to one
 * process-wide list under a mutex, since they can arrive from any thread. FailedCheckRecorder
 * installs the report handler in its constructor and removes it in its destructor.
 */
#include "RecordingHost.h"

#include "QNAssert.h"

#include <mutex>

namespace {
thread_local RecordingHost *t_current = nullptr;

std::mutex g_reportsMutex;
std::vector<FailedCheck> g_reports;

void recordReport(const char *expression, const char *file, int32_t line) {
  const std::lock_guard<std::mutex> lock(g_reportsMutex);
  g_reports.push_back({expression, file, line});
}
} // namespace

// Each host saves the previous current one and restores it on destruction, so hosts on one thread
// must end in the reverse order of their creation.
RecordingHost::RecordingHost() : m_previous(t_current) { t_current = this; }
RecordingHost::~RecordingHost() { t_current = m_previous; }

qnaudioMasterCallback RecordingHost::callback() { return &RecordingHost::entry; }

QNHostResult QN_CDECL RecordingHost::entry(QNPlugin *plugin, int32_t opcode, int32_t index,
                                           int32_t value, void *ptr, float opt) {
  // With no current host, every request answers 0 and nothing is recorded.
  return t_current != nullptr ? t_current->handle(plugin, opcode, index, value, ptr, opt) : 0;
}

void RecordingHost::answer(int32_t opcode, QNHostResult result) { m_byOpcode[opcode] = result; }

void RecordingHost::answer(int32_t opcode, int32_t index, QNHostResult result) {
  m_byIndex[{opcode, index}] = result;
}

QNHostResult RecordingHost::handle(QNPlugin *plugin, int32_t opcode, int32_t index, int32_t value,
                                   void *ptr, float opt) {
  HostCall call{plugin, opcode, index, value, ptr, opt, std::nullopt, nullptr};
  // The event record lives only during the call, so it is copied now.
  if (opcode == HOST_ADD_EVENT && ptr != nullptr) {
    call.event = *static_cast<const QNEvent *>(ptr);
  }
  if (opcode == HOST_PROCESS_CHANGED && plugin != nullptr) {
    call.processRoutineAtCall = plugin->process_routine;
  }
  m_calls.push_back(call);
  // An answer for this opcode and index wins over one for the opcode alone: with both set for
  // HOST_PIN_BUFFER, index 6 gets its own answer and the others get the general one.
  if (auto it = m_byIndex.find({opcode, index}); it != m_byIndex.end()) {
    return it->second;
  }
  if (auto it = m_byOpcode.find(opcode); it != m_byOpcode.end()) {
    return it->second;
  }
  return 0;
}

std::vector<int32_t> RecordingHost::opcodes() const {
  std::vector<int32_t> result;
  for (const HostCall &call : m_calls) {
    result.push_back(call.opcode);
  }
  return result;
}

std::vector<HostCall> RecordingHost::callsWith(int32_t opcode) const {
  std::vector<HostCall> result;
  for (const HostCall &call : m_calls) {
    if (call.opcode == opcode) {
      result.push_back(call);
    }
  }
  return result;
}

FailedCheckRecorder::FailedCheckRecorder() {
  // Clearing first keeps reports from earlier recorders out of this one's list.
  clear();
  QNSetAssertHandler(&recordReport);
}

FailedCheckRecorder::~FailedCheckRecorder() { QNSetAssertHandler(nullptr); }

std::vector<FailedCheck> FailedCheckRecorder::reports() const {
  const std::lock_guard<std::mutex> lock(g_reportsMutex);
  // Returns a copy taken under the lock, so the caller can read it while other threads report.
  return g_reports;
}

void FailedCheckRecorder::clear() {
  const std::lock_guard<std::mutex> lock(g_reportsMutex);
  g_reports.clear();
}
