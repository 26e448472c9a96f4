#include "DriftelRandom.h"

#include "ThreadLocalWord.h"

namespace {

// Every thread's sequence starts from this state.
constexpr uint32_t kInitialState = 1u;

} // namespace

// The word starts at 0 in every thread, so it holds the state XOR the initial state.
uint32_t takeRandomState() { return threadLocalWord() ^ kInitialState; }

void putRandomState(uint32_t state) { setThreadLocalWord(state ^ kInitialState); }

int32_t nextRandom() {
  uint32_t state = takeRandomState();
  const int32_t result = stepRandom(state);
  putRandomState(state);
  return result;
}
