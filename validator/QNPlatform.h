// What the checks need from the operating system, one file per platform behind this header:
// QNPlatformPosix.cpp and QNPlatformWindows.cpp (the i686 Windows probe). Heap use is counted by
// the probe's watcher (probe/QNModuleWatcher.cpp), not here.
#pragma once

namespace QNPlatform {

// Runs body(context) in a thread of the system's own and waits for it to end. The Windows
// toolchain's default thread model has no std::thread, so the checks start threads through here.
void runInFreshThread(void (*body)(void *), void *context);

// The thread-local storage slot the system would hand out next (TlsAlloc on Windows,
// pthread_key_create elsewhere: both give the lowest free one), taken and given back at once; -1
// when every slot is taken. A library that keeps a slot after it is unloaded moves it up.
long nextThreadSlot();

} // namespace QNPlatform
