// The few things the checks need from the operating system, one file per platform behind this
// header: QNPlatformPosix.cpp (Linux, glibc) and QNPlatformWindows.cpp (the i686 Windows probe).
#pragma once

#include <cstddef>

namespace QNPlatform {

// Bytes the process has taken from the heap and not given back.
size_t heapInUse();

// Runs body(context) in a thread of the system's own and waits for it to end. The Windows
// toolchain's default thread model has no std::thread, so the checks start threads through here.
void runInFreshThread(void (*body)(void *), void *context);

} // namespace QNPlatform
