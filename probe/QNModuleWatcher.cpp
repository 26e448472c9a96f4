// What a module does from inside its calls, seen from the probe's side of the C library:
// - Linux: the probe defines the C library's allocation functions and the replaceable operators
//   new and delete, so the module's calls (and its C++ runtime's) land here first and go on to
//   the C library's own entries (__libc_malloc and friends). Locking functions that need no
//   system call when uncontended are defined here too and go on to the next definition, and so
//   is pthread_create, so a thread a module starts counts as the module's. Every
//   system call of a watched thread traps (seccomp, trap mode, on that thread alone) into a
//   handler that notes it and makes it from the one address the filter lets through (x86-64).
// - Sanitizer builds: the sanitizer owns malloc, so its allocation hooks count instead; locks and
//   system calls are not watched there.
// - Windows: every module DLL's own imports of the C runtime's and the system heap's allocation
//   functions are pointed at counting stand-ins as it is loaded (QNModuleWatcherWindows.cpp);
//   locks and system calls are not watched there.
#include "QNHeapNotes.h"
#include "QNModuleCall.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QN_WATCH_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QN_WATCH_SANITIZER 1
#endif
#endif

#if defined(_WIN32)

// QNModuleWatcherWindows.cpp

#elif defined(QN_WATCH_SANITIZER)

#include <cstddef>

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
}

#else // Linux, no sanitizer

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <new>
#include <pthread.h>
#include <semaphore.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <ucontext.h>
#endif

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
int pthread_mutex_lock(pthread_mutex_t *mutex) {
  static const auto next = nextDefinition<int (*)(pthread_mutex_t *)>("pthread_mutex_lock");
  locked("pthread_mutex_lock", QN_CALLER);
  return next(mutex);
}

