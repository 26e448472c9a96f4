// A validation run as every report shows it: the library, the seed, each check's verdict and the
// totals. The table, the JSON, the JUnit XML and the HTML page are each written from this one
// model by one writer, and every figure they share (a total, a rerun command) is computed here
// once, so no two of them can disagree.
#pragma once

#include "QNCheckResult.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct QNValidationTotals {
  size_t checks = 0; // every verdict, skipped ones included
  size_t passed = 0;
  size_t warnings = 0;
  size_t failed = 0;
  size_t skipped = 0;
  size_t crashed = 0;
  size_t hung = 0;
};

// One fault of the module as a report names it: its headline and the checks it failed, crashed,
// hung or warned of, in the order of the run. A fault traced to a cause gathers every check that
// saw that cause; any other finding is a fault of its own, its check's reason the headline.
struct QNValidationFault {
  std::string headline;
  std::vector<size_t> checks; // indexes into the run's results; the first is where it shows
  bool traced = false;        // gathered by a cause, not a lone check's finding
};

struct QNValidationRun {
  std::string library;
  uint64_t seed = 0;
  std::string module_name; // empty when the library describes none
  std::vector<QNCheckResult> results;
  int exit_status = 0;
  double seconds = 0.0;
  std::string error; // why the checks that load the library could not run; empty when they ran

  QNValidationTotals totals() const;
  // The faults behind every check that did not pass or skip, in the order each first showed.
  std::vector<QNValidationFault> faults() const;
  // The command that reruns just this check with the same seed.
  std::string rerunCommand(const std::string &check) const;
  // A check worth rerunning alone: it failed, crashed or hung.
  static bool needsRerun(const QNCheckResult &result);
  // "processing" for "processing.outputs-written".
  static std::string groupOf(const std::string &check);
};
