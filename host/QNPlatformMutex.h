// The lock the host core takes where a module's own thread may reach its state (the record
// registry, an instance's event queue and host callback log). The i686 Windows toolchain's default
// thread model has no std::mutex, so there it is a slim reader/writer lock of the system's own;
// everywhere else it is std::mutex. Both fit std::lock_guard.
#pragma once

#if defined(_WIN32)

#include <windows.h>

class QNPlatformMutex {
public:
  QNPlatformMutex() = default;
  QNPlatformMutex(const QNPlatformMutex &) = delete;
  QNPlatformMutex &operator=(const QNPlatformMutex &) = delete;
  void lock() { AcquireSRWLockExclusive(&m_lock); }
  void unlock() { ReleaseSRWLockExclusive(&m_lock); }

private:
  SRWLOCK m_lock = SRWLOCK_INIT;
};

#else

#include <mutex>

using QNPlatformMutex = std::mutex;

#endif
