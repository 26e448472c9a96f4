// One named check of the validator and what it is given to run.
#pragma once

#include "QNCheckResult.h"

#include <cstdint>
#include <filesystem>
#include <functional>

struct QNCheckContext {
  std::filesystem::path library;
  uint64_t seed = 0;
  // Called now and then by a check that repeats work, so whoever waits for it sees that it
  // still moves; may be empty.
  std::function<void()> progress{};
  void reportProgress() const {
    if (progress) {
      progress();
    }
  }
};

// Ends a failure's reason where the expectation is the interface's own promise, not a habit of
// one module or of hosts in practice.
inline constexpr const char *kRequiredByInterface = " (required by the interface)";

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
};

// Runs body as check's run, timed and named after it; body decides everything else.
QNCheckResult QNTimedCheck(const QNValidatorCheck &check,
                           const std::function<QNCheckResult()> &body);
