// One named check of the validator and what it is given to run.
#pragma once

#include "QNCheckResult.h"

#include <cstdint>
#include <filesystem>

struct QNCheckContext {
  std::filesystem::path library;
  uint64_t seed = 0;
};

// Whether a check's expectation is the interface's own promise or one hosts rely on in practice.
enum class QNCheckBasis { Interface, HostPractice, Measurement };

// "interface", "host practice", "measurement".
inline const char *basisName(QNCheckBasis basis) {
  switch (basis) {
  case QNCheckBasis::Interface:
    return "interface";
  case QNCheckBasis::HostPractice:
    return "host practice";
  case QNCheckBasis::Measurement:
    return "measurement";
  }
  return "interface";
}

// What a check needs of the module; the runner skips the check, with the reason, when the
// module lacks it, so no check has to ask for itself.
enum class QNCheckNeeds {
  Nothing,       // the library alone
  Instance,      // an instance from makeModule(0, 1)
  Output,        // and a sample-stream output pin
  InputAndOutput // and a sample-stream input pin as well
};

struct QNValidatorCheck {
  const char *name; // group.topic, e.g. "processing.guard-zones"
  const char *summary;
  QNCheckBasis basis;
  QNCheckNeeds needs;
  QNCheckResult (*run)(const QNCheckContext &context);
  // The check's deadline in units of --timeout: above 1 for a check that repeats work thousands
  // of times by design, so a slow target (emulation, sanitizers, Wine) is not taken for a hang.
  int timeout_units = 1;
};
