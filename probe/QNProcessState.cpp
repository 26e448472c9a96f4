/*
 * Records what a check may leave changed in the process: the floating-point control state, the
 * thread count and, off Windows, every signal handler. current() takes the snapshot, and
 * changeSince compares a later one against it. A difference is read again for a while before it
 * counts, so a thread that is still leaving the system's lists is not reported. libraryStaysLoaded
 * asks the loader whether a library is still mapped, without loading it.
 */
#include "QNProcessState.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
// windows.h first: the snapshot header needs its types.
#include <tlhelp32.h>
#else
#include <csignal>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#endif

namespace {

#if defined(_WIN32)
void pauseBriefly() { Sleep(2); }

// Threads are counted only where their owner is this process. The function returns -1 when the
// snapshot cannot be taken.
long threadsOfThisProcess() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return -1;
  }
  const DWORD self = GetCurrentProcessId();
  long threads = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more != FALSE;
       more = Thread32Next(snapshot, &entry)) {
    threads += entry.th32OwnerProcessID == self ? 1 : 0;
  }
  CloseHandle(snapshot);
  return threads;
}
#else
void pauseBriefly() {
  const timespec pause{0, 2000000};
  ::nanosleep(&pause, nullptr);
}

// Each entry other than "." and ".." stands for one thread. The function returns -1 when
// /proc/self/task cannot be opened.
long threadsOfThisProcess() {
  DIR *tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) {
    return -1;
  }
  long threads = 0;
  while (const dirent *entry = ::readdir(tasks)) {
    threads += entry->d_name[0] != '.' ? 1 : 0;
  }
  ::closedir(tasks);
  return threads;
}

// A handler as bytes: the function and its flags, compared, never called.
std::string handlerOf(int signal_number) {
  // When sigaction is given a null new action it only reads the current one. A signal it refuses
  // gives an empty string. Only sa_handler and sa_flags are copied, so a change that touches only
  // the mask does not show.
  struct sigaction action {};
  if (::sigaction(signal_number, nullptr, &action) != 0) {
    return {};
  }
  std::string text(sizeof action.sa_handler + sizeof action.sa_flags, '\0');
  std::memcpy(text.data(), &action.sa_handler, sizeof action.sa_handler);
  std::memcpy(text.data() + sizeof action.sa_handler, &action.sa_flags, sizeof action.sa_flags);
  return text;
}
#endif

} // namespace

// Signals 1 to NSIG - 1 are read, so entry i holds signal i + 1. On Windows the list stays empty
// and the comparison skips it.
QNProcessState QNProcessState::current() {
  QNProcessState state;
  state.m_floating_point = QNFloatingPointState::current();
  state.m_threads = threadsOfThisProcess();
#if !defined(_WIN32)
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    state.m_handlers.push_back(handlerOf(signal_number));
  }
#endif
  return state;
}

// The checks run in a fixed order: the floating-point state, then threads, then handlers. Only the
// first difference is described, and an empty string means no difference was found.
std::string QNProcessState::describeChangeFrom(const QNProcessState &before) const {
  if (m_floating_point != before.m_floating_point) {
    return "the floating-point control state changed (" +
           m_floating_point.describeChangeFrom(before.m_floating_point) + ")";
  }
  if (m_threads != before.m_threads) {
    return std::to_string(before.m_threads) + " threads before the check, " +
           std::to_string(m_threads) + " after it";
  }
  // The loop stops at the shorter list, and index i is reported as signal i + 1 to match the loop
  // in current().
  for (size_t i = 0; i < m_handlers.size() && i < before.m_handlers.size(); ++i) {
    if (m_handlers[i] != before.m_handlers[i]) {
      return "the handler of signal " + std::to_string(i + 1) + " changed";
    }
  }
  return {};
}

// This makes up to 26 readings, with a pause of about 2 ms before each reread, and returns as soon
// as one matches.
std::string QNProcessState::changeSince(const QNProcessState &before) {
  constexpr int kSettleTries = 25;
  std::string change = current().describeChangeFrom(before);
  for (int tries = 0; !change.empty() && tries < kSettleTries; ++tries) {
    pauseBriefly();
    change = current().describeChangeFrom(before);
  }
  return change;
}

bool QNProcessState::libraryStaysLoaded(const std::filesystem::path &library) {
#if defined(_WIN32)
  return GetModuleHandleW(library.wstring().c_str()) != nullptr;
#else
  // "./" makes dlopen look in the working directory for a bare name, instead of searching the
  // library paths.
  const std::filesystem::path local = library.has_parent_path() ? library : "./" / library;
  // With RTLD_NOLOAD, dlopen finds a library only if it is already loaded, and the dlclose gives
  // back the reference this lookup took.
  void *handle = ::dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (handle == nullptr) {
    return false;
  }
  ::dlclose(handle);
  return true;
#endif
}
