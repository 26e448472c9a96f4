// Small helpers the validator's checks share.
#pragma once

#include "QNModuleLibrary.h"
#include "QNValidatorCheck.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class QNCheckSupport {
public:
  // The library under test, loaded afresh in the calling process.
  static std::unique_ptr<QNModuleLibrary> load(const QNCheckContext &context);
  // Bytes the process has taken from the heap and not given back.
  static size_t heapInUse();
  // Empty when text is a NUL-terminated text of 1 to max_length characters, else what is wrong.
  static std::string textProblem(const char *text, size_t max_length);
  static std::string hex(uint64_t value);
  // The seed of one part of a check, so parts do not share random sequences.
  static uint64_t seedFor(const QNCheckContext &context, const char *part);
};
