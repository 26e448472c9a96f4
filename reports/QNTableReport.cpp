/*
 * Writes the human-readable validation table to a stream while the run goes on. The header comes
 * first, then one fixed-width row per finished check with its details indented beneath. The
 * summary groups failures by fault, lists rerun commands and ends with the totals line. The header
 * and rows share kNameWidth so the columns line up.
 */
#include "QNTableReport.h"

#include "QNTerminalText.h"

#include <cstdio>
#include <string>

namespace {

constexpr int kNameWidth = 34;

std::string formatSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

} // namespace

void QNTableReport::writeHeader(std::ostream &out, const QNValidationRun &run) {
  out << "validating " << run.library;
  if (!run.module_name.empty()) {
    out << " (module '" << QNTerminalText(run.module_name) << "')";
  }
  out << "\nseed " << run.seed << "\n\n";
  char line[128];
  // The header uses the same widths as writeRow so the titles sit over their columns.
  std::snprintf(line, sizeof line, "%-*s %-8s %8s  %s\n", kNameWidth, "check", "result", "time",
                "reason");
  out << line;
}

void QNTableReport::writeRow(std::ostream &out, const QNCheckResult &result) {
  char line[128];
  std::snprintf(line, sizeof line, "%-*s %-8s %8s  ", kNameWidth, result.name.c_str(),
                statusName(result.status), formatSeconds(result.seconds).c_str());
  out << line << QNTerminalText(result.reason) << "\n";
  for (const std::string &detail : result.details) {
    // 34 + 1 + 8 + 1 + 8 + 2 = 54 = kNameWidth + 20, which puts each detail under the reason
    // column.
    out << std::string(kNameWidth + 20, ' ') << "- " << QNTerminalText(detail) << "\n";
  }
  // Flushed so each row appears as its check finishes, not when the buffer fills.
  out.flush();
}

std::string QNTableReport::totalsLine(const QNValidationRun &run) {
  const QNValidationTotals totals = run.totals();
  return std::to_string(totals.passed) + " passed, " + std::to_string(totals.warnings) +
         " warnings, " + std::to_string(totals.failed) + " failed, " +
         std::to_string(totals.crashed) + " crashed, " + std::to_string(totals.hung) + " hung, " +
         std::to_string(totals.skipped) + " skipped in " + formatSeconds(run.seconds) + " (seed " +
         std::to_string(run.seed) + ")";
}

void QNTableReport::writeSummary(std::ostream &out, const QNValidationRun &run) {
  out << "\n";
  // One line per fault, the checks it failed under it: one bug read once, not once per check.
  const std::vector<QNValidationFault> faults = run.faults();
  if (!faults.empty()) {
    out << (faults.size() == 1 ? std::string("1 fault:\n")
                               : std::to_string(faults.size()) + " faults:\n");
  }
  for (const QNValidationFault &fault : faults) {
    // fault.checks holds indices into run.results; the first index names the check shown for a
    // fault that was not traced.
    const QNCheckResult &shown = run.results[fault.checks.front()];
    if (!fault.traced) {
      out << "  " << shown.name << " (" << statusName(shown.status)
          << "): " << QNTerminalText(fault.headline) << "\n";
      continue;
    }
    out << "  " << QNTerminalText(fault.headline) << "\n    seen by "
        << (fault.checks.size() == 1 ? std::string("1 check")
                                     : std::to_string(fault.checks.size()) + " checks")
        << ":";
    for (size_t i = 0; i < fault.checks.size(); ++i) {
      const QNCheckResult &result = run.results[fault.checks[i]];
      out << (i == 0 ? " " : ", ") << result.name << " (" << statusName(result.status) << ")";
    }
    out << "\n";
  }
  if (!faults.empty()) {
    out << "\n";
  }
  bool first = true;
  for (const QNCheckResult &result : run.results) {
    if (QNValidationRun::needsRerun(result)) {
      // The heading is printed once, before the first check that needs a rerun.
      out << (first ? "to rerun a check alone:\n" : "") << "  " << run.rerunCommand(result.name)
          << "\n";
      first = false;
    }
  }
  // Last, so the verdict of the whole run is the line a terminal or a CI log ends on.
  out << (first ? "" : "\n") << totalsLine(run) << "\n";
}
