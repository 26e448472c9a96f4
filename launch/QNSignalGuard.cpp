#include "QNSignalGuard.h"

#include "QNToolError.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>

namespace {

// Every signal whose default action ends the process and that a handler can catch, besides
// the real-time ones, which are counted at run time.
constexpr std::array kTerminatingSignals{SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,
                                         SIGALRM,   SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ,
                                         SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};
// Sent by another process, these ask the run to stop; raised by the kernel for an instruction of
// driftel's own, they are a crash that no loop would ever notice.
constexpr std::array kTrapSignals{SIGSYS, SIGTRAP};
constexpr std::array kCrashSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kMaxTemporaries = 16;
constexpr size_t kMaxName = 256;

// Read by the handlers: plain arrays filled before the count that makes them visible.
char g_prefix[128];
int g_temporary_folders[kMaxTemporaries];
char g_temporaries[kMaxTemporaries][kMaxName];
volatile std::sig_atomic_t g_temporary_count = 0;
volatile std::sig_atomic_t g_signal = 0;

struct Saved {
  bool installed = false;
  struct sigaction action {};
};
std::array<Saved, NSIG> g_saved;

std::string signalName(int signal_number) {
  switch (signal_number) {
  case SIGINT:
    return "SIGINT";
  case SIGTERM:
    return "SIGTERM";
  case SIGHUP:
    return "SIGHUP";
  case SIGQUIT:
    return "SIGQUIT";
  case SIGPIPE:
    return "SIGPIPE";
  case SIGALRM:
    return "SIGALRM";
  case SIGUSR1:
    return "SIGUSR1";
  case SIGUSR2:
    return "SIGUSR2";
  case SIGXCPU:
    return "SIGXCPU";
  case SIGXFSZ:
    return "SIGXFSZ";
  case SIGVTALRM:
    return "SIGVTALRM";
  case SIGPROF:
    return "SIGPROF";
  case SIGIO:
    return "SIGIO";
  case SIGPWR:
    return "SIGPWR";
  case SIGSTKFLT:
    return "SIGSTKFLT";
  case SIGSYS:
    return "SIGSYS";
  case SIGTRAP:
    return "SIGTRAP";
  default:
    break;
  }
  if (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX) {
    return "SIGRTMIN+" + std::to_string(signal_number - SIGRTMIN);
  }
  return "signal " + std::to_string(signal_number);
}

// For the crash handler, which may not allocate.
const char *crashName(int signal_number) {
  switch (signal_number) {
  case SIGSEGV:
    return "SIGSEGV";
  case SIGBUS:
    return "SIGBUS";
  case SIGFPE:
    return "SIGFPE";
  case SIGILL:
    return "SIGILL";
  case SIGABRT:
    return "SIGABRT";
  case SIGSYS:
    return "SIGSYS";
  case SIGTRAP:
    return "SIGTRAP";
  default:
    return "a signal";
  }
}

void writeError(const char *text) {
  const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

[[noreturn]] void abandon(const char *what, const char *signal_text, const char *after) {
  for (std::sig_atomic_t i = 0; i < g_temporary_count; ++i) {
    unlinkat(g_temporary_folders[i], g_temporaries[i], 0);
  }
  writeError(g_prefix);
  writeError(": error: ");
  writeError(what);
  writeError(signal_text);
  writeError(after);
  writeError(", no file written\n");
  _exit(1);
}

extern "C" void onCrash(int signal_number) {
  abandon(signal_number == SIGABRT ? "aborted (" : "crashed (", crashName(signal_number), ")");
}

extern "C" void onTerminate(int signal_number) {
  // Only noted: the loop that owns the work sees it and unwinds. A module that does not return
  // runs in its probe, which goes when driftel stops waiting for it.
  if (g_signal == 0) {
    g_signal = signal_number;
  }
}

extern "C" void onTrap(int signal_number, siginfo_t *info, void *) {
  // A positive code is the kernel's own: this process executed the fault.
  if (info != nullptr && info->si_code > 0) {
    onCrash(signal_number);
  }
  onTerminate(signal_number);
}

// Installs the handler unless the signal was ignored when driftel started: whoever started it
// (nohup, a shell's background job) asked for that.
void install(int signal_number, void (*handler)(int),
             void (*informed)(int, siginfo_t *, void *) = nullptr) {
  Saved &saved = g_saved[static_cast<size_t>(signal_number)];
  saved.installed = false;
  if (sigaction(signal_number, nullptr, &saved.action) != 0 || saved.action.sa_handler == SIG_IGN) {
    return;
  }
  struct sigaction action {};
  if (informed != nullptr) {
    action.sa_sigaction = informed;
    action.sa_flags = SA_SIGINFO;
  } else {
    action.sa_handler = handler;
    // No SA_RESTART: a write blocked on a stalled pipe or an open() waiting for a FIFO's reader
    // returns EINTR, so the interrupt is noticed there too.
    action.sa_flags = 0;
  }
  sigfillset(&action.sa_mask);
  saved.installed = sigaction(signal_number, &action, nullptr) == 0;
}

template <typename Visit> void forEachStopSignal(Visit visit) {
  for (const int signal_number : kTerminatingSignals) {
    visit(signal_number);
  }
  for (const int signal_number : kTrapSignals) {
    visit(signal_number);
  }
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    visit(signal_number);
  }
}

sigset_t terminatingSet() {
  sigset_t set;
  sigemptyset(&set);
  forEachStopSignal([&set](int signal_number) { sigaddset(&set, signal_number); });
  return set;
}

} // namespace

