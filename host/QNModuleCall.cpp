#include "QNModuleCall.h"

#include "QNCallTrace.h"

namespace {

// Plain thread-local storage: a watcher reads it from inside malloc, where nothing may allocate.
thread_local QNCallKind t_kind = QNCallKind::None;

// install stores this last, so counted() reports a watcher only once both hooks are in place.
std::atomic<const char *> g_watcher{nullptr};
std::atomic<QNModuleWatch::SystemCallWatch> g_system_calls{nullptr};
std::atomic<QNModuleWatch::LibraryWatch> g_libraries{nullptr};
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_frees{0};
std::array<std::atomic<uint64_t>, kRealtimeRules> g_rule_counts{};
std::array<QNRealtimeEvent, QNModuleWatch::kKeptEvents> g_events{};
std::atomic<size_t> g_event_count{0};
std::atomic<QNModuleWatch::StackWalk> g_stack_walk{nullptr};
// A walk that itself ends in a watched call (the unwinder's first look at a library) is not
// walked again.
thread_local bool t_walking = false;

} // namespace

QNModuleCall::QNModuleCall(QNCallKind kind, int32_t samples) noexcept
    : m_previous(t_kind), m_kind(kind), m_samples(samples) {
  // The clock is read only while tracing is enabled.
  if (QNCallTrace::enabled()) {
    m_start_ns = QNCallTrace::now();
  }
  t_kind = kind;
}

QNModuleCall::~QNModuleCall() {
  t_kind = m_previous;
  // Only the host's own calls into the module, once the thread is the host's again: the record
  // then counts as nothing the module did.
  if (m_previous == QNCallKind::None && m_kind != QNCallKind::None && QNCallTrace::enabled()) {
    QNCallTrace::record({m_kind, 0, m_samples, m_start_ns, QNCallTrace::now() - m_start_ns});
  }
}

QNCallKind QNModuleCall::current() noexcept { return t_kind; }

bool QNModuleWatch::counted() noexcept { return g_watcher.load() != nullptr; }

const char *QNModuleWatch::watcherName() noexcept {
  const char *name = g_watcher.load();
  return name != nullptr ? name : "none";
}

QNModuleWatch::HeapCounts QNModuleWatch::heap() noexcept {
  return {g_allocations.load(), g_frees.load()};
}

std::array<uint64_t, kRealtimeRules> QNModuleWatch::realtimeCounts() noexcept {
  std::array<uint64_t, kRealtimeRules> counts{};
  for (size_t i = 0; i < kRealtimeRules; ++i) {
    counts[i] = g_rule_counts[i].load();
  }
  return counts;
}

size_t
QNModuleWatch::takeRealtimeEvents(std::array<QNRealtimeEvent, kKeptEvents> &events) noexcept {
  // g_event_count keeps counting past capacity, so the copy is capped at kKeptEvents.
  const size_t count = g_event_count.load() < kKeptEvents ? g_event_count.load() : kKeptEvents;
  for (size_t i = 0; i < count; ++i) {
    events[i] = g_events[i];
  }
  return count;
}

void QNModuleWatch::clearRealtime() noexcept {
  for (auto &count : g_rule_counts) {
    count.store(0);
  }
  // Kept events are not erased; the next noteRealtime writes from slot 0 again.
  g_event_count.store(0);
}

bool QNModuleWatch::watchSystemCallsOfThisThread(const void *module_code) noexcept {
  const SystemCallWatch watch = g_system_calls.load();
  return watch != nullptr && watch(module_code);
}

void QNModuleWatch::libraryLoaded(void *handle) noexcept {
  const LibraryWatch watch = g_libraries.load();
  if (watch != nullptr) {
    watch(handle);
  }
}

void QNModuleWatch::install(const char *name, SystemCallWatch system_calls,
                            LibraryWatch libraries) noexcept {
  g_system_calls.store(system_calls);
  g_libraries.store(libraries);
  g_watcher.store(name);
}

void QNModuleWatch::noteAllocation() noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
}

void QNModuleWatch::noteFree() noexcept { g_frees.fetch_add(1, std::memory_order_relaxed); }

void QNModuleWatch::noteRealtime(QNRealtimeRule rule, const char *what, const void *caller,
                                 long number) noexcept {
  g_rule_counts[static_cast<size_t>(rule)].fetch_add(1, std::memory_order_relaxed);
  // fetch_add gives each event its own slot; events past kKeptEvents are still counted per rule
  // but not kept.
  const size_t slot = g_event_count.fetch_add(1);
  if (slot < kKeptEvents) {
    QNRealtimeEvent &event = g_events[slot];
    event.rule = rule;
    event.what = what;
    event.caller = caller;
    event.number = number;
    event.depth = 0;
    const StackWalk walk = g_stack_walk.load();
    if (walk != nullptr && !t_walking) {
      t_walking = true;
      event.depth = walk(event.stack.data(), event.stack.size());
      t_walking = false;
    }
  }
}

void QNModuleWatch::setStackWalk(StackWalk walk) noexcept { g_stack_walk.store(walk); }
