// The validator's report in its three forms: a table for people, JSON and JUnit XML for machines.
#pragma once

#include "QNCheckResult.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

struct QNValidationRun {
  std::string library;
  uint64_t seed = 0;
  std::string module_name; // empty when the library describes none
  std::vector<QNCheckResult> results;
  int exit_status = 0;
  double seconds = 0.0;
  std::string error; // why the checks that load the library could not run; empty when they ran
  // The command that reruns just this check with the same seed.
  std::string rerunCommand(const std::string &check) const;
};

class QNValidationReport {
public:
  static void writeRow(std::ostream &out, const QNCheckResult &result);
  static void writeHeader(std::ostream &out, const QNValidationRun &run);
  static void writeSummary(std::ostream &out, const QNValidationRun &run);
  // The machine-readable forms, for the caller to write through its outputs.
  static std::string json(const QNValidationRun &run);
  static std::string junit(const QNValidationRun &run);
};
