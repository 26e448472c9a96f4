// The library's pseudo-random source: one sequence per thread, shared by every instance that is
// processed in that thread.
#pragma once

#include <cstdint>

// The next number of the calling thread's sequence, 0 to 32767. A thread's first is 41.
int32_t nextRandom();
