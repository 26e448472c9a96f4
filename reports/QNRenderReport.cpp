/*
 * Gathers a render's figures and turns them into plot panels and a short text summary.
 * QNRenderTrace keeps one QNSignalSummary per streamed pin, with the output first. For short
 * renders it also keeps every raw sample, so panels can add a close-up of the output's first move.
 * A reference comparison that does not match adds a third panel. renderSummary and describeInput
 * format the facts the caller collected into plain sentences.
 */
#include "QNRenderReport.h"

#include "QNNumberText.h"
#include "QNReferenceComparison.h"

#include <algorithm>
#include <sstream>

namespace {

// Joins items in prose: {"a", "b", "c"} gives "a, b and c", two items give "a and b", and an empty
// list gives an empty string.
std::string withList(const std::vector<std::string> &items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    text += (i == 0 ? "" : (i + 1 == items.size() ? " and " : ", ")) + items[i];
  }
  return text;
}

} // namespace

QNRenderTrace::QNRenderTrace(std::vector<std::string> labels, uint64_t samples)
    : m_labels(std::move(labels)) {
  for (size_t i = 0; i < m_labels.size(); ++i) {
    m_summaries.emplace_back(samples);
  }
  // Raw samples are kept only up to kDetailLimit, one float per sample per label; longer renders
  // leave m_kept empty and get no detail panel.
  if (samples <= kDetailLimit) {
    m_kept.resize(m_labels.size());
    for (std::vector<float> &kept : m_kept) {
      kept.reserve(static_cast<size_t>(samples));
    }
  }
}

// pins must hold at least one vector per label, in label order, each with at least count samples.
void QNRenderTrace::add(const std::vector<std::vector<float>> &pins, size_t count) {
  for (size_t s = 0; s < m_summaries.size(); ++s) {
    const float *samples = pins[s].data();
    m_summaries[s].add(samples, static_cast<int32_t>(count));
    if (!m_kept.empty()) {
      m_kept[s].insert(m_kept[s].end(), samples, samples + count);
    }
  }
}

std::vector<QNPlotPanel> QNRenderTrace::panels(const std::string &module, double rate,
                                               const QNReferenceComparison *comparison,
                                               const std::string &reference) const {
  const QNSignalSummary &out = output();
  const double seconds = static_cast<double>(out.samples()) / rate;
  QNPlotPanel whole;
  whole.title = module + ": " + m_labels.front() + " over " + QNNumberText(seconds) + " s at " +
                QNNumberText(rate) + " Hz";
  for (size_t s = 0; s < m_summaries.size(); ++s) {
    // The third field is false for the output and true for every other label.
    whole.series.push_back({m_labels[s], m_summaries[s].envelope(), s > 0});
  }
  std::vector<QNPlotPanel> panels{whole};
  // The detail needs the kept samples and a first move that both starts and settles into a hold
  // again.
  if (!m_kept.empty() && out.firstMoveStart() && out.firstMoveEnd()) {
    // A close look at the first move (a ramp or a step) with the holds on either side.
    const uint64_t start = *out.firstMoveStart();
    const uint64_t end = *out.firstMoveEnd();
    const uint64_t total = m_kept.front().size();
    // For a move from sample 1000 to 1100, the margin is 50, so the window runs from 950 to 1150;
    // a move shorter than 16 samples still gets 8 samples on each side.
    const uint64_t margin = std::max<uint64_t>((end - start) / 2, 8);
    const uint64_t from = start > margin ? start - margin : 0;
    // Clamped to the kept length so the window never reads past the stored samples.
    const uint64_t to = std::min(total, end + margin);
    QNPlotPanel detail;
    detail.title = "Detail: the first move after the start, " +
                   QNNumberText(static_cast<double>(start) / rate, 5) + " s to " +
                   QNNumberText(static_cast<double>(end) / rate, 5) + " s";
    for (size_t s = 0; s < m_kept.size(); ++s) {
      // A fresh summary over only the window gives the close-up its own envelope resolution, but
      // its positions count from zero, so they are shifted by from.
      QNSignalSummary window(to - from);
      window.add(m_kept[s].data() + from, static_cast<int32_t>(to - from));
      std::vector<QNEnvelopePoint> points = window.envelope();
      for (QNEnvelopePoint &point : points) {
        point.sample += static_cast<double>(from);
      }
      detail.series.push_back({m_labels[s], std::move(points), s > 0});
    }
    panels.push_back(std::move(detail));
  }
  // With no comparison, or one that matches, there is no difference panel.
  if (comparison != nullptr && !comparison->matches()) {
    panels.push_back({"Difference: " + m_labels.front() + " minus '" + reference + "'",
                      {{"difference", comparison->difference().envelope(), false}}});
  }
  return panels;
}

std::string describeInput(const std::string &pin, const QNInputFeed &input) {
  if (input.isConstant()) {
    // A constant input is described by its single value, for example "Freq 0.1".
    return pin + " " + QNNumberText(input.firstValue());
  }
  return pin + " " + std::to_string(input.points().size()) +
         (input.shape() == QNFeedShape::Step ? " stepped" : " linear") + " breakpoints";
}

std::string renderSummary(const QNRenderFacts &facts, const QNSignalSummary &output) {
  std::ostringstream text;
  text << "Rendered " << facts.module << " (" << facts.id << ") from " << facts.library << ": "
       << facts.samples << " samples, "
       << QNNumberText(static_cast<double>(facts.samples) / facts.rate) << " s at "
       << QNNumberText(facts.rate) << " Hz, in "
       << (facts.random_blocks ? "random blocks of 1 to " : "blocks of ") << facts.block_size
       << " (" << facts.blocks << " blocks).\n";
  if (!facts.inputs.empty()) {
    text << "Inputs: " << withList(facts.inputs) << ".\n";
  }
  text << facts.output << ": " << output.draws()
       << (output.draws() == 1 ? " new value" : " new values") << ", from "
       << QNNumberText(output.minimum()) << " to " << QNNumberText(output.maximum()) << ", mean "
       << QNNumberText(output.mean(), 4);
  if (output.nonFinite() > 0) {
    text << ", " << output.nonFinite() << " samples not finite";
  }
  // Guards against dividing by zero when no processing time was measured; 48000 samples in 0.01 s
  // gives 4.8 million samples per second.
  const double per_second = facts.process_seconds > 0.0
                                ? static_cast<double>(facts.samples) / facts.process_seconds
                                : 0.0;
  text << ".\nProcessing: " << QNNumberText(per_second / 1e6, 4) << " million samples per second ("
       << QNNumberText(facts.process_seconds, 3) << " s).\n";
  text << "Wrote " << withList(facts.written) << ".\n";
  return text.str();
}
