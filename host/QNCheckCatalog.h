// Every check the validator knows, in the order it runs them.
#pragma once

#include "QNValidatorCheck.h"

#include <vector>

class QNCheckCatalog {
public:
  static const std::vector<QNValidatorCheck> &all();
  // Library, record, dispatcher and lifecycle checks.
  static std::vector<QNValidatorCheck> interfaceChecks();
  // Processing and what hosts of audio-rate modules rely on beyond the interface.
  static std::vector<QNValidatorCheck> processingChecks();
};
