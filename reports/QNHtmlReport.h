// The validation report as one self-contained HTML page, readable offline and sent as it is: the
// summary, every check with its verdict, and under a failing check its finding, with a plot
// (inline SVG) of what the module wrote against what was expected where the check sent one.
// The page loads nothing: no script, style sheet, font or image from elsewhere.
#pragma once

#include "QNValidationRun.h"

#include <string>

namespace QNHtmlReport {
std::string write(const QNValidationRun &run);
// The plot of one finding: the written and the expected samples, their difference below, the
// sample the finding names and the block boundaries marked.
std::string plotSvg(const QNCheckPlot &plot);
} // namespace QNHtmlReport