int pthread_mutex_trylock(pthread_mutex_t *mutex) {
  static const auto next = nextDefinition<int (*)(pthread_mutex_t *)>("pthread_mutex_trylock");
  locked("pthread_mutex_trylock", QN_CALLER);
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
// creation passes the system-call watch (see watchSystemCalls).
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

#if defined(__x86_64__)

// The one place a watched thread's system calls are let through: the handler makes each trapped
// call again from here. Arguments as syscall(2): number, then six.
extern "C" long qnPassedSystemCall(long number, long a1, long a2, long a3, long a4, long a5,
                                   long a6);
extern "C" char qnPassedSystemCallReturn[];
asm(R"(
  .text
  .globl qnPassedSystemCall
  .type qnPassedSystemCall, @function
qnPassedSystemCall:
  movq %rdi, %rax
  movq %rsi, %rdi
  movq %rdx, %rsi
  movq %rcx, %rdx
  movq %r8, %r10
  movq %r9, %r8
  movq 8(%rsp), %r9
  syscall
  .globl qnPassedSystemCallReturn
qnPassedSystemCallReturn:
  ret
  .size qnPassedSystemCall, .-qnPassedSystemCall
)");

namespace {

// The module's code, for naming the caller of a trapped call: the first return address on the
// stack that lies within it.
thread_local uintptr_t t_module_begin = 0;
thread_local uintptr_t t_module_end = 0;

struct RuleOf {
  long number;
  QNRealtimeRule rule;
  const char *name;
};
constexpr RuleOf kNamed[] = {
    {SYS_futex, QNRealtimeRule::Lock, "futex"},
    {SYS_nanosleep, QNRealtimeRule::Sleep, "nanosleep"},
    {SYS_clock_nanosleep, QNRealtimeRule::Sleep, "clock_nanosleep"},
    {SYS_sched_yield, QNRealtimeRule::Sleep, "sched_yield"},
    {SYS_pause, QNRealtimeRule::Sleep, "pause"},
    {SYS_read, QNRealtimeRule::InputOutput, "read"},
    {SYS_write, QNRealtimeRule::InputOutput, "write"},
    {SYS_readv, QNRealtimeRule::InputOutput, "readv"},
    {SYS_writev, QNRealtimeRule::InputOutput, "writev"},
    {SYS_pread64, QNRealtimeRule::InputOutput, "pread64"},
    {SYS_pwrite64, QNRealtimeRule::InputOutput, "pwrite64"},
    {SYS_open, QNRealtimeRule::InputOutput, "open"},
    {SYS_openat, QNRealtimeRule::InputOutput, "openat"},
    {SYS_close, QNRealtimeRule::InputOutput, "close"},
    {SYS_lseek, QNRealtimeRule::InputOutput, "lseek"},
    {SYS_fsync, QNRealtimeRule::InputOutput, "fsync"},
    {SYS_ioctl, QNRealtimeRule::InputOutput, "ioctl"},
    {SYS_mmap, QNRealtimeRule::Allocation, "mmap"},
    {SYS_munmap, QNRealtimeRule::Allocation, "munmap"},
    {SYS_mremap, QNRealtimeRule::Allocation, "mremap"},
    {SYS_brk, QNRealtimeRule::Allocation, "brk"},
    {SYS_getpid, QNRealtimeRule::SystemCall, "getpid"},
    {SYS_gettid, QNRealtimeRule::SystemCall, "gettid"},
    {SYS_clock_gettime, QNRealtimeRule::SystemCall, "clock_gettime"},
};

void onTrappedCall(int /*signal*/, siginfo_t *info, void *context) {
  auto *registers = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
  const long number = info->si_syscall;
  if (QNModuleCall::onProcessPath()) {
    QNRealtimeRule rule = QNRealtimeRule::SystemCall;
    const char *name = "a system call";
    for (const RuleOf &named : kNamed) {
      if (named.number == number) {
        rule = named.rule;
        name = named.name;
      }
    }
    const void *caller = info->si_call_addr;
    if (t_module_begin != 0) {
      const auto *stack = reinterpret_cast<const uintptr_t *>(registers[REG_RSP]);
      for (int word = 0; word < 512; ++word) {
        if (stack[word] >= t_module_begin && stack[word] < t_module_end) {
          caller = reinterpret_cast<const void *>(stack[word]);
          break;
        }
      }
    }
    QNModuleWatch::noteRealtime(rule, name, caller, number);
  }
  registers[REG_RAX] =
      qnPassedSystemCall(number, registers[REG_RDI], registers[REG_RSI], registers[REG_RDX],
                         registers[REG_R10], registers[REG_R8], registers[REG_R9]);
}

// Numbers older system headers may not name.
constexpr uint32_t kClone3 = 435;
constexpr uint32_t kRseq = 334;

struct CodeRange {
  uintptr_t address;
  uintptr_t begin = 0;
  uintptr_t end = 0;
};

int findCode(dl_phdr_info *info, size_t, void *data) {
  auto *range = static_cast<CodeRange *>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &segment = info->dlpi_phdr[i];
    const uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD && range->address >= begin &&
        range->address < begin + segment.p_memsz) {
      range->begin = begin;
      range->end = begin + segment.p_memsz;
      return 1;
    }
  }
  return 0;
}

bool watchSystemCalls(const void *module_code) {
  static const bool handler_installed = [] {
    struct sigaction action {};
    action.sa_sigaction = onTrappedCall;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGSYS, &action, nullptr) == 0;
  }();
  if (!handler_installed) {
    return false;
  }
  CodeRange range{reinterpret_cast<uintptr_t>(module_code)};
  dl_iterate_phdr(findCode, &range);
  t_module_begin = range.begin;
  t_module_end = range.end;
  const auto passed = reinterpret_cast<uintptr_t>(qnPassedSystemCallReturn);
  const auto low = static_cast<uint32_t>(passed);
  const auto high = static_cast<uint32_t>(passed >> 32);
  // Calls from the pass-through address go on; sigreturn and the calls a thread makes with its
  // signals blocked go on too (a trap then would end the process): starting a thread (the C
  // library blocks every signal around clone, and the new thread sets itself up before it
  // unblocks them) and ending one. Starting a thread cannot be made again from the handler (the
  // new thread would return into the handler's frame on its own stack), so thread creation on
  // the process path is seen at pthread_create instead. Every other call traps.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 8, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigprocmask, 7, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit, 6, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 5, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_madvise, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kClone3, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_set_robust_list, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kRseq, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, instruction_pointer)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, low, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, instruction_pointer) + 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, high, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return false;
  }
  // This thread alone: no TSYNC flag.
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

} // namespace

void QNInstallModuleWatcher() { QNModuleWatch::install("interposed C library", watchSystemCalls); }

#else

void QNInstallModuleWatcher() { QNModuleWatch::install("interposed C library", nullptr); }

#endif
#endif
