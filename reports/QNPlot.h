// A line plot of signals over time, drawn with PLplot's cairo devices (PNG and SVG).
#pragma once

#include "QNSignalSummary.h"

#include <string>
#include <vector>

struct QNPlotSeries {
  std::string label;
  std::vector<QNEnvelopePoint> points;
  bool dashed = false;
};

// One chart: its title and lines. The first series is the main line.
struct QNPlotPanel {
  std::string title;
  std::vector<QNPlotSeries> series;
};

class QNPlot {
public:
  static constexpr const char *kPngDevice = "pngcairo";
  static constexpr const char *kSvgDevice = "svgcairo";

  // Whether this PLplot installation has the device (PLplot would exit the process otherwise).
  static bool hasDevice(const char *device);
  // The panels one above the other, each scaled to its own points; rate turns sample positions
  // into seconds. Returns the image's bytes, for the caller to write with checked writes.
  static std::string draw(const char *device, double rate, const std::vector<QNPlotPanel> &panels);
};
