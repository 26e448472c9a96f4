/*
 * Checks the boundary records' layout at run time. It tests the plugin magic's byte order in
 * memory on every build, and the record sizes and two field offsets only where pointers are 4
 * bytes.
 */
#include "QNBoundary.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

// On the 32-bit target the header's static_asserts pin every offset; these run on every build.
TEST(Layout, MagicIsStoredLittleEndianAsQNPL) {
  const uint32_t magic = QN_PLUGIN_MAGIC;
  unsigned char bytes[4];
  // memcpy reads the constant in memory order, so these bytes hold only on a little-endian target.
  std::memcpy(bytes, &magic, sizeof bytes);
  EXPECT_EQ(bytes[0], 0x4C);
  EXPECT_EQ(bytes[1], 0x50);
  EXPECT_EQ(bytes[2], 0x4E);
  EXPECT_EQ(bytes[3], 0x51);
}

TEST(Layout, RecordsHaveThe32BitSizesWhenPointersAre32Bit) {
  if (sizeof(void *) != 4) {
    GTEST_SKIP() << "layouts are fixed for 32-bit pointers only";
  }
  EXPECT_EQ(sizeof(QNModuleProperties), 24u);
  EXPECT_EQ(sizeof(QNPlugin), 48u);
  EXPECT_EQ(sizeof(QNPinProperties), 32u);
  EXPECT_EQ(sizeof(QNEvent), 24u);
  EXPECT_EQ(offsetof(QNPlugin, dispatcher_callback), 20u);
  EXPECT_EQ(offsetof(QNModuleProperties, sdk_version), 20u);
}
