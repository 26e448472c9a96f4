/*
 * Builds the validation report as one HTML string. write lays out the summary, the table of checks
 * and then one finding per fault from run.faults(), calling plotSvg for the first plot among that
 * fault's checks. plotSvg draws one Panel for the written samples, plus a second Panel for the
 * difference when matching expected samples exist. A Panel maps sample indices and values to SVG
 * coordinates and emits its frame, marks and polylines as text. All run text passes through html()
 * before it enters the page.
 */
#include "QNHtmlReport.h"

#include "QNPlotRange.h"

#include "QNNumberText.h"
#include "QNReportText.h"
#include "QNTableReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {

using QNReportText::html;

// Every panel shares these: plots span x from the margin to the width, and each panel is this
// tall.
constexpr double kPlotWidth = 720.0;
constexpr double kPanelHeight = 160.0;
constexpr double kPlotMargin = 56.0;

// The status classes here match the names statusName returns, so verdictCell and the findings
// colour themselves by verdict.
const char *kPageStyle = R"(
body { font: 14px/1.4 sans-serif; margin: 2em auto; max-width: 960px; color: #222; }
h1 { font-size: 1.4em; } code { font-size: 0.95em; }
table { border-collapse: collapse; width: 100%; }
td:nth-child(3) { white-space: nowrap; }
td, th { text-align: left; padding: 0.25em 0.5em; border-bottom: 1px solid #ddd; vertical-align: top; }
.pass { color: #1a7f37; } .warning { color: #9a6700; } .skipped { color: #6e7781; }
.fail, .crash, .hang { color: #cf222e; font-weight: bold; }
.finding { margin: 0.5em 0 1.5em 0; padding: 0.5em 1em; border-left: 4px solid #cf222e; }
svg text { font: 11px sans-serif; }
)";

// Coordinates are written with two decimals, enough for SVG and short in the page.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// One panel: a polyline per series (broken at every value that is no finite number), the
// boundaries and the fault marked, the range written at the left.
class Panel {
public:
  // The range is padded before use, so the extreme values sit slightly inside the frame rather
  // than on its border.
  Panel(const QNCheckPlot &plot, double top, QNPlotRange range)
      : m_plot(plot), m_top(top), m_range(range.padded(0.08)) {}

  // Spreads the samples evenly from the margin to the right edge: with 3 samples, index 1 lands at
  // 56 + 0.5 × 664 = 388. The count is held at 2 or more so that one sample divides by 1, not by
  // 0.
  double x(size_t index) const {
    const size_t count = std::max<size_t>(m_plot.written.size(), 2);
    return kPlotMargin +
           static_cast<double>(index) / static_cast<double>(count - 1) * (kPlotWidth - kPlotMargin);
  }
  // SVG's y grows downwards, so the range's high end maps to the panel's top and its low end to
  // top + 160.
  double y(double value) const {
    return m_top + (m_range.high - value) / (m_range.high - m_range.low) * kPanelHeight;
  }

  // The frame draws the border, the title 4 pixels above it, and the high and low range labels at
  // the left of the top and bottom edges.
  std::string frame(const std::string &title) const {
    std::string svg = "<rect x='" + number(kPlotMargin) + "' y='" + number(m_top) + "' width='" +
                      number(kPlotWidth - kPlotMargin) + "' height='" + number(kPanelHeight) +
                      "' fill='none' stroke='#999'/>";
    svg += "<text x='" + number(kPlotMargin) + "' y='" + number(m_top - 4) + "'>" + html(title) +
           "</text>";
    svg += "<text x='2' y='" + number(m_top + 10) + "'>" + html(QNNumberText(m_range.high, 4)) +
           "</text><text x='2' y='" + number(m_top + kPanelHeight) + "'>" +
           html(QNNumberText(m_range.low, 4)) + "</text>";
    for (const uint64_t start : m_plot.block_starts) {
      // The first test comes before the subtraction, so a boundary before the plotted window
      // cannot wrap the unsigned difference into a huge index.
      if (start >= m_plot.first && start - m_plot.first < m_plot.written.size()) {
        const std::string at = number(x(static_cast<size_t>(start - m_plot.first)));
        svg += "<line class='block-boundary' x1='" + at + "' x2='" + at + "' y1='" + number(m_top) +
               "' y2='" + number(m_top + kPanelHeight) +
               "' stroke='#8c959f' stroke-dasharray='3,3'/>";
      }
    }
    // The fault line is drawn only when the faulty sample lies inside the plotted window, using
    // the same wrap-safe test as the boundaries.
    if (m_plot.fault >= m_plot.first && m_plot.fault - m_plot.first < m_plot.written.size()) {
      const std::string at = number(x(static_cast<size_t>(m_plot.fault - m_plot.first)));
      svg += "<line class='fault' x1='" + at + "' x2='" + at + "' y1='" + number(m_top) + "' y2='" +
             number(m_top + kPanelHeight) + "' stroke='#cf222e' stroke-width='1.5'/>";
    }
    return svg;
  }

  // Emits a series as polylines, starting a new one after every value that is not finite, so no
  // segment joins across a gap.
  std::string line(const std::vector<double> &values, const std::string &css_class,
                   const std::string &colour) const {
    std::string svg;
    std::string points;
    // flush writes out the points gathered so far as one polyline and empties them; an empty run
    // writes nothing.
    auto flush = [&] {
      if (!points.empty()) {
        svg += "<polyline class='" + css_class + "' fill='none' stroke='" + colour +
               "' stroke-width='1.5' points='" + points + "'/>";
        points.clear();
      }
    };
    for (size_t i = 0; i < values.size(); ++i) {
      if (!std::isfinite(values[i])) {
        flush();
        // A value the line cannot show (the unwritten marker is a NaN): a cross at the top.
        svg += "<path class='" + css_class + "-missing' d='M" + number(x(i) - 3) + " " +
               number(m_top + 2) + "l6 6m0 -6l-6 6' stroke='" + colour + "'/>";
        continue;
      }
      points += number(x(i)) + "," + number(y(values[i])) + " ";
    }
    flush();
    return svg;
  }

private:
  const QNCheckPlot &m_plot;
  double m_top;
  QNPlotRange m_range;
};

// Widening to double lets the difference panel subtract without rounding in float.
std::vector<double> widened(const std::vector<float> &values) {
  return {values.begin(), values.end()};
}

// The status name is both the cell's class and its text.
std::string verdictCell(const QNCheckResult &result) {
  const char *status = statusName(result.status);
  return std::string("<td class='") + status + "'>" + status + "</td>";
}

} // namespace

std::string QNHtmlReport::plotSvg(const QNCheckPlot &plot) {
  const std::vector<double> written = widened(plot.written);
  // Expected samples are used only when there are some and they pair one-to-one with the written
  // ones; otherwise only the written series is drawn.
  const bool compared = plot.expected.size() == plot.written.size() && !plot.expected.empty();
  // This range takes in written and expected alike, so both lines in the top panel share one
  // scale.
  QNPlotRange values;
  for (const double value : written) {
    values.add(value);
  }
  std::vector<double> expected;
  std::vector<double> difference;
  // The difference panel has its own range, so small errors stay visible next to large signals.
  QNPlotRange differences;
  if (compared) {
    expected = widened(plot.expected);
    for (size_t i = 0; i < written.size(); ++i) {
      values.add(expected[i]);
      difference.push_back(written[i] - expected[i]);
      differences.add(difference.back());
    }
  }
  // 24 pixels of headroom plus 188 per panel (160 high, 28 for its title and gap): 212 for one
  // panel, 400 for two.
  const double height = 24.0 + (compared ? 2.0 : 1.0) * (kPanelHeight + 28.0);
  std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' class='finding-plot' width='" +
                    number(kPlotWidth + 8) + "' height='" + number(height) + "' viewBox='0 0 " +
                    number(kPlotWidth + 8) + " " + number(height) + "'>";
  // An empty plot names its span as "first to first" rather than underflowing.
  const uint64_t last = plot.first + (plot.written.empty() ? 0 : plot.written.size() - 1);
  const std::string span = "samples " + std::to_string(plot.first) + " to " + std::to_string(last);
  // The top panel starts at y 20, leaving room for its title above.
  const Panel top(plot, 20.0, values);
  svg += top.frame(plot.pin + ", " + span +
                   (compared ? ": written (blue) against expected "
                               "(grey, dashed)"
                             : ": as written"));
  if (compared) {
    svg += top.line(expected, "expected", "#8c959f");
  }
  svg += top.line(written, "written", "#0969da");
  if (compared) {
    // The second panel starts one panel and its gap below the first.
    const Panel bottom(plot, 20.0 + kPanelHeight + 28.0, differences);
    svg += bottom.frame("written minus expected");
    svg += bottom.line(difference, "difference", "#cf222e");
  }
  return svg + "</svg>";
}

// Everything written is gathered in one string and returned, so the caller decides where the page
// goes.
std::string QNHtmlReport::write(const QNValidationRun &run) {
  const QNValidationTotals totals = run.totals();
  std::string page = "<!DOCTYPE html>\n<html lang='en'><head><meta charset='utf-8'>"
                     "<meta name='viewport' content='width=device-width'>"
                     "<title>driftel validate: " +
                     html(run.library) + "</title><style>" + kPageStyle + "</style></head><body>\n";
  page += "<h1>Validation of <code>" + html(run.library) + "</code></h1>\n";
  if (!run.module_name.empty()) {
    page += "<p>Module '" + html(run.module_name) + "'.</p>\n";
  }
  // The summary is marked as failing for any failure, crash or hang; warnings and skips leave it
  // passing.
  page += "<p id='summary' class='" +
          std::string(totals.failed + totals.crashed + totals.hung > 0 ? "fail" : "pass") + "'>" +
          html(QNTableReport::totalsLine(run)) + "</p>\n";
  if (!run.error.empty()) {
    page +=
        "<p id='load-error' class='fail'>The library did not load: " + html(run.error) + "</p>\n";
  }
  page += "<table><thead><tr><th>check</th><th>result</th><th>time</th><th>reason</th></tr>"
          "</thead><tbody>\n";
  for (const QNCheckResult &result : run.results) {
    // The row's id is the anchor that the "Also because of it" links in the findings jump to.
    page += "<tr id='check-" + html(result.name) + "'><td><code>" + html(result.name) +
            "</code></td>" + verdictCell(result) + "<td>" + number(result.seconds) + " s</td><td>" +
            html(result.reason);
    if (!result.details.empty()) {
      page += "<ul>";
      for (const std::string &detail : result.details) {
        page += "<li>" + html(detail) + "</li>";
      }
      page += "</ul>";
    }
    page += "</td></tr>\n";
  }
  page += "</tbody></table>\n";
  // One finding per fault, shown by the first check that saw it (with the first plot any of its
  // checks drew), the checks it failed listed under it.
  bool heading = false;
  for (const QNValidationFault &fault : run.faults()) {
    // A fault is shown through the first check it lists; the others appear as its consequences.
    const QNCheckResult &shown = run.results[fault.checks.front()];
    // A fault gets a finding only if its shown check needs a rerun or the fault was traced.
    if (!QNValidationRun::needsRerun(shown) && !fault.traced) {
      continue; // a lone warning: its row says it all
    }
    // The Findings heading is written once, just before the first finding that is shown, so a run
    // with none has no heading.
    if (!heading) {
      page += "<h2>Findings</h2>\n";
      heading = true;
    }
    // A traced fault is headed by its own headline; an untraced one by the check's name and
    // verdict.
    page += "<div class='finding' id='finding-" + html(shown.name) + "'><h3>" +
            (fault.traced ? html(fault.headline)
                          : "<code>" + html(shown.name) + "</code>: " + statusName(shown.status)) +
            "</h3><p>";
    // Under a traced headline the paragraph still names the check and its verdict before the
    // reason.
    if (fault.traced) {
      page += "<code>" + html(shown.name) + "</code> (" + statusName(shown.status) + "): ";
    }
    page += html(shown.reason) + "</p>";
    // Only the first check of the fault that carries a plot is drawn; the rest add none.
    for (const size_t index : fault.checks) {
      if (run.results[index].plot) {
        page += plotSvg(*run.results[index].plot);
        break;
      }
    }
    if (fault.checks.size() > 1) {
      page += "<p class='consequences'>Also because of it:</p><ul>";
      // The loop starts at 1 because the first check is already the finding itself.
      for (size_t i = 1; i < fault.checks.size(); ++i) {
        const QNCheckResult &result = run.results[fault.checks[i]];
        page += "<li><a href='#check-" + html(result.name) + "'><code>" + html(result.name) +
                "</code></a> (" + statusName(result.status) + "): " + html(result.reason) + "</li>";
      }
      page += "</ul>";
    }
    page +=
        "<p>Rerun it alone: <code>" + html(run.rerunCommand(shown.name)) + "</code></p></div>\n";
  }
  return page + "</body></html>\n";
}
