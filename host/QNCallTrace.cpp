/*
 * Holds one process-wide trace. enable() clears and reserves the store under g_trace_lock,
 * record() appends under the same lock until the limit, and calls() and dropped() read under it.
 * The on flag and the time origin are atomics read relaxed, so enabled() and now() take no lock.
 * Each thread gets its number at its first record().
 */
#include "QNCallTrace.h"

#include "QNPlatformMutex.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace {

std::atomic<bool> g_tracing{false};
std::atomic<int64_t> g_origin_ns{0}; // the steady clock at enable()
QNPlatformMutex g_trace_lock;
std::vector<QNTracedCall> g_calls;
size_t g_limit = 0;
uint64_t g_dropped = 0;
// Numbers handed out so far; a thread's t_thread of 0 means it has none yet.
std::atomic<uint32_t> g_threads{0};
thread_local uint32_t t_thread = 0;

int64_t steadyNanoseconds() noexcept {
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
}

} // namespace

void QNCallTrace::enable(size_t limit) {
  const std::lock_guard lock(g_trace_lock);
  g_calls.clear();
  // Reserving the full limit lets every push_back in record() stay within capacity.
  g_calls.reserve(limit);
  g_limit = limit;
  g_dropped = 0;
  // The origin is stored before the flag turns on.
  g_origin_ns.store(steadyNanoseconds());
  g_tracing.store(true);
}

// The kept calls and count stay readable after tracing stops.
void QNCallTrace::disable() { g_tracing.store(false); }

bool QNCallTrace::enabled() noexcept { return g_tracing.load(std::memory_order_relaxed); }

uint64_t QNCallTrace::now() noexcept {
  return static_cast<uint64_t>(steadyNanoseconds() - g_origin_ns.load(std::memory_order_relaxed));
}

void QNCallTrace::record(const QNTracedCall &call) noexcept {
  if (t_thread == 0) {
    // fetch_add returns the old count, so the first thread seen gets 1.
    t_thread = g_threads.fetch_add(1) + 1;
  }
  QNTracedCall kept = call;
  kept.thread = t_thread;
  const std::lock_guard lock(g_trace_lock);
  // A limit of 0 drops every call.
  if (g_calls.size() < g_limit) {
    g_calls.push_back(kept); // within the room reserved: no allocation
  } else {
    ++g_dropped;
  }
}

std::vector<QNTracedCall> QNCallTrace::calls() {
  const std::lock_guard lock(g_trace_lock);
  // Returns a copy, taken under the lock.
  return g_calls;
}

uint64_t QNCallTrace::dropped() {
  const std::lock_guard lock(g_trace_lock);
  return g_dropped;
}

const char *QNCallTrace::kindName(QNCallKind kind) noexcept {
  switch (kind) {
  case QNCallKind::None:
    return "host";
  case QNCallKind::Library:
    return "library";
  case QNCallKind::Create:
    return "create";
  case QNCallKind::Dispatch:
    return "dispatch";
  case QNCallKind::Process:
    return "process";
  case QNCallKind::Event:
    return "event";
  case QNCallKind::Thread:
    return "thread";
  }
  // A value outside the enumerators named above gets "call".
  return "call";
}
