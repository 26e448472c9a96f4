/*
 * Takes a snapshot of the probe process and reports the first way a later snapshot differs from
 * it. A snapshot holds the floating-point control state, the count of this process's threads, and
 * a QNProcessState. describeChangeFrom compares these in that order. changeSince rereads the
 * snapshot for a while as long as a difference shows, and libraryStaysLoaded asks the system's
 * loader whether a library is still mapped, without mapping it again.
 */
#include "QNProbeState.h"

#if defined(_WIN32)
#include <windows.h>
// windows.h first: the snapshot header needs its types.
#include <tlhelp32.h>
#else
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#endif

namespace {

#if defined(_WIN32)
void pauseBriefly() { Sleep(2); }

// The snapshot lists the threads of every process, so only those owned by this process are
// counted. The function returns -1 when no snapshot can be taken.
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

// Each entry of /proc/self/task other than "." and ".." is one thread of this process. The
// function returns -1 when the directory cannot be opened.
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

#endif

} // namespace

QNProbeState QNProbeState::current() {
  QNProbeState state;
  state.m_floating_point = QNFloatingPointState::current();
  state.m_threads = threadsOfThisProcess();
  state.m_shared = QNProcessState::current();
  return state;
}

// Only the first difference found is described, and an empty string means that all three parts
// match.
std::string QNProbeState::describeChangeFrom(const QNProbeState &before) const {
  if (m_floating_point != before.m_floating_point) {
    return "the floating-point control state changed (" +
           m_floating_point.describeChangeFrom(before.m_floating_point) + ")";
  }
  if (m_threads != before.m_threads) {
    return std::to_string(before.m_threads) + " threads before the check, " +
           std::to_string(m_threads) + " after it";
  }
  const std::vector<std::string> changes = m_shared.changesFrom(before.m_shared);
  return changes.empty() ? std::string() : changes.front();
}

// A snapshot is read up to 26 times, with a pause of about 2 ms before each reread, so a
// difference that lasts through roughly 50 ms of pauses is reported.
std::string QNProbeState::changeSince(const QNProbeState &before) {
  constexpr int kSettleTries = 25;
  std::string change = current().describeChangeFrom(before);
  for (int tries = 0; !change.empty() && tries < kSettleTries; ++tries) {
    pauseBriefly();
    change = current().describeChangeFrom(before);
  }
  return change;
}

bool QNProbeState::libraryStaysLoaded(const std::filesystem::path &library) {
#if defined(_WIN32)
  return GetModuleHandleW(library.wstring().c_str()) != nullptr;
#else
  // A bare file name gets "./" in front of it because dlopen searches the library paths for a name
  // with no slash, not the working directory.
  const std::filesystem::path local = library.has_parent_path() ? library : "./" / library;
  // RTLD_NOLOAD returns a handle only for a library that is already loaded, and the dlclose below
  // drops the reference that this lookup added.
  void *handle = ::dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (handle == nullptr) {
    return false;
  }
  ::dlclose(handle);
  return true;
#endif
}
