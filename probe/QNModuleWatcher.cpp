// What a module does from inside its calls, seen from the probe's side of the C library:
// - Linux: the probe defines the C library's allocation functions and the replaceable operators
//   new and delete, so the module's calls (and its C++ runtime's) land here first and go on to
//   the C library's own entries (__libc_malloc and friends). Locking functions that need no
//   system call when uncontended are defined here too and go on to the next definition, and so
//   is pthread_create, so a thread a module starts counts as the module's. Every
//   system call of a watched thread traps (seccomp, trap mode, on that thread alone) into a
//   handler that notes it and makes it from the one address the filter lets through (x86-64;
//   QNSystemCallWatch.cpp).
// - Sanitizer builds: the sanitizer owns malloc, so its allocation hooks count instead; locks and
//   system calls are not watched there.
// - Windows: every module DLL's own imports of the C runtime's and the system heap's allocation
//   functions are pointed at counting stand-ins as it is loaded, and its imports of waits,
//   sleeps, locks, file I/O and kernel-object calls at thunks that note them on the process path
//   (QNModuleWatcherWindows.cpp).
#include "QNModuleWatcher.h"

#include "QNHeapNotes.h"
#include "QNModuleCall.h"
#include "QNSystemCallWatch.h"

#if defined(_WIN32)

// QNModuleWatcherWindows.cpp

#elif defined(QN_WATCH_SANITIZER)

#include <cstddef>
#include <thread>

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void *));

namespace {
void onMalloc(const volatile void * /*pointer*/, size_t /*size*/) {
  if (QNModuleCall::current() != QNCallKind::None) {
    QNModuleWatch::noteAllocation();
    if (QNModuleCall::onProcessPath()) {
      QNModuleWatch::noteRealtime(QNRealtimeRule::Allocation, "malloc", nullptr);
    }
  }
}
void onFree(const volatile void *pointer) {
  if (pointer != nullptr && QNModuleCall::current() != QNCallKind::None) {
    QNModuleWatch::noteFree();
    if (QNModuleCall::onProcessPath()) {
      QNModuleWatch::noteRealtime(QNRealtimeRule::Allocation, "free", nullptr);
    }
  }
}
} // namespace

void QNInstallModuleWatcher() {
  __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
  QNModuleWatch::install("sanitizer allocation hooks", nullptr);
  // ThreadSanitizer starts a thread of its own when the process starts its first: started here,
  // before any check counts the process's threads, it is never taken for one the module left.
  std::thread([] {}).join();
}

#else // Linux, no sanitizer

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <new>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(size_t size);
void __libc_free(void *pointer);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
void *__libc_pvalloc(size_t size);
}

namespace {

// Inlined into each entry, so the caller is the module's (or its runtime's) code.
#define QN_CALLER __builtin_return_address(0)

using QNHeapNotes::allocated;
using QNHeapNotes::freed;

inline void locked(const char *what, const void *caller) {
  if (QNModuleCall::onProcessPath()) {
    QNModuleWatch::noteRealtime(QNRealtimeRule::Lock, what, caller);
  }
}

struct ModuleThreadStart {
  void *(*start)(void *);
  void *argument;
};

void *startModuleThread(void *raw) {
  const ModuleThreadStart record = *static_cast<ModuleThreadStart *>(raw);
  __libc_free(raw);
  const QNModuleCall marked(QNCallKind::Thread);
  return record.start(record.argument);
}

template <class Function> Function nextDefinition(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

void *malloc(size_t size) {
  void *pointer = __libc_malloc(size);
  allocated(pointer, "malloc", QN_CALLER);
  return pointer;
}

// The C library names its parameters with reserved names; these are ours.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
void free(void *pointer) {
  freed(pointer, "free", QN_CALLER);
  __libc_free(pointer);
}

// The C library names its parameters with reserved names; these are ours.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
void *calloc(size_t count, size_t size) {
  void *pointer = __libc_calloc(count, size);
  allocated(pointer, "calloc", QN_CALLER);
  return pointer;
}

// The C library names its parameters with reserved names; these are ours.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
void *realloc(void *pointer, size_t size) {
  if (pointer == nullptr) {
    void *fresh = __libc_realloc(nullptr, size);
    allocated(fresh, "realloc", QN_CALLER);
    return fresh;
  }
  if (size == 0) {
    freed(pointer, "realloc", QN_CALLER);
    return __libc_realloc(pointer, 0);
  }
  void *moved = __libc_realloc(pointer, size);
  if (QNModuleCall::onProcessPath()) {
    QNModuleWatch::noteRealtime(QNRealtimeRule::Allocation, "realloc", QN_CALLER);
  }
  return moved;
}

void *memalign(size_t alignment, size_t size) {
  void *pointer = __libc_memalign(alignment, size);
  allocated(pointer, "memalign", QN_CALLER);
  return pointer;
}

void *aligned_alloc(size_t alignment, size_t size) {
  void *pointer = __libc_memalign(alignment, size);
  allocated(pointer, "aligned_alloc", QN_CALLER);
  return pointer;
}

// The C library names its parameters with reserved names; these are ours.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
int posix_memalign(void **result, size_t alignment, size_t size) {
  if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) {
    return EINVAL;
  }
  void *pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) {
    return ENOMEM;
  }
  allocated(pointer, "posix_memalign", QN_CALLER);
  *result = pointer;
  return 0;
}

