// Every system call a watched thread makes traps (seccomp, trap mode, on that thread alone) into a
// handler that notes it, with the module's code that led to it, and makes it again from the one
// address the filter lets through. x86-64 Linux, outside sanitizer builds.
#include "QNSystemCallWatch.h"

#if QN_WATCH_SYSTEM_CALLS

#include "QNModuleCall.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <link.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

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

} // namespace

bool QNWatchSystemCalls(const void *module_code) {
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

#endif
