// The probe's walk of the calling thread's stack, for the watcher to note where the module's
// calls came from (see QNModuleWatch::setStackWalk).
#pragma once

#include <cstddef>

// Fills at most max return addresses of the calling thread, innermost first; their count.
// Allocates nothing and takes no lock of its own.
size_t QNWalkStack(const void **addresses, size_t max) noexcept;