void *valloc(size_t size) {
  void *pointer = __libc_valloc(size);
  allocated(pointer, "valloc", QN_CALLER);
  return pointer;
}

void *pvalloc(size_t size) {
  void *pointer = __libc_pvalloc(size);
  allocated(pointer, "pvalloc", QN_CALLER);
  return pointer;
}

// Locks that an uncontended caller takes without a system call; the contended ones trap anyway.
// A lock only tried (pthread_mutex_trylock) returns at once, taken or not: it is how a process
// routine takes what another thread hands it without ever waiting, and is no fault. The Win32
// probe draws the same line (QNModuleWatcherWindows.cpp).
int pthread_mutex_lock(pthread_mutex_t *mutex) {
  static const auto next = nextDefinition<int (*)(pthread_mutex_t *)>("pthread_mutex_lock");
  locked("pthread_mutex_lock", QN_CALLER);
  return next(mutex);
}

int pthread_rwlock_rdlock(pthread_rwlock_t *lock) {
  static const auto next = nextDefinition<int (*)(pthread_rwlock_t *)>("pthread_rwlock_rdlock");
  locked("pthread_rwlock_rdlock", QN_CALLER);
  return next(lock);
}

int pthread_rwlock_wrlock(pthread_rwlock_t *lock) {
  static const auto next = nextDefinition<int (*)(pthread_rwlock_t *)>("pthread_rwlock_wrlock");
  locked("pthread_rwlock_wrlock", QN_CALLER);
  return next(lock);
}

int pthread_spin_lock(pthread_spinlock_t *lock) {
  static const auto next = nextDefinition<int (*)(pthread_spinlock_t *)>("pthread_spin_lock");
  locked("pthread_spin_lock", QN_CALLER);
  return next(lock);
}

// A thread a module starts runs the module's code, so what it allocates and frees is the
// module's: it runs marked as the module's thread. Its start is seen here too, since thread
// creation passes the system-call watch (see QNSystemCallWatch.cpp).
// The C library names its parameters with reserved names; these are ours.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *),
                   void *argument) {
  using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  static const auto next = nextDefinition<Create>("pthread_create");
  if (QNModuleCall::current() == QNCallKind::None) {
    return next(thread, attributes, start, argument);
  }
  if (QNModuleCall::onProcessPath()) {
    QNModuleWatch::noteRealtime(QNRealtimeRule::SystemCall, "pthread_create", QN_CALLER);
  }
  // The C library's own heap, uncounted: this record is the watcher's, not the module's.
  auto *record = static_cast<ModuleThreadStart *>(__libc_malloc(sizeof(ModuleThreadStart)));
  if (record == nullptr) {
    return EAGAIN;
  }
  *record = {start, argument};
  const int result = next(thread, attributes, startModuleThread, record);
  if (result != 0) {
    __libc_free(record);
  }
  return result;
}

// The C library names its parameters with reserved names; these are ours.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
int sem_wait(sem_t *semaphore) {
  static const auto next = nextDefinition<int (*)(sem_t *)>("sem_wait");
  locked("sem_wait", QN_CALLER);
  return next(semaphore);
}

} // extern "C"

// The replaceable operators: a module's new and delete land here, with the module as caller.
void *operator new(size_t size) {
  void *pointer = __libc_malloc(size != 0 ? size : 1);
  if (pointer == nullptr) {
    throw std::bad_alloc();
  }
  allocated(pointer, "operator new", QN_CALLER);
  return pointer;
}
void *operator new[](size_t size) {
  void *pointer = __libc_malloc(size != 0 ? size : 1);
  if (pointer == nullptr) {
    throw std::bad_alloc();
  }
  allocated(pointer, "operator new[]", QN_CALLER);
  return pointer;
}
void *operator new(size_t size, const std::nothrow_t &) noexcept {
  void *pointer = __libc_malloc(size != 0 ? size : 1);
  allocated(pointer, "operator new", QN_CALLER);
  return pointer;
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
  void *pointer = __libc_malloc(size != 0 ? size : 1);
  allocated(pointer, "operator new[]", QN_CALLER);
  return pointer;
}
void operator delete(void *pointer) noexcept {
  freed(pointer, "operator delete", QN_CALLER);
  __libc_free(pointer);
}
void operator delete[](void *pointer) noexcept {
  freed(pointer, "operator delete[]", QN_CALLER);
  __libc_free(pointer);
}
void operator delete(void *pointer, size_t) noexcept {
  freed(pointer, "operator delete", QN_CALLER);
  __libc_free(pointer);
}
void operator delete[](void *pointer, size_t) noexcept {
  freed(pointer, "operator delete[]", QN_CALLER);
  __libc_free(pointer);
}
void operator delete(void *pointer, const std::nothrow_t &) noexcept {
  freed(pointer, "operator delete", QN_CALLER);
  __libc_free(pointer);
}
void operator delete[](void *pointer, const std::nothrow_t &) noexcept {
  freed(pointer, "operator delete[]", QN_CALLER);
  __libc_free(pointer);
}

void QNInstallModuleWatcher() {
#if QN_WATCH_SYSTEM_CALLS
  QNModuleWatch::install("interposed C library", QNWatchSystemCalls);
#else
  QNModuleWatch::install("interposed C library", nullptr);
#endif
}

#endif
