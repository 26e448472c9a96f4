#include "QNProbeCrashReport.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <ucontext.h>
#include <unistd.h>

// A crash ends the probe with its own signal, and driftel reads the signal from its exit. Before
// that, the probe's last words on the channel say where it happened ("crash", the signal, "writing
// 0x0000000000000000 at libfoo.so+0x1a2b"). Everything here runs in a process whose state a module
// has just broken, so it uses only system calls and its own stack: no allocation, no lock, no
// stream, no loader call (a crash inside a library's initialiser holds the loader's lock). The
// handler also stands in for any a sanitizer or a debugging runtime put in the way, which would
// report the module's crash and exit with a status of its own instead.

namespace {

int g_channel = -1;
// Room for the report on the main thread after a stack overflow has used up its stack.
alignas(16) char g_alternate_stack[64 * 1024];

// A line built in place.
class Line {
public:
  void add(const char *text) {
    for (; *text != '\0' && m_used + 1 < sizeof m_text; ++text) {
      m_text[m_used++] = *text;
    }
  }
  void addHex(uintptr_t value, int digits) {
    char text[2 + 2 * sizeof value + 1] = "0x";
    int length = 0;
    char reversed[2 * sizeof value];
    do {
      reversed[length++] = "0123456789abcdef"[value % 16];
      value /= 16;
    } while (value != 0 || length < digits);
    for (int i = 0; i < length; ++i) {
      text[2 + i] = reversed[length - 1 - i];
    }
    text[2 + length] = '\0';
    add(text);
  }
  void send(int descriptor) const {
    for (size_t sent = 0; sent < m_used;) {
      const ssize_t written = ::write(descriptor, m_text + sent, m_used - sent);
      if (written <= 0) {
        return;
      }
      sent += static_cast<size_t>(written);
    }
  }

private:
  char m_text[600];
  size_t m_used = 0;
};

// Reads /proc/self/maps line by line, calling visit(start, end, path) for each mapping until it
// answers false.
template <class Visit> void eachMapping(Visit visit) {
  const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) {
    return;
  }
  char line[512];
  size_t used = 0;
  char chunk[1024];
  bool going = true;
  for (ssize_t got = ::read(maps, chunk, sizeof chunk); going && got > 0;
       got = ::read(maps, chunk, sizeof chunk)) {
    for (ssize_t i = 0; going && i < got; ++i) {
      if (chunk[i] != '\n') {
        if (used + 1 < sizeof line) {
          line[used++] = chunk[i];
        }
        continue;
      }
      line[used] = '\0';
      used = 0;
      // "start-end perms offset dev inode   path"
      char *cursor = line;
      const uintptr_t start = std::strtoul(cursor, &cursor, 16);
      const uintptr_t end = std::strtoul(cursor + 1, &cursor, 16);
      const char *path = std::strchr(cursor, '/');
      going = visit(start, end, path != nullptr ? path : "");
    }
  }
  ::close(maps);
}

// "libfoo.so+0x1a2b" relative to the first mapping of the file that holds address, or the bare
// address outside every file.
void addWhere(Line &line, uintptr_t address) {
  char path[256] = "";
  eachMapping([&](uintptr_t start, uintptr_t end, const char *file) {
    if (address >= start && address < end && file[0] != '\0') {
      std::strncpy(path, file, sizeof path - 1);
      return false;
    }
    return true;
  });
  uintptr_t base = 0;
  if (path[0] != '\0') {
    eachMapping([&](uintptr_t start, uintptr_t /*end*/, const char *file) {
      if (std::strcmp(file, path) == 0) {
        base = start; // the maps are in address order: the first is the load base
        return false;
      }
      return true;
    });
  }
  if (base == 0) {
    line.addHex(address, 0);
    return;
  }
  const char *slash = std::strrchr(path, '/');
  line.add(slash != nullptr ? slash + 1 : path);
  line.add("+");
  line.addHex(address - base, 0);
}

uintptr_t instructionOf(const ucontext_t &context) {
#if defined(__x86_64__)
  return static_cast<uintptr_t>(context.uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<uintptr_t>(context.uc_mcontext.gregs[REG_EIP]);
#else
  (void)context;
  return 0;
#endif
}

// Whether a page fault was a write, as the processor told it (x86: bit 1 of the error code).
bool wasWrite(const ucontext_t &context) {
#if defined(__x86_64__) || defined(__i386__)
  return (context.uc_mcontext.gregs[REG_ERR] & 2) != 0;
#else
  (void)context;
  return false;
#endif
}

void reportCrash(int number, siginfo_t *info, void *raw) {
  const auto &context = *static_cast<const ucontext_t *>(raw);
  Line line;
  line.add("crash\tSIG");
  const char *abbreviation = sigabbrev_np(number);
  line.add(abbreviation != nullptr ? abbreviation : "?");
  line.add("\t");
  const bool fault = info->si_code > 0; // the processor's, not a kill or raise
  if (fault && (number == SIGSEGV || number == SIGBUS)) {
    line.add(wasWrite(context) ? "writing " : "reading ");
    line.addHex(reinterpret_cast<uintptr_t>(info->si_addr), 2 * static_cast<int>(sizeof(void *)));
    line.add(" at ");
  } else if (fault) {
    line.add("at ");
  } else {
    line.add("raised, at ");
  }
  addWhere(line, instructionOf(context));
  line.add("\n");
  line.send(g_channel);
  // SA_RESETHAND put the default back: the signal, raised again, ends the process as it would
  // have; it is delivered as this handler returns.
  raise(number);
}

} // namespace

void QNProbeCrashReport::install(std::FILE *out) {
  g_channel = out != nullptr ? fileno(out) : -1;
  stack_t alternate{};
  alternate.ss_sp = g_alternate_stack;
  alternate.ss_size = sizeof g_alternate_stack;
  sigaltstack(&alternate, nullptr);
  struct sigaction action {};
  action.sa_sigaction = reportCrash;
  // SA_RESETHAND is the top bit: the flags word is an int.
  action.sa_flags = static_cast<int>(SA_SIGINFO | SA_ONSTACK | SA_RESETHAND);
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    sigaction(signal_number, &action, nullptr);
  }
}
