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

// The step of the sequence as an affine map of the state, modulo 2^32.
struct RandomJump {
  uint32_t multiplier;
  uint32_t increment;
};

inline constexpr RandomJump kRandomStep{214013u, 2531011u};

// The number that a state gives: its bits 16 to 30.
inline int32_t randomNumber(uint32_t state) {
  return static_cast<int32_t>((state >> 16) & 0x7FFFu);
}

// One step of the sequence on a state held by the caller; nextRandom is this step on the
// thread's state.
inline int32_t stepRandom(uint32_t &state) {
  state = state * kRandomStep.multiplier + kRandomStep.increment;
  return randomNumber(state);
}

// Steps of an affine map compose into one affine map, so the state `steps` numbers on is
// multiplier * state + increment: states some way apart come out of one multiply-add each, with
// no chain through the states between.
constexpr RandomJump randomJump(uint32_t steps) {
  RandomJump jump{1u, 0u};
  for (uint32_t n = 0; n < steps; ++n) {
    jump = {jump.multiplier * kRandomStep.multiplier,
            jump.increment * kRandomStep.multiplier + kRandomStep.increment};
  }
  return jump;
}

inline uint32_t jumpRandom(uint32_t state, RandomJump jump) {
  return state * jump.multiplier + jump.increment;
}
