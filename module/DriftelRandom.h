// The library's pseudo-random source: one sequence per thread, shared by every instance that is
// processed in that thread.
#pragma once

#include <cstdint>

// The next number of the calling thread's sequence, 0 to 32767. A thread's first is 41.
int32_t nextRandom();

// For a stretch of many draws in one call: the thread's state is taken out once, stepped in a
// local with stepRandom, and put back once. Nothing may call nextRandom in between.
uint32_t takeRandomState();
void putRandomState(uint32_t state);

// One step of the sequence on a state held by the caller; nextRandom is this step on the
// thread's state.
inline int32_t stepRandom(uint32_t &state) {
  constexpr uint32_t kMultiplier = 214013u;
  constexpr uint32_t kIncrement = 2531011u;
  state = state * kMultiplier + kIncrement;
  return static_cast<int32_t>((state >> 16) & 0x7FFFu);
}
