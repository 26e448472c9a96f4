#include "QNBlockSizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Block {
  int32_t count;
  QNBlockCalls calls;
  bool operator==(const Block &) const = default;
};

std::vector<Block> blocksOf(QNBlockSizer sizer, uint64_t samples) {
  std::vector<Block> blocks;
  QNBlockCalls calls;
  for (uint64_t left = samples; left > 0;) {
    const int32_t count = sizer.next(left, calls);
    blocks.push_back({count, calls});
    left -= static_cast<uint64_t>(count);
  }
  return blocks;
}

std::vector<int32_t> sizesOf(const std::vector<Block> &blocks) {
  std::vector<int32_t> sizes;
  for (const Block &block : blocks) {
    sizes.push_back(block.count);
  }
  return sizes;
}

std::vector<Block> wholeCalls(const std::vector<int32_t> &sizes) {
  std::vector<Block> blocks;
  for (const int32_t size : sizes) {
    blocks.push_back({size, {{0, size}}});
  }
  return blocks;
}

// Reports, saved renders and the checks' comparisons name a sequence by its seed, so these
// sequences must never change. The two random sizings part near the end: the probe's render cuts
// its last draw to the 2 samples left, the checks draw from what is left.
TEST(QNBlockSizer, TheSameSeedsGiveTheSameBlocksAndCallsAsEver) {
  const struct {
    std::string name;
    QNBlockSizer sizer;
    uint64_t samples;
    std::vector<Block> expected;
  } cases[] = {
      {"fixed", QNBlockSizer(8), 20, wholeCalls({8, 8, 4})},
      {"random sizes cut at the end", QNBlockSizer(10, 5), 24, wholeCalls({3, 9, 1, 9, 2})},
      {"random sizes", QNBlockSizer(QNBlockPattern::RandomSizes, 10, 5, 11), 24,
       wholeCalls({3, 9, 1, 9, 1, 1})},
      {"random splits",
       QNBlockSizer(QNBlockPattern::RandomSplits, 10, 5, 11),
       30,
       {{3, {{0, 1}, {1, 2}}},
        {9, {{0, 3}, {3, 2}, {5, 1}, {6, 3}}},
        {1, {{0, 1}}},
        {9, {{0, 2}, {2, 7}}},
        {5, {{0, 3}, {3, 2}}},
        {3, {{0, 2}, {2, 1}}}}},
      {"fixed splits",
       QNBlockSizer(QNBlockPattern::FixedSplits, 8, 5, 11),
       20,
       {{8, {{0, 4}, {4, 2}, {6, 2}}}, {8, {{0, 2}, {2, 5}, {7, 1}}}, {4, {{0, 3}, {3, 1}}}}},
      {"fixed singles",
       QNBlockSizer(QNBlockPattern::FixedSingles, 3, 5, 11),
       7,
       {{3, {{0, 1}, {1, 1}, {2, 1}}}, {3, {{0, 1}, {1, 1}, {2, 1}}}, {1, {{0, 1}}}}},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    const std::vector<Block> blocks = blocksOf(test.sizer, test.samples);
    ASSERT_EQ(blocks.size(), test.expected.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
      SCOPED_TRACE("block " + std::to_string(i));
      EXPECT_EQ(blocks[i].count, test.expected[i].count);
      EXPECT_EQ(blocks[i].calls, test.expected[i].calls);
    }
  }
}

// A render split into calls is compared sample for sample with the same render in whole calls,
// so splitting must leave every block where it was, whatever the seeds.
TEST(QNBlockSizer, SplitsKeepTheBlocksOfTheWholeCallPattern) {
  const struct {
    QNBlockPattern whole;
    QNBlockPattern split;
    int32_t maximum;
  } pairs[] = {{QNBlockPattern::RandomSizes, QNBlockPattern::RandomSplits, 997},
               {QNBlockPattern::Fixed, QNBlockPattern::FixedSplits, 4096},
               {QNBlockPattern::Fixed, QNBlockPattern::FixedSingles, 64}};
  for (const auto &pair : pairs) {
    for (const uint64_t seed : {0u, 1u, 20261213u}) {
      SCOPED_TRACE("blocks up to " + std::to_string(pair.maximum) + ", seed " +
                   std::to_string(seed));
      const std::vector<Block> whole =
          blocksOf(QNBlockSizer(pair.whole, pair.maximum, seed, seed + 1), 40000);
      const std::vector<Block> split =
          blocksOf(QNBlockSizer(pair.split, pair.maximum, seed, seed + 1), 40000);
      EXPECT_EQ(sizesOf(split), sizesOf(whole));
      size_t calls = 0;
      for (const Block &block : split) {
        calls += block.calls.size();
      }
      EXPECT_GT(calls, split.size());
    }
  }
}

} // namespace
