// What a render says of its output must fit any module's output, not only a step-and-hold one.
#include "QNRenderReport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace {

// A sine around an offset, with NaN and infinities among its samples: the figures come from the
// finite samples, and the others are counted apart, each kind on its own.
TEST(RenderReport, DescribesAnyOutputByRangeLevelAndTheSamplesNoFigureTakes) {
  const size_t count = 48000;
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<float>(
        0.25 + 0.5 * std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / 480.0));
  }
  samples[10] = std::numeric_limits<float>::quiet_NaN();
  samples[20] = std::numeric_limits<float>::infinity();
  samples[30] = -std::numeric_limits<float>::infinity();
  QNSignalSummary summary(count);
  summary.add(samples.data(), static_cast<int32_t>(count));
  EXPECT_EQ(summary.nan(), 1u);
  EXPECT_EQ(summary.infinite(), 2u);
  EXPECT_NEAR(summary.mean(), 0.25, 1e-3);
  // A sine of amplitude A around D: RMS sqrt(D^2 + A^2 / 2).
  EXPECT_NEAR(summary.rms(), std::sqrt(0.25 * 0.25 + 0.5 * 0.5 / 2.0), 1e-3);
  EXPECT_NEAR(summary.minimum(), -0.25, 1e-6);
  EXPECT_NEAR(summary.maximum(), 0.75, 1e-6);

  QNRenderFacts facts;
  facts.module = "Sine";
  facts.output = "Out";
  facts.samples = count;
  facts.rate = 48000.0;
  const std::string text = renderSummary(facts, summary);
  EXPECT_NE(text.find("DC 0.25"), std::string::npos) << text;
  EXPECT_NE(text.find("RMS 0.433"), std::string::npos) << text;
  EXPECT_NE(text.find("1 NaN and 2 infinite samples"), std::string::npos) << text;
}

// The plot's detail panel: the first move of an output that holds its values, the start of one
// that never holds still.
TEST(RenderReport, PlotsTheStartOfAnOutputWithNoMoveToShow) {
  struct Case {
    const char *name;
    bool holds;
    const char *detail;
  };
  for (const Case c : {Case{"step and hold", true, "Detail: the first move"},
                       Case{"never still", false, "Detail: the first 2048 samples"}}) {
    SCOPED_TRACE(c.name);
    const size_t count = 20000;
    std::vector<std::vector<float>> pins(1, std::vector<float>(count));
    for (size_t i = 0; i < count; ++i) {
      pins[0][i] = c.holds ? static_cast<float>(i / 5000)
                           : static_cast<float>(std::sin(static_cast<double>(i) * 0.37));
    }
    QNRenderTrace trace({"Out"}, count);
    trace.add(pins, count);
    const std::vector<QNPlotPanel> panels = trace.panels("M", 44100.0, nullptr, "");
    ASSERT_EQ(panels.size(), 2u);
    EXPECT_EQ(panels[1].title.rfind(c.detail, 0), 0u) << panels[1].title;
    EXPECT_FALSE(panels[1].series.front().points.empty());
  }
}

} // namespace
