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

// One call into the module during a check, for a trace of the run.
struct QNCallRecord {
  // The most a check's answer carries; the calls beyond are only counted.
  static constexpr size_t kMaxPerCheck = 16384;

  std::string call;      // "process", "dispatch", "event", "create", "thread"
  uint32_t thread = 0;   // numbered within the check's process from 1
  int32_t samples = -1;  // the process routine's count; -1 for other calls
  uint64_t start_ns = 0; // from the start of the check's trace
  uint64_t duration_ns = 0;
};

// The fault behind a finding, when the check can tell it: one fault in a module often fails
// several checks (an output sample never written fails every check that renders), and a report
// names it once, with the checks it failed listed under it. Checks that saw the same fault give
// the same key.
struct QNFaultCause {
  std::string key;      // e.g. "unwritten:Out"
  std::string headline; // e.g. "pin 'Out': the last sample of every block is never written"
};

// A place in the module's code: the library as the probe loaded it and the offset of the address
// from where it was loaded (for a Windows DLL, from its image base).
struct QNCodeFrame {
  std::string library;
  uint64_t offset = 0;

  // The library's file name, as an address in a finding names it: "libx.so" of "/m/libx.so",
  // "x.dll" of "Z:\\m\\x.dll".
  static std::string fileNameOf(const std::string &path);
  // "libx.so+0x1234": the place as a finding's text names it.
  std::string text() const;
};

// The calls that led to one address a finding names, innermost first; the finding's text names
// the innermost as token ("libx.so+0x1234"), so a report that can read the library's symbols can
// name the author's own function in its place.
struct QNCallStack {
  static constexpr size_t kMaxFrames = 16;
  static constexpr size_t kMaxPerCheck = 8;

  std::string token;
  std::vector<QNCodeFrame> frames;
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
  std::vector<QNCallRecord> calls; // when the run is traced
  uint64_t calls_dropped = 0;      // calls beyond QNCallRecord::kMaxPerCheck
  std::optional<QNFaultCause> cause;
  std::vector<QNCallStack> stacks; // behind the addresses the texts name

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
