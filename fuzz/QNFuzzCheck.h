// A broken promise of the library stops the fuzz run with a message, like a sanitizer report.
#pragma once

#include <cstdio>
#include <cstdlib>

#define QN_FUZZ_CHECK(condition)                                                                   \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__);     \
      std::abort();                                                                                \
    }                                                                                              \
  } while (false)
