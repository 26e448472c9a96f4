#include "QNGuardedBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr size_t kGuard = static_cast<size_t>(QNGuardedBuffer::kGuardSamples);

// The layout of every buffer, in the Windows probe's 4 KiB pages and in the heap's 16-byte
// granule: the guard zones fill the accessible memory exactly, so each ends flush against what
// lies beyond (an inaccessible page on Windows), and the samples start 16-byte aligned.
TEST(QNGuardedLayout, GuardZonesReachBothEndsAndTheSamplesStayAligned) {
  for (const size_t granule : {size_t{16}, size_t{4096}, size_t{65536}}) {
    for (const size_t samples :
         {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{17}, size_t{1024}, size_t{1025},
          size_t{2027}, size_t{4096 - 128}, size_t{16384}, size_t{1} << 20}) {
      SCOPED_TRACE(testing::Message() << granule << "-byte granule, " << samples << " samples");
      const QNGuardedLayout layout = QNGuardedLayout::of(samples, kGuard, granule);
      EXPECT_EQ(layout.leading + samples + layout.trailing, layout.floats);
      EXPECT_EQ(layout.floats * sizeof(float) % granule, 0u);
      // No more than one granule beyond what the samples and both minimum zones need.
      EXPECT_LT(layout.floats * sizeof(float), (samples + 2 * kGuard) * sizeof(float) + granule);
      EXPECT_GE(layout.leading, kGuard);
      EXPECT_GE(layout.trailing, kGuard);
      EXPECT_LT((layout.trailing - kGuard) * sizeof(float), QNGuardedLayout::kAlignment);
      EXPECT_EQ(layout.leading * sizeof(float) % QNGuardedLayout::kAlignment, 0u);
    }
  }
}

TEST(QNGuardedLayout, ExactFiguresForAPageAndForTheHeap) {
  // 1024 samples and two zones of 64: 4608 bytes, two pages; the slack goes to the leading zone.
  const QNGuardedLayout paged = QNGuardedLayout::of(1024, kGuard, 4096);
  EXPECT_EQ(paged.floats, 2048u);
  EXPECT_EQ(paged.leading, 960u);
  EXPECT_EQ(paged.trailing, 64u);
  // 17 samples: 145 floats, 148 in whole 16-byte granules; the 16-byte alignment of the
  // samples puts the remainder after them.
  const QNGuardedLayout heap = QNGuardedLayout::of(17, kGuard, 16);
  EXPECT_EQ(heap.floats, 148u);
  EXPECT_EQ(heap.leading, 64u);
  EXPECT_EQ(heap.trailing, 67u);
}

// The same property of the storage this platform builds: the leading guard zone starts at the
// storage's first float, the trailing one ends at its last, and every write there is seen.
TEST(QNGuardedBuffer, GuardZonesCoverTheWholeStorageAndEveryWriteThereIsSeen) {
  for (const size_t samples : {size_t{1}, size_t{17}, size_t{1024}, size_t{2027}}) {
    SCOPED_TRACE(samples);
    QNGuardedBuffer buffer(samples);
    const auto storage = buffer.storage();
    const ptrdiff_t lead = buffer.leading();
    EXPECT_EQ(buffer.data() - storage.data(), lead);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % QNGuardedLayout::kAlignment, 0u);
    const auto end = static_cast<ptrdiff_t>(storage.size()) - lead;
    for (const ptrdiff_t at : {-lead, ptrdiff_t{-1}, static_cast<ptrdiff_t>(samples), end - 1}) {
      SCOPED_TRACE(at);
      const std::vector<float> before(storage.begin(), storage.end());
      buffer.data()[at] = 1.0f;
      EXPECT_EQ(buffer.firstChangeOutside(before, 0, static_cast<ptrdiff_t>(samples)), at);
      buffer.fillMarker();
    }
    const std::vector<float> before(storage.begin(), storage.end());
    buffer[samples - 1] = 1.0f;
    EXPECT_EQ(buffer.firstChangeOutside(before, 0, static_cast<ptrdiff_t>(samples)),
              QNGuardedBuffer::kNone);
    EXPECT_EQ(buffer.firstChangeWithin(before, 0, static_cast<ptrdiff_t>(samples)),
              static_cast<ptrdiff_t>(samples) - 1);
  }
}

} // namespace
