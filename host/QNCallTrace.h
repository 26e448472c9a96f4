// A record of every call the host core makes into a module while tracing is on: which call, on
// which thread, for how many samples, when and for how long. Off by default, when a call costs
// one load of a flag; on, a call's record is kept after the call has returned and the thread is
// the host's own again, in room reserved beforehand, so tracing adds no allocation, lock or
// system call to what the watchers count against the module. At most the limit given is kept;
// the rest is counted.
#pragma once

#include "QNModuleCall.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct QNTracedCall {
  QNCallKind kind = QNCallKind::None;
  uint32_t thread = 0;  // 1 for the first thread seen, then in order of first call
  int32_t samples = -1; // the process routine's count; -1 for other calls
  uint64_t start_ns = 0;
  uint64_t duration_ns = 0;
};

namespace QNCallTrace {
// Starts a fresh trace; time counts from here.
void enable(size_t limit);
void disable();
bool enabled() noexcept;
// Nanoseconds since enable().
uint64_t now() noexcept;
void record(const QNTracedCall &call) noexcept;
// The calls kept, in the order they ended, and how many did not fit.
std::vector<QNTracedCall> calls();
uint64_t dropped();
// "process", "dispatch", "event", "create", "library", "thread".
const char *kindName(QNCallKind kind) noexcept;
} // namespace QNCallTrace
