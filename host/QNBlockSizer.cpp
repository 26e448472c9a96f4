/*
 * Hands out the sizes of a render's blocks and splits each block into (position, length) calls.
 * Sizes are drawn from m_sizes and splits from m_splits, both seeded std::mt19937_64 mapped by
 * drawFromOneTo, so a pattern and its seeds fix every result. Callers pass left of at least 1.
 * With left 0 the room is 0, and a random pattern would take a modulo by zero.
 */
#include "QNBlockSizer.h"

#include "QNHostError.h"

#include <algorithm>
#include <string>

namespace {
// Rejects zero and negative sizes with InvalidArgument.
int32_t checkedMaximum(int32_t maximum) {
  if (maximum <= 0) {
    throw QNHostError(QNHostErrorKind::InvalidArgument,
                      "block size must be positive, got " + std::to_string(maximum));
  }
  return maximum;
}

// mt19937_64's output is fixed by the standard; the distributions are not, so map it here.
// The modulo bias is below 2^-32 for any block size and does not matter for a test plan.
int32_t drawFromOneTo(std::mt19937_64 &random, uint64_t highest) {
  // highest must be at least 1; the result runs from 1 to highest, e.g. highest 4 and a raw draw
  // of 10 give 1 + 10 % 4 = 3.
  return static_cast<int32_t>(1 + random() % highest);
}
} // namespace

// Fixed never draws, so both seeds are 0.
QNBlockSizer::QNBlockSizer(int32_t maximum) : QNBlockSizer(QNBlockPattern::Fixed, maximum, 0, 0) {}

// This pattern never splits, so the split seed is never read.
QNBlockSizer::QNBlockSizer(int32_t maximum, uint64_t seed)
    : QNBlockSizer(QNBlockPattern::RandomSizesCutAtEnd, maximum, seed, 0) {}

QNBlockSizer::QNBlockSizer(QNBlockPattern pattern, int32_t maximum, uint64_t size_seed,
                           uint64_t split_seed)
    : m_pattern(pattern), m_maximum(checkedMaximum(maximum)), m_sizes(size_seed),
      m_splits(split_seed) {}

int32_t QNBlockSizer::next(uint64_t left, QNBlockCalls &calls) {
  const int32_t count = nextSize(left);
  split(count, calls);
  return count;
}

int32_t QNBlockSizer::nextSize(uint64_t left) {
  // At most m_maximum, so it fits in int32_t; maximum 512 with 100 left gives 100.
  const auto room =
      static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(m_maximum), left));
  switch (m_pattern) {
  case QNBlockPattern::RandomSizes:
  case QNBlockPattern::RandomSplits:
    // The draw range shrinks with what is left, so near the end these patterns draw from a
    // different range than RandomSizesCutAtEnd does.
    return drawFromOneTo(m_sizes, static_cast<uint64_t>(room));
  case QNBlockPattern::RandomSizesCutAtEnd:
    // Always draws over the full maximum and cuts afterwards, e.g. maximum 512, 100 left, draw 300
    // gives 100.
    return std::min(drawFromOneTo(m_sizes, static_cast<uint64_t>(m_maximum)), room);
  case QNBlockPattern::Fixed:
  case QNBlockPattern::FixedSplits:
  case QNBlockPattern::FixedSingles:
    break;
  }
  return room;
}

void QNBlockSizer::split(int32_t count, QNBlockCalls &calls) {
  // The caller's vector is reused, so earlier calls are dropped first.
  calls.clear();
  if (m_pattern == QNBlockPattern::FixedSingles) {
    for (int32_t position = 0; position < count; ++position) {
      calls.emplace_back(position, 1);
    }
    return;
  }
  // Unsplit patterns, and blocks of fewer than 2 samples, are one call covering the block.
  if ((m_pattern != QNBlockPattern::RandomSplits && m_pattern != QNBlockPattern::FixedSplits) ||
      count < 2) {
    calls.emplace_back(0, count);
    return;
  }
  int32_t position = 0;
  // Each length is drawn from 1 to what remains, so the calls end exactly at count: for count 10,
  // a draw of 4 gives (0,4), then a draw of 6 gives (4,6).
  while (position < count) {
    const int32_t length = drawFromOneTo(m_splits, static_cast<uint64_t>(count - position));
    calls.emplace_back(position, length);
    position += length;
  }
}
