/*
 * Checks three helpers of the tool. A pin assignment "NAME=VALUE" becomes either a constant or a
 * list of breakpoints, with bare times in seconds and "smp" times in samples, both turned into
 * samples at the rate given. The length parser must take the whole text as a number and refuses
 * anything else. The signal summary, fed in blocks, counts draws, keeps the extremes and the first
 * move, and reduces the signal to an envelope of per-column lowest and highest points.
 */
#include "QNLengthParser.h"
#include "QNPinAssignment.h"
#include "QNSignalSummary.h"
#include "QNToolError.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

namespace {

TEST(QNPinAssignment, ConstantsAndBreakpointsInSecondsOrSamples) {
  const QNPinAssignment constant = QNPinAssignment::parse("Freq=0.25", 44100.0);
  EXPECT_EQ(constant.pin, "Freq");
  EXPECT_TRUE(constant.input.isConstant());
  EXPECT_EQ(constant.input.firstValue(), 0.25f);

  // The feed as it goes to the probe, whose host core computes the values between the points.
  const QNPinAssignment linear = QNPinAssignment::parse("Max=0:1,2s:0.5,88200smp:0", 44100.0);
  EXPECT_EQ(linear.input.shape(), QNFeedShape::Linear);
  EXPECT_EQ(linear.input.points(),
            (std::vector<QNFeedPoint>{{0.0, 1.0f}, {88200.0, 0.5f}, {88200.0, 0.0f}}));

  // A "step:" prefix selects the Step shape, and a leading plus sign on a time is read. A bare 0.5
  // is in seconds, so at 1000 Hz it lands on sample 500.
  const QNPinAssignment step = QNPinAssignment::parse("Min=step:+0:-1,0.5:2", 1000.0);
  EXPECT_EQ(step.input.shape(), QNFeedShape::Step);
  EXPECT_EQ(step.input.points(), (std::vector<QNFeedPoint>{{0.0, -1.0f}, {500.0, 2.0f}}));
}

TEST(QNPinAssignment, RejectsWhatItCannotRead) {
  // In order, these cases are: no '=', an empty name, an empty value, a list given as a constant,
  // hex, a breakpoint without a colon, a time that is no number, a value beyond float range,
  // decreasing times, a constant beyond float range, "step:" with no points, and 1e308 seconds,
  // whose sample count at 44100 Hz exceeds the largest double.
  const char *bad[] = {"Freq",        "=1",        "Freq=",     "Freq=1,5",
                       "Freq=0x10",   "Max=0:1,2", "Max=a:1",   "Max=0:1e39",
                       "Max=1:0,0:1", "Freq=1e39", "Max=step:", "Max=1e308:1"};
  for (const char *argument : bad) {
    SCOPED_TRACE(argument);
    EXPECT_THROW(QNPinAssignment::parse(argument, 44100.0), QNToolError);
  }
}

TEST(QNLengthParser, TheWholeTextMustBeTheNumber) {
  EXPECT_EQ(QNLengthParser::number("44100", "rate"), 44100.0);
  EXPECT_EQ(QNLengthParser::number("+2.5e1", "rate"), 25.0);
  EXPECT_EQ(QNLengthParser::count("18446744073709551615", "seed"), 18446744073709551615u);
  for (const char *bad : {"", " 1", "1 ", "1.0.0", "0x1p3x", "--1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(QNLengthParser::number(bad, "rate"), QNToolError);
  }
  EXPECT_THROW(QNLengthParser::count("-1", "seed"), QNToolError);
  EXPECT_THROW(QNLengthParser::count("18446744073709551616", "seed"), QNToolError);
}

TEST(QNSignalSummary, CountsDrawsAsMovesOffAHoldAndFindsTheFirstMove) {
  // start 0.5, ramp to 0, hold, step to 1, hold, ramp to 0.5 in two blocks, hold
  const std::vector<float> first{0.5f, 0.25f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f};
  const std::vector<float> second{1.0f, 0.75f, 0.5f, 0.5f};
  // The hold at 1.0 runs across the boundary between the two adds, and the closing ramp starts in
  // the second block, so the summary has to carry its state from one add to the next.
  QNSignalSummary summary(first.size() + second.size(), 1);
  summary.add(first.data(), static_cast<int32_t>(first.size()));
  summary.add(second.data(), static_cast<int32_t>(second.size()));
  EXPECT_EQ(summary.samples(), 11u);
  EXPECT_EQ(summary.draws(), 3u);
  EXPECT_EQ(summary.minimum(), 0.0f);
  EXPECT_EQ(summary.maximum(), 1.0f);
  // The move starts at sample 5, the step after the hold at samples 2 to 4. The opening ramp from
  // 0.5 does not come off a hold and is not taken as the first move.
  EXPECT_EQ(summary.firstMoveStart(), 5u);
  EXPECT_EQ(summary.firstMoveEnd(), 6u);
  // Two columns (samples 0-5 and 6-10): each its lowest and highest, in the order they came.
  const std::vector<QNEnvelopePoint> envelope = summary.envelope();
  ASSERT_EQ(envelope.size(), 4u);
  // Column 0–5 has its lowest 0 first at sample 2 and its highest 1 at sample 5. Column 6–10 has 1
  // at sample 6 and its lowest 0.5 first at sample 9. Where a value repeats, its earliest sample
  // is the one kept.
  const double expected[4][2] = {{2, 0.0}, {5, 1.0}, {6, 1.0}, {9, 0.5}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(envelope[i].sample, expected[i][0]) << i;
    EXPECT_EQ(envelope[i].value, expected[i][1]) << i;
  }
}

} // namespace
