#include "QNSignalGuard.h"

#include "QNToolError.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <iterator>
#include <unistd.h>

namespace {

// Every signal whose default action ends the process and that a handler can catch.
constexpr std::array kTerminatingSignals{SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,  SIGALRM,
                                         SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM};
constexpr std::array kCrashSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kMaxTemporaries = 16;
constexpr size_t kMaxPath = 4096;

// Read by the handlers: plain arrays filled before the count that makes them visible.
char g_prefix[128];
char g_temporaries[kMaxTemporaries][kMaxPath];
volatile std::sig_atomic_t g_temporary_count = 0;
volatile std::sig_atomic_t g_signal = 0;

const char *signalName(int signal_number) {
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
    unlink(g_temporaries[i]);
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
  abandon(signal_number == SIGABRT ? "aborted (" : "crashed (", signalName(signal_number), ")");
}

extern "C" void onTerminate(int signal_number) {
  // Only noted: the loop that owns the work sees it and unwinds. A module that does not return
  // runs in its probe, which goes when driftel stops waiting for it.
  if (g_signal == 0) {
    g_signal = signal_number;
  }
}

struct sigaction g_saved[std::size(kTerminatingSignals) + std::size(kCrashSignals)];

void install(int signal_number, void (*handler)(int), struct sigaction *saved) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigfillset(&action.sa_mask);
  // No SA_RESTART: a write blocked on a stalled pipe or an open() waiting for a FIFO's reader
  // returns EINTR, so the interrupt is noticed there too.
  action.sa_flags = 0;
  sigaction(signal_number, &action, saved);
}

sigset_t terminatingSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : kTerminatingSignals) {
    sigaddset(&set, signal_number);
  }
  return set;
}

} // namespace

QNSignalGuard::QNSignalGuard(const std::string &prefix) {
  const size_t length = std::min(prefix.size(), sizeof g_prefix - 1);
  prefix.copy(g_prefix, length);
  g_prefix[length] = '\0';
  g_signal = 0;
  size_t slot = 0;
  for (const int signal_number : kTerminatingSignals) {
    install(signal_number, onTerminate, &g_saved[slot++]);
  }
  for (const int signal_number : kCrashSignals) {
    install(signal_number, onCrash, &g_saved[slot++]);
  }
}

QNSignalGuard::~QNSignalGuard() {
  size_t slot = 0;
  for (const int signal_number : kTerminatingSignals) {
    sigaction(signal_number, &g_saved[slot++], nullptr);
  }
  for (const int signal_number : kCrashSignals) {
    sigaction(signal_number, &g_saved[slot++], nullptr);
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

void QNSignalGuard::registerTemporary(const std::string &path) {
  const std::sig_atomic_t count = g_temporary_count;
  if (static_cast<size_t>(count) >= kMaxTemporaries || path.size() >= kMaxPath) {
    return; // still removed on the ordinary way out
  }
  path.copy(g_temporaries[count], path.size());
  g_temporaries[count][path.size()] = '\0';
  g_temporary_count = count + 1;
}

void QNSignalGuard::forgetTemporaries() { g_temporary_count = 0; }

QNSignalGuard::Hold::Hold() {
  const sigset_t set = terminatingSet();
  sigprocmask(SIG_BLOCK, &set, &m_previous);
}

QNSignalGuard::Hold::~Hold() { sigprocmask(SIG_SETMASK, &m_previous, nullptr); }
