/*
 * Builds the POSIX snapshot of process-wide state as a map from a finding's name to a value in
 * words: the working directory, the umask, the C and C++ locales, each catchable signal's handler,
 * the calling thread's blocked signals and every environment variable. changesFrom then compares
 * two such maps item by item. Of all these reads, only the umask's changes anything, and it is set
 * back at once.
 */
#include "QNProcessState.h"

#include "QNCheckSupport.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <locale>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ; // NOLINT(readability-redundant-declaration): POSIX names it nowhere else

namespace {

// Real-time signal numbers vary by system, so they are named by their offset instead. If SIGRTMIN
// were 34, number 36 would read "SIGRTMIN+2". Other numbers take the library's abbreviation after
// "SIG", or the bare number when there is no abbreviation.
std::string signalName(int number) {
  if (number >= SIGRTMIN && number <= SIGRTMAX) {
    return "SIGRTMIN+" + std::to_string(number - SIGRTMIN);
  }
  const char *abbreviation = sigabbrev_np(number);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                 : "signal " + std::to_string(number);
}

// "SIG_DFL", "SIG_IGN", or the handler's address with the library that holds it.
std::string handlerText(const struct sigaction &action) {
  const void *handler = nullptr;
  // With SA_SIGINFO the three-argument member holds the handler, so SIG_DFL and SIG_IGN are only
  // tested on the one-argument member.
  if ((action.sa_flags & SA_SIGINFO) != 0) {
    handler = reinterpret_cast<const void *>(action.sa_sigaction);
  } else if (action.sa_handler == SIG_DFL) {
    return "SIG_DFL";
  } else if (action.sa_handler == SIG_IGN) {
    return "SIG_IGN";
  } else {
    handler = reinterpret_cast<const void *>(action.sa_handler);
  }
  const std::string described = "handler at " + QNCheckSupport::whereIs(handler);
  char flags[32];
  // The flags are part of the text, so a flag change under the same handler still shows as a
  // change.
  std::snprintf(flags, sizeof flags, ", flags 0x%X", static_cast<unsigned>(action.sa_flags));
  return described + flags;
}

std::string quoted(const std::string &text) { return "'" + text + "'"; }

} // namespace

const char *QNProcessState::kWatched =
    "the current directory, the environment, the locale, the file-creation mask, every signal's "
    "disposition and the signal mask";

QNProcessState QNProcessState::current() {
  QNProcessState state;
  auto &items = state.m_items;
  // 4096 bytes: a longer path makes getcwd fail, and the item then holds the error text.
  std::vector<char> directory(4096);
  if (getcwd(directory.data(), directory.size()) != nullptr) {
    items["the current directory"] = quoted(directory.data());
  } else {
    items["the current directory"] = std::string("unreadable (") + std::strerror(errno) + ")";
  }
  // The mask can only be read by setting it; it is put back at once.
  const mode_t mask = umask(022);
  // The first call returned the old mask and installed 022; this call puts the old mask back.
  umask(mask);
  char octal[16];
  // Four octal digits: a mask of 18 decimal reads "0022".
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mask));
  items["the file-creation mask (umask)"] = octal;
  const char *locale = std::setlocale(LC_ALL, nullptr);
  items["the C locale (LC_ALL)"] = locale != nullptr ? quoted(locale) : "unknown";
  items["the C++ global locale"] = quoted(std::locale().name());
  // SIGKILL and SIGSTOP are skipped because their dispositions cannot change. A number that
  // sigaction refuses gets no item at all, so it never shows as a change.
  for (int number = 1; number < NSIG; ++number) {
    if (number == SIGKILL || number == SIGSTOP) {
      continue;
    }
    struct sigaction action {};
    // The C library keeps a few numbers for itself and answers EINVAL for them.
    if (sigaction(number, nullptr, &action) == 0) {
      items["the disposition of " + signalName(number)] = handlerText(action);
    }
  }
  sigset_t blocked;
  sigemptyset(&blocked);
  // SIG_BLOCK with a null set only reports the mask. If the call fails, the item is left out.
  if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0) {
    std::string names;
    for (int number = 1; number < NSIG; ++number) {
      if (sigismember(&blocked, number) == 1) {
        // Appended piece by piece: GCC 12's -O3 takes "text" + a temporary for an overlap.
        if (!names.empty()) {
          names += ' ';
        }
        names += signalName(number);
      }
    }
    items["the signal mask"] = names.empty() ? "nothing blocked" : "blocks " + names;
  }
  // A null environ gives no items. An entry without '=' becomes the name, with an empty value. A
  // repeated name keeps its last value.
  for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char *equals = std::strchr(*entry, '=');
    const std::string name =
        equals != nullptr ? std::string(*entry, static_cast<size_t>(equals - *entry)) : *entry;
    items["environment variable " + name] = quoted(equals != nullptr ? equals + 1 : "");
  }
  return state;
}
