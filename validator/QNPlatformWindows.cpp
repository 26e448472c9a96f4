#include "QNPlatform.h"

#include <system_error>
#include <windows.h>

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

long QNPlatform::nextThreadSlot() {
  const DWORD slot = TlsAlloc();
  if (slot == TLS_OUT_OF_INDEXES) {
    return -1;
  }
  TlsFree(slot);
  return static_cast<long>(slot);
}
