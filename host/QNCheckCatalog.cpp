/*
 * Builds the full check list once, interface checks before processing checks, and returns that
 * same list after.
 */
#include "QNCheckCatalog.h"

const std::vector<QNValidatorCheck> &QNCheckCatalog::all() {
  static const std::vector<QNValidatorCheck> checks = [] {
    std::vector<QNValidatorCheck> list = interfaceChecks();
    for (const QNValidatorCheck &check : processingChecks()) {
      list.push_back(check);
    }
    return list;
  }();
  return checks;
}
