#include "DriftelRandom.h"

#include "ThreadLocalWord.h"

namespace {

constexpr uint32_t kMultiplier = 214013u;
constexpr uint32_t kIncrement = 2531011u;
// Every thread's sequence starts from this state.
constexpr uint32_t kInitialState = 1u;

} // namespace

int32_t nextRandom() {
  // The word starts at 0 in every thread, so it holds the state XOR the initial state.
  const uint32_t state = (threadLocalWord() ^ kInitialState) * kMultiplier + kIncrement;
  setThreadLocalWord(state ^ kInitialState);
  return static_cast<int32_t>((state >> 16) & 0x7FFFu);
}
