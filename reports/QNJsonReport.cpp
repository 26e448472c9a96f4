#include "QNJsonReport.h"

#include "QNReportText.h"

#include <nlohmann/json.hpp>

std::string QNJsonReport::write(const QNValidationRun &run) {
  using QNReportText::json;
  nlohmann::json checks = nlohmann::json::array();
  for (const QNCheckResult &result : run.results) {
    nlohmann::json details = nlohmann::json::array();
    for (const std::string &detail : result.details) {
      details.push_back(json(detail));
    }
    nlohmann::json check{{"name", json(result.name)},
                         {"status", statusName(result.status)},
                         {"reason", json(result.reason)},
                         {"details", details},
                         {"seconds", result.seconds}};
    if (!result.signal_name.empty()) {
      check["signal"] = json(result.signal_name);
    }
    if (result.ns_per_sample) {
      check["ns_per_sample"] = *result.ns_per_sample;
    }
    if (QNValidationRun::needsRerun(result)) {
      check["rerun"] = json(run.rerunCommand(result.name));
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
                        {"checks", checks}};
  if (!run.error.empty()) {
    report["error"] = json(run.error);
  }
  return report.dump(2) + "\n";
}
