// How a render's blocks fall and how each block is split into calls to the module. Block sizes
// and splits are drawn from separate sequences, so a split pattern gives the same blocks as the
// whole-call pattern it splits: two renders that differ only in their splits can be compared.
#pragma once

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

// The two random block sizes draw differently near the end of a render. Both stay: a seed names
// its sequence in reports and saved tests, so neither sequence may change.
enum class QNBlockPattern {
  Fixed,               // every block of the maximum (the last one what is left), one call each
  RandomSizes,         // blocks of random size from 1 to the maximum or what is left, one call each
  RandomSizesCutAtEnd, // blocks of random size from 1 to the maximum, cut to what is left
  RandomSplits,        // the blocks of RandomSizes, each split into calls at random positions
  FixedSplits,         // the blocks of Fixed, each split into calls at random positions
  FixedSingles         // the blocks of Fixed, each made of calls of one sample
};

// The calls one block is made of: (position, length) pairs that cover it in order.
using QNBlockCalls = std::vector<std::pair<int32_t, int32_t>>;

class QNBlockSizer {
public:
  // Fixed blocks of maximum samples.
  explicit QNBlockSizer(int32_t maximum);
  // Random sizes from 1 to maximum, the last block cut to what is left.
  QNBlockSizer(int32_t maximum, uint64_t seed);
  // Any pattern; sizes and splits each from their own seed. Every sequence is the same for the
  // same seeds on every platform.
  QNBlockSizer(QNBlockPattern pattern, int32_t maximum, uint64_t size_seed, uint64_t split_seed);

  // The size of the next block when left samples (at least one) remain to render, with its calls
  // in calls (reused, so a render of short blocks does not allocate per block).
  int32_t next(uint64_t left, QNBlockCalls &calls);
  int32_t maximum() const { return m_maximum; }

private:
  int32_t nextSize(uint64_t left);
  void split(int32_t count, QNBlockCalls &calls);

  QNBlockPattern m_pattern;
  int32_t m_maximum;
  std::mt19937_64 m_sizes;
  std::mt19937_64 m_splits;
};
