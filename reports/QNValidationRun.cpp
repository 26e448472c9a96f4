/*
 * Computes the figures every report shares from a run's results: status counts, fault groupings,
 * rerun commands and check groups. totals counts each verdict in one pass over results. faults
 * walks the results in run order, merges checks that share a cause key into the first fault with
 * that key, and gives every untraced finding a fault of its own.
 */
#include "QNValidationRun.h"

#include <map>

namespace {

// Single-quotes text for a POSIX shell; each embedded quote becomes '\'' (close, escaped quote,
// reopen), so it's gives 'it'\''s'.
std::string quotedForShell(const std::string &text) {
  std::string result = "'";
  for (const char c : text) {
    result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return result + "'";
}

} // namespace

QNValidationTotals QNValidationRun::totals() const {
  QNValidationTotals totals;
  totals.checks = results.size();
  for (const QNCheckResult &result : results) {
    switch (result.status) {
    case QNCheckStatus::Pass:
      ++totals.passed;
      break;
    case QNCheckStatus::Warning:
      ++totals.warnings;
      break;
    case QNCheckStatus::Fail:
      ++totals.failed;
      break;
    case QNCheckStatus::Skipped:
      ++totals.skipped;
      break;
    case QNCheckStatus::Crash:
      ++totals.crashed;
      break;
    case QNCheckStatus::Hang:
      ++totals.hung;
      break;
    }
  }
  return totals;
}

std::vector<QNValidationFault> QNValidationRun::faults() const {
  std::vector<QNValidationFault> faults;
  // Cause key to the index of that cause's fault in faults.
  std::map<std::string, size_t> by_cause;
  for (size_t i = 0; i < results.size(); ++i) {
    const QNCheckResult &result = results[i];
    if (result.status == QNCheckStatus::Pass || result.status == QNCheckStatus::Skipped) {
      continue;
    }
    if (result.cause) {
      // try_emplace stores the index only for a new key. A repeated key returns the existing
      // entry, so checks 2 and 5 with one key make a single fault with checks {2, 5} and check 2's
      // headline.
      const auto [known, added] = by_cause.try_emplace(result.cause->key, faults.size());
      if (!added) {
        faults[known->second].checks.push_back(i);
        continue;
      }
      faults.push_back({result.cause->headline, {i}, true});
      continue;
    }
    faults.push_back({result.reason, {i}, false});
  }
  return faults;
}

std::string QNValidationRun::rerunCommand(const std::string &check) const {
  return "driftel validate " + quotedForShell(library) + " --seed " + std::to_string(seed) +
         " --include " + quotedForShell(check);
}

bool QNValidationRun::needsRerun(const QNCheckResult &result) {
  return result.failed() || result.aborted();
}

std::string QNValidationRun::groupOf(const std::string &check) {
  // With no dot, find gives npos and substr(0, npos) returns the whole name.
  return check.substr(0, check.find('.'));
}
