/*
 * Builds the report as JSON with nlohmann::json. Faults from run.faults() are numbered first, so
 * each check can point at its fault by number. Then every check becomes an object, and the run's
 * fields, totals, faults and checks are gathered into one document, printed with an indent of two.
 */
#include "QNJsonReport.h"

#include "QNReportText.h"

#include <nlohmann/json.hpp>

std::string QNJsonReport::write(const QNValidationRun &run) {
  using QNReportText::json;
  nlohmann::json checks = nlohmann::json::array();
  const std::vector<QNValidationFault> faults = run.faults();
  // Each check that did not pass names its fault by its place in "faults", from 1.
  std::vector<size_t> fault_of(run.results.size(), 0);
  nlohmann::json fault_list = nlohmann::json::array();
  for (size_t f = 0; f < faults.size(); ++f) {
    nlohmann::json names = nlohmann::json::array();
    for (const size_t index : faults[f].checks) {
      // A check listed under two faults keeps the number of the later one.
      fault_of[index] = f + 1;
      names.push_back(json(run.results[index].name));
    }
    fault_list.push_back(
        {{"headline", json(faults[f].headline)}, {"traced", faults[f].traced}, {"checks", names}});
  }
  for (size_t index = 0; index < run.results.size(); ++index) {
    const QNCheckResult &result = run.results[index];
    nlohmann::json details = nlohmann::json::array();
    for (const std::string &detail : result.details) {
      details.push_back(json(detail));
    }
    // The fixed keys appear on every check; those below appear only when they apply.
    nlohmann::json check{{"name", json(result.name)},
                         {"status", statusName(result.status)},
                         {"reason", json(result.reason)},
                         {"details", details},
                         {"seconds", result.seconds}};
    // The signal, speed and rerun keys are left out rather than written empty or null, so a script
    // tests for them by presence.
    if (!result.signal_name.empty()) {
      check["signal"] = json(result.signal_name);
    }
    if (result.ns_per_sample) {
      check["ns_per_sample"] = *result.ns_per_sample;
    }
    if (QNValidationRun::needsRerun(result)) {
      check["rerun"] = json(run.rerunCommand(result.name));
    }
    if (fault_of[index] != 0) {
      check["fault"] = fault_of[index];
    }
    checks.push_back(std::move(check));
  }
  const QNValidationTotals totals = run.totals();
  nlohmann::json report{{"library", json(run.library)},
                        {"module", json(run.module_name)},
                        {"seed", run.seed},
                        {"exit_status", run.exit_status},
                        {"seconds", run.seconds},
                        {"totals",
                         {{"checks", totals.checks},
                          {"passed", totals.passed},
                          {"warnings", totals.warnings},
                          {"failed", totals.failed},
                          {"skipped", totals.skipped},
                          {"crashed", totals.crashed},
                          {"hung", totals.hung}}},
                        {"faults", fault_list},
                        {"checks", checks}};
  // The error key appears only when the library failed to load.
  if (!run.error.empty()) {
    report["error"] = json(run.error);
  }
  // The two-space indent and the final newline keep the file readable and friendly to line-based
  // tools.
  return report.dump(2) + "\n";
}
