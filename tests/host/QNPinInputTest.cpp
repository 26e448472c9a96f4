/*
 * Checks how QNPinInput reads a pin's default text as a number scaled by a tenth, and how it
 * follows breakpoints as steps or straight lines. Each sample's value must match whether it is
 * read alone, filled in a block, or filled from a later start.
 */
#include "QNPinInput.h"
#include "QNHostError.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string>
#include <vector>

namespace {

TEST(QNPinInput, DefaultTextIsItsNumberTimesATenth) {
  struct Case {
    const char *text;
    std::optional<uint32_t> fed;
  };
  // Values are compared as exact bit patterns. Spaces around the number are allowed, but empty
  // text or trailing characters give no value.
  const Case cases[] = {
      {"0", 0x00000000u},  {"10", 0x3F800000u}, {"1", 0x3DCCCCCDu},   {" 2.5 ", 0x3E800000u},
      {"-3", 0xBE99999Au}, {"", std::nullopt},  {"1x", std::nullopt}, {"abc", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    const std::optional<float> value = QNPinInput::valueOfDefaultText(c.text);
    ASSERT_EQ(value.has_value(), c.fed.has_value());
    if (value) {
      EXPECT_EQ(bits(*value), *c.fed);
    }
  }
}

TEST(QNPinInput, StepAndLinearBreakpoints) {
  // Both points at time 20 are kept, and the later one, -1, takes over from sample 20 in both
  // shapes.
  const std::vector<QNFeedPoint> points{{10.0, 1.0f}, {20.0, 3.0f}, {20.0, -1.0f}, {24.0, 1.0f}};
  const QNPinInput step = QNPinInput::breakpoints(points, QNFeedShape::Step);
  const QNPinInput linear = QNPinInput::breakpoints(points, QNFeedShape::Linear);
  std::vector<float> stepped(30), lines(30);
  step.fill(stepped.data(), 0, 30);
  linear.fill(lines.data(), 0, 30);
  for (size_t i = 0; i < 30; ++i) {
    SCOPED_TRACE("sample " + std::to_string(i));
    const float expected_step = i < 20 ? 1.0f : (i < 24 ? -1.0f : 1.0f);
    // From 20 to 24 the line climbs 0.5 a sample. At sample 15 it is 1 + 2 x 5/10 = 2.
    const float expected_line = i <= 10   ? 1.0f
                                : i < 20  ? 1.0f + 2.0f * static_cast<float>(i - 10) / 10.0f
                                : i <= 24 ? -1.0f + 0.5f * static_cast<float>(i - 20)
                                          : 1.0f;
    EXPECT_EQ(stepped[i], expected_step);
    EXPECT_FLOAT_EQ(lines[i], expected_line);
    EXPECT_EQ(step.valueAt(static_cast<uint64_t>(i)), stepped[i]);
  }
  // Filling from a later sample gives the same values.
  std::vector<float> tail(5);
  linear.fill(tail.data(), 15, 5);
  EXPECT_EQ(tail[0], lines[15]);
}

TEST(QNPinInput, RejectsBreakpointsItCannotFollow) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An empty list, times that go backwards and a NaN time each throw.
  for (const auto &points :
       {std::vector<QNFeedPoint>{}, std::vector<QNFeedPoint>{{5.0, 1.0f}, {4.0, 2.0f}},
        std::vector<QNFeedPoint>{{nan, 1.0f}}}) {
    EXPECT_THROW(QNPinInput::breakpoints(points, QNFeedShape::Linear), QNHostError);
  }
}

} // namespace
