// What a render tells afterwards: the figures gathered while it ran, the plot drawn from them,
// and the summary's few lines.
#pragma once

#include "QNInputFeed.h"
#include "QNPlot.h"
#include "QNSignalSummary.h"

#include <cstdint>
#include <string>
#include <vector>

class QNReferenceComparison;

class QNRenderTrace {
public:
  // Renders up to this length keep their samples for the plot's detail panel.
  static constexpr uint64_t kDetailLimit = 4'000'000;

  // labels: the streamed pins' names, the output first.
  QNRenderTrace(std::vector<std::string> labels, uint64_t samples);
  // One run of consecutive samples: one vector per label, in order, whose first count samples
  // hold them.
  void add(const std::vector<std::vector<float>> &pins, size_t count);

  const QNSignalSummary &output() const { return m_summaries.front(); }
  // The panels: the whole render (output and overlays), the first move up close when the
  // samples were kept, and the difference from a reference that does not match.
  std::vector<QNPlotPanel> panels(const std::string &module, double rate,
                                  const QNReferenceComparison *comparison,
                                  const std::string &reference) const;

private:
  std::vector<std::string> m_labels;
  std::vector<QNSignalSummary> m_summaries;
  std::vector<std::vector<float>> m_kept;
};

struct QNRenderFacts {
  std::string module;
  std::string id;
  std::string library;
  uint64_t samples = 0;
  double rate = 0.0;
  int32_t block_size = 0;
  bool random_blocks = false;
  std::vector<std::string> inputs; // "Freq 0.1", "Max 2 stepped breakpoints"
  std::string output;
  uint64_t blocks = 0;
  double process_seconds = 0.0; // time spent processing blocks, without the file writing
  std::vector<std::string> written;
};

// A few short lines, in words that suit any module.
std::string renderSummary(const QNRenderFacts &facts, const QNSignalSummary &output);
// "Freq 0.1", "Max 2 stepped breakpoints".
std::string describeInput(const std::string &pin, const QNInputFeed &input);
