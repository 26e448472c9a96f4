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

struct QNValidatorCheck {
  const char *name; // group.topic, e.g. "processing.guard-zones"
  const char *summary;
  QNCheckBasis basis;
  QNCheckResult (*run)(const QNCheckContext &context);
};
