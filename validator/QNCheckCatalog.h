// Every check the validator knows, group by group, and the runner that runs one of them.
#pragma once

#include "QNValidatorCheck.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QNCheckCatalog {
public:
  // Every check, in the order they run: group by group, each group's table in its order.
  static const std::vector<QNValidatorCheck> &all();
  static std::optional<QNValidatorCheck> find(std::string_view name);
  // The checks the include and exclude patterns select, in running order (QNCheckSelection).
  static std::vector<QNValidatorCheck> select(const std::vector<std::string> &include,
                                              const std::vector<std::string> &exclude);

  // Runs one check here: first what it needs (a skip when missing), then the check itself; an
  // exception ends it as a failure or, when no usable instance could be made, as a skip.
  static QNCheckResult run(const QNValidatorCheck &check, const QNCheckContext &context);

  // One table per group, each in its own file.
  static std::vector<QNValidatorCheck> libraryChecks();
  static std::vector<QNValidatorCheck> recordChecks();
  static std::vector<QNValidatorCheck> dispatcherChecks();
  static std::vector<QNValidatorCheck> lifecycleChecks();
  static std::vector<QNValidatorCheck> processingChecks();
  static std::vector<QNValidatorCheck> robustnessChecks();
  static std::vector<QNValidatorCheck> realtimeChecks();
  static std::vector<QNValidatorCheck> eventsChecks();
  static std::vector<QNValidatorCheck> performanceChecks();
};