QNSignalGuard::QNSignalGuard(const std::string &prefix) {
  const size_t length = std::min(prefix.size(), sizeof g_prefix - 1);
  prefix.copy(g_prefix, length);
  g_prefix[length] = '\0';
  g_signal = 0;
  forEachStopSignal([](int signal_number) {
    const bool trap =
        std::find(kTrapSignals.begin(), kTrapSignals.end(), signal_number) != kTrapSignals.end();
    install(signal_number, trap ? nullptr : onTerminate, trap ? onTrap : nullptr);
  });
  for (const int signal_number : kCrashSignals) {
    install(signal_number, onCrash);
  }
}

QNSignalGuard::~QNSignalGuard() {
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    Saved &saved = g_saved[static_cast<size_t>(signal_number)];
    if (saved.installed) {
      sigaction(signal_number, &saved.action, nullptr);
      saved.installed = false;
    }
  }
  forgetTemporaries();
}

int QNSignalGuard::pending() { return g_signal; }

std::string QNSignalGuard::reason() {
  const int signal_number = g_signal;
  return signal_number == 0 ? std::string()
                            : std::string("interrupted (") + signalName(signal_number) + ")";
}

void QNSignalGuard::throwIfInterrupted(const std::string &consequence) {
  if (g_signal != 0) {
    throw QNToolError(reason() + "; " + consequence);
  }
}

bool QNSignalGuard::brokenPipe() { return g_signal == SIGPIPE; }

void QNSignalGuard::endIfInterrupted() {
  const int signal_number = g_signal;
  if (signal_number == 0) {
    return;
  }
  // Nothing is flushed: a stream the signal cut short (a stalled pipe) would block again.
  // A signal whose default dumps core (SIGQUIT) ends a run that already cleaned up: no core.
  const struct rlimit no_core { 0, 0 };
  setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
  // Only a signal that does not end a process by default comes back here.
  _exit(1);
}

void QNSignalGuard::registerTemporary(int folder_fd, const std::string &name) {
  const std::sig_atomic_t count = g_temporary_count;
  if (static_cast<size_t>(count) >= kMaxTemporaries || name.size() >= kMaxName) {
    return; // still removed on the ordinary way out
  }
  name.copy(g_temporaries[count], name.size());
  g_temporaries[count][name.size()] = '\0';
  g_temporary_folders[count] = folder_fd;
  g_temporary_count = count + 1;
}

void QNSignalGuard::forgetTemporaries() { g_temporary_count = 0; }

QNSignalGuard::Hold::Hold() {
  const sigset_t set = terminatingSet();
  sigprocmask(SIG_BLOCK, &set, &m_previous);
}

QNSignalGuard::Hold::~Hold() { sigprocmask(SIG_SETMASK, &m_previous, nullptr); }
