// Which call into a module runs on this thread, and what the module did from inside it that a
// watcher could see. The host core marks every call it makes into a module (and marks its own
// answers to the host callback as the host's work again); a process that can see the C library's
// allocation and locking functions (the probe) reports here what the module called. Everything
// else only reads: without a watcher, nothing is counted and counted() says so.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

enum class QNCallKind : uint8_t {
  None,     // the host's own code, also while it answers the host callback
  Library,  // loading or unloading the library, getModuleProperties
  Create,   // makeModule
  Dispatch, // the dispatcher, MOD_CLOSE included
  Process,  // the process routine
  Event,    // the event callback
  Thread    // a thread a module started from inside one of its calls, for the thread's whole life
};

// What a module may not do on its process path, as a watcher tells it apart.
enum class QNRealtimeRule : uint8_t { Allocation, Lock, Sleep, InputOutput, SystemCall };
inline constexpr size_t kRealtimeRules = 5;

// One call a module made on its process path: what, the address it was called from and, where
// the watcher can walk the stack, the return addresses above it (innermost first, the watcher's
// own frames included), so a report can name the author's function behind a runtime's call.
struct QNRealtimeEvent {
  static constexpr size_t kStackDepth = 24;

  QNRealtimeRule rule = QNRealtimeRule::Allocation;
  const char *what = nullptr; // a constant text: "malloc", "pthread_mutex_lock", "syscall 39"
  const void *caller = nullptr;
  long number = -1; // the system call's number, for a system call
  std::array<const void *, kStackDepth> stack{};
  size_t depth = 0;
};

// Marks the calling thread as being inside a call of this kind until the scope ends; the kind
// before it comes back then, so a host answer inside a module call nests correctly.
class QNModuleCall {
public:
  // samples: the count of a process routine call, for the call trace.
  explicit QNModuleCall(QNCallKind kind, int32_t samples = -1) noexcept;
  ~QNModuleCall();
  QNModuleCall(const QNModuleCall &) = delete;
  QNModuleCall &operator=(const QNModuleCall &) = delete;

  static QNCallKind current() noexcept;
  // Inside the process routine or the event callback.
  static bool onProcessPath() noexcept {
    const QNCallKind kind = current();
    return kind == QNCallKind::Process || kind == QNCallKind::Event;
  }

private:
  QNCallKind m_previous;
  QNCallKind m_kind;
  int32_t m_samples;
  uint64_t m_start_ns = 0; // when tracing
};

// The module's own heap calls and what it did on its process path, as the watcher reported them.
// Counts are process-wide: the checks run one module at a time.
class QNModuleWatch {
public:
  struct HeapCounts {
    uint64_t allocations = 0;
    uint64_t frees = 0;
    int64_t live() const { return static_cast<int64_t>(allocations - frees); }
  };
  static constexpr size_t kKeptEvents = 32;

  // Whether a watcher is installed in this process; the counts mean nothing otherwise.
  static bool counted() noexcept;
  static const char *watcherName() noexcept;
  static HeapCounts heap() noexcept;
  // Calls on the process path since the last take, rule by rule, and the first few of them.
  static std::array<uint64_t, kRealtimeRules> realtimeCounts() noexcept;
  static size_t takeRealtimeEvents(std::array<QNRealtimeEvent, kKeptEvents> &events) noexcept;
  static void clearRealtime() noexcept;

  // Makes every system call of the calling thread, for the rest of its life, visible to the
  // watcher; calls made on the process path are then reported as realtime events, attributed to
  // the library that holds module_code. False when the watcher cannot (or none is installed).
  static bool watchSystemCallsOfThisThread(const void *module_code) noexcept;

  // Called by the host core right after it has loaded a module library (the platform's handle);
  // a watcher that sees the module's calls through the library's own imports starts here.
  static void libraryLoaded(void *handle) noexcept;

  // For the watcher. Safe inside malloc: no allocation, no lock.
  using SystemCallWatch = bool (*)(const void *module_code);
  using LibraryWatch = void (*)(void *handle);
  static void install(const char *name, SystemCallWatch system_calls,
                      LibraryWatch libraries = nullptr) noexcept;
  static void noteAllocation() noexcept;
  static void noteFree() noexcept;
  static void noteRealtime(QNRealtimeRule rule, const char *what, const void *caller,
                           long number = -1) noexcept;
  // How the watcher walks the calling thread's stack: fills at most max return addresses,
  // innermost first, and gives their count. Called inside the watched calls (malloc, a trapped
  // system call), so it must neither allocate nor lock.
  using StackWalk = size_t (*)(const void **addresses, size_t max) noexcept;
  static void setStackWalk(StackWalk walk) noexcept;
};
