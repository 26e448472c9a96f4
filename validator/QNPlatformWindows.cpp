#include "QNPlatform.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#include <tlhelp32.h>

namespace {

struct ThreadStart {
  void (*body)(void *, int);
  void *context;
  int index;
};

DWORD WINAPI startThread(LPVOID parameter) {
  // Room for the probe's crash report should the module overflow this thread's stack.
  ULONG guarantee = 64 * 1024;
  SetThreadStackGuarantee(&guarantee);
  const auto *start = static_cast<const ThreadStart *>(parameter);
  start->body(start->context, start->index);
  return 0;
}

void runOne(void *context, int /*index*/) {
  const auto *start = static_cast<const std::pair<void (*)(void *), void *> *>(context);
  start->first(start->second);
}

} // namespace

void QNPlatform::runInFreshThread(void (*body)(void *), void *context) {
  std::pair<void (*)(void *), void *> start{body, context};
  runInFreshThreads(1, runOne, &start);
}

void QNPlatform::runInFreshThreads(int count, void (*body)(void *, int), void *context) {
  std::vector<ThreadStart> starts;
  for (int index = 0; index < count; ++index) {
    starts.push_back({body, context, index});
  }
  std::vector<HANDLE> threads;
  DWORD failure = 0;
  for (ThreadStart &start : starts) {
    HANDLE thread = CreateThread(nullptr, 0, startThread, &start, 0, nullptr);
    if (thread == nullptr) {
      failure = GetLastError();
      break;
    }
    threads.push_back(thread);
  }
  for (HANDLE thread : threads) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  if (failure != 0) {
    throw std::system_error(static_cast<int>(failure), std::system_category(),
                            "cannot start a thread");
  }
}

long QNPlatform::nextThreadSlot() {
  const DWORD slot = TlsAlloc();
  if (slot == TLS_OUT_OF_INDEXES) {
    return -1;
  }
  TlsFree(slot);
  return static_cast<long>(slot);
}

std::vector<unsigned long> QNPlatform::threadIds() {
  std::vector<unsigned long> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return ids;
  }
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  const DWORD process = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot, &entry); more != FALSE;
       more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == process) {
      ids.push_back(entry.th32ThreadID);
    }
  }
  CloseHandle(snapshot);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string QNPlatform::threadName(unsigned long /*id*/) { return {}; }

void QNPlatform::sleepMilliseconds(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

const char *const QNPlatform::kHeldObjects = "handles";

// Windows tells the count, not the kinds, without its native interfaces.
QNPlatform::HeldObjects QNPlatform::heldObjects() {
  HeldObjects held;
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) != FALSE) {
    held.total = count;
  }
  return held;
}

std::optional<uint64_t> QNPlatform::pageFaults() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) == FALSE) {
    return std::nullopt;
  }
  return counters.PageFaultCount;
}
