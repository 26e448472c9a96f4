// Installs the probe's watch over what modules do from inside their calls (see the .cpp for what
// each platform sees). Called once, first thing in main.
#pragma once

void QNInstallModuleWatcher();

// Sanitizer builds own the allocation functions: the watcher counts through their hooks instead
// of defining the C library's entries, and watches no locks and no system calls.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QN_WATCH_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QN_WATCH_SANITIZER 1
#endif
#endif
