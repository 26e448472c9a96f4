// The watch over a module's system calls, where there is one: x86-64 Linux, outside sanitizer
// builds (QN_WATCH_SYSTEM_CALLS is 1 there, else 0).
#pragma once

#include "QNModuleWatcher.h"

#if defined(__linux__) && defined(__x86_64__) && !defined(QN_WATCH_SANITIZER)
#define QN_WATCH_SYSTEM_CALLS 1
#else
#define QN_WATCH_SYSTEM_CALLS 0
#endif

#if QN_WATCH_SYSTEM_CALLS
// From now on every system call this thread makes from the module whose code holds module_code
// is noted (with the module's caller) when it is on the process path, and then made; false when
// the watch cannot be set up (the calls then go on unwatched).
bool QNWatchSystemCalls(const void *module_code);
#endif
