/*
 * Times a check's body on the steady clock, then stamps the result with the elapsed seconds and
 * the check's name.
 */
#include "QNValidatorCheck.h"

#include <chrono>

QNCheckResult QNTimedCheck(const QNValidatorCheck &check,
                           const std::function<QNCheckResult()> &body) {
  const auto start = std::chrono::steady_clock::now();
  QNCheckResult result = body();
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.name = check.name;
  return result;
}
