// The random automation generator over plain pointers: it knows no pins and no host.
#pragma once

#include <cstdint>

// The generator's state; the members keep the module's names.
struct DriftelState {
  float m_rate;          // sample rate in hertz, as it was at open
  int32_t m_count;       // samples since the current value was drawn; 0 on the drawing sample
  int32_t m_period;      // samples from one drawn value to the next
  int32_t m_rise_length; // samples over which the output moves from m_start to m_target
  float m_target;        // the value drawn last
  float m_start;         // the value the current ramp starts from
};

// One block's arrays, already advanced to the block's first sample. out may alias an input.
struct DriftelBlock {
  const float *min;
  const float *max;
  const float *freq;
  const float *rise;
  float *out;
};

// The float-to-integer rule for periods and rise lengths: truncate toward zero to a signed
// 64-bit integer (NaN, infinities and values outside that range give -2^63), keep the low 32 bits.
int32_t convertToCount(double value);

// Resets the state as open does: the next sample draws and ramps from the midpoint.
void resetGenerator(DriftelState &state, float sample_rate);

// The plain loop, sample by sample, as the rules read: one pass, the state and the thread's
// sequence in locals for the block, a division per draw. Kept as the reference for the fast one,
// and as the benchmarks' baseline for what a straightforward loop costs.
void generateReference(DriftelState &state, const DriftelBlock &block, int32_t count);

// The shipped generator: bit for bit the same output and state as generateReference.
void generateFast(DriftelState &state, const DriftelBlock &block, int32_t count);
