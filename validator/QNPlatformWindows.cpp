#include "QNPlatform.h"

#include <stdexcept>
#include <string>
#include <system_error>
#include <windows.h>

// Heap use through the Windows heap API: the bytes of every busy block of every heap of the
// process. The runtime's malloc and a module's HeapAlloc both land in one of these heaps, so a
// module that keeps memory shows up whichever it uses. Walking locks each heap while it is read;
// the probe runs one check at a time, so nothing else allocates meanwhile. This is the Windows
// twin of the glibc statistics in QNPlatformPosix.cpp and follows whatever the leak checks do
// with it there; it is not a second leak mechanism.
size_t QNPlatform::heapInUse() {
  HANDLE heaps[256];
  const DWORD count = GetProcessHeaps(256, heaps);
  size_t busy = 0;
  for (DWORD i = 0; i < count && i < 256; ++i) {
    if (HeapLock(heaps[i]) == FALSE) {
      continue;
    }
    PROCESS_HEAP_ENTRY entry{};
    entry.lpData = nullptr;
    while (HeapWalk(heaps[i], &entry) != FALSE) {
      if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) {
        busy += entry.cbData;
      }
    }
    HeapUnlock(heaps[i]);
  }
  return busy;
}

namespace {

struct ThreadStart {
  void (*body)(void *);
  void *context;
};

DWORD WINAPI startThread(LPVOID parameter) {
  // Room for the probe's crash report should the module overflow this thread's stack.
  ULONG guarantee = 64 * 1024;
  SetThreadStackGuarantee(&guarantee);
  const auto *start = static_cast<const ThreadStart *>(parameter);
  start->body(start->context);
  return 0;
}

} // namespace

void QNPlatform::runInFreshThread(void (*body)(void *), void *context) {
  ThreadStart start{body, context};
  HANDLE thread = CreateThread(nullptr, 0, startThread, &start, 0, nullptr);
  if (thread == nullptr) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "cannot start a thread");
  }
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}
