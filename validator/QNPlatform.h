// What the checks need from the operating system, one file per platform behind this header:
// QNPlatformPosix.cpp and QNPlatformWindows.cpp (the i686 Windows probe). Heap use is counted by
// the probe's watcher (probe/QNModuleWatcher.cpp), not here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace QNPlatform {

// Runs body(context) in a thread of the system's own and waits for it to end. The Windows
// toolchain's default thread model has no std::thread, so the checks start threads through here.
void runInFreshThread(void (*body)(void *), void *context);

// The thread-local storage slot the system would hand out next (TlsAlloc on Windows,
// pthread_key_create elsewhere: both give the lowest free one), taken and given back at once; -1
// when every slot is taken. A library that keeps a slot after it is unloaded moves it up.
long nextThreadSlot();

// Starts count threads of the system's own at once, each running body(context, its index from 0),
// and waits for all of them to end.
void runInFreshThreads(int count, void (*body)(void *, int), void *context);

// The descriptors (POSIX) or handles (Windows) this process holds, by kind where the system
// tells it: a file's path, "pipe", "socket", "eventfd".
struct HeldObjects {
  size_t total = 0;
  std::map<std::string, size_t> by_kind;
};
HeldObjects heldObjects();
// What they are called here: "descriptors", "handles".
extern const char *const kHeldObjects;

// The page faults the calling thread has taken so far (Windows: the whole process's; under Wine
// on Linux the thread's, from the kernel), or none where the system does not tell.
std::optional<uint64_t> pageFaults();

// A thread that another thread of the process may hold still for a moment: a handle made by the
// thread itself, given back with releaseHoldable. 0 where the system gives none (POSIX here,
// where a signal could only stop the thread at the next safe point a sanitizer allows).
uintptr_t holdableSelf();
void releaseHoldable(uintptr_t thread);
// Holds the thread still and, when its next instruction lies in [begin, end), calls
// whileHeld(context) before letting it go on. False when it stood elsewhere or could not be held.
// whileHeld must take no lock the held thread could hold: no heap, no output.
bool holdIfIn(uintptr_t thread, uintptr_t begin, uintptr_t end, void (*whileHeld)(void *),
              void *context);
// Where the loaded image that holds the address lies: [first, last); {0, 0} where unknown.
std::pair<uintptr_t, uintptr_t> imageRange(const void *address);

// Sleeps the calling thread.
void sleepMilliseconds(int milliseconds);

// The system's ids of every thread of this process, in ascending order.
std::vector<unsigned long> threadIds();
// The name a thread was given, or empty where the system keeps none.
std::string threadName(unsigned long id);

} // namespace QNPlatform
