// What the checks need from the operating system, one file per platform behind this header:
// QNPlatformPosix.cpp and QNPlatformWindows.cpp (the i686 Windows probe). Heap use is counted by
// the probe's watcher (probe/QNModuleWatcher.cpp), not here.
#pragma once

#include <string>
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

// Sleeps the calling thread.
void sleepMilliseconds(int milliseconds);

// The system's ids of every thread of this process, in ascending order.
std::vector<unsigned long> threadIds();
// The name a thread was given, or empty where the system keeps none.
std::string threadName(unsigned long id);

} // namespace QNPlatform
