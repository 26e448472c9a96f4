// The verdict of one validator check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class QNCheckStatus {
  Pass,
  Warning, // works, but something a host may trip over; does not fail the run
  Fail,
  Skipped, // could not run: what it needs is missing or broken (another check says what)
  Crash,   // the check's process died of a signal
  Hang     // the check's process was still running at the timeout
};

// The samples behind an output check's finding, for a report to plot: a short window of what the
// module wrote against what was expected, around the first fault.
struct QNCheckPlot {
  // Enough to see the fault and the blocks around it; the probe never sends more.
  static constexpr size_t kMaxSamples = 512;

  std::string pin;
  uint64_t first = 0;                 // the sample number of written[0]
  std::vector<float> written;         // what the module wrote
  std::vector<float> expected;        // the same samples as expected; empty when unknown
  std::vector<uint64_t> block_starts; // sample numbers inside the window where a call began
  uint64_t fault = 0;                 // the sample the finding names
};

struct QNCheckResult {
  std::string name;
  QNCheckStatus status = QNCheckStatus::Pass;
  std::string reason;               // one line
  std::vector<std::string> details; // further findings, a few lines at most
  std::optional<double> ns_per_sample;
  double seconds = 0.0;
  std::string signal_name; // for Crash
  std::optional<QNCheckPlot> plot;

  static QNCheckResult with(QNCheckStatus status, std::string reason) {
    QNCheckResult result;
    result.status = status;
    result.reason = std::move(reason);
    return result;
  }
  static QNCheckResult pass(std::string reason) {
    return with(QNCheckStatus::Pass, std::move(reason));
  }
  static QNCheckResult warning(std::string reason) {
    return with(QNCheckStatus::Warning, std::move(reason));
  }
  static QNCheckResult fail(std::string reason) {
    return with(QNCheckStatus::Fail, std::move(reason));
  }
  static QNCheckResult skipped(std::string reason) {
    return with(QNCheckStatus::Skipped, std::move(reason));
  }
  bool failed() const { return status == QNCheckStatus::Fail; }
  bool aborted() const { return status == QNCheckStatus::Crash || status == QNCheckStatus::Hang; }
};

// "pass", "warning", "fail", "skipped", "crash", "hang".
const char *statusName(QNCheckStatus status);
std::optional<QNCheckStatus> statusFromName(const std::string &name);
