// Runs the validator's checks on one module library, each in a child process of its own unless
// asked to run them in this one, and sums up the verdicts.
#pragma once

#include "QNCheckResult.h"
#include "QNValidatorCheck.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct QNValidatorOptions {
  uint64_t seed = 0;
  std::chrono::milliseconds timeout{10000}; // per check
  bool in_process = false;                  // for debugging: a crash takes the validator down
  std::vector<std::string> include;         // name patterns (* and ?); empty: every check
  std::vector<std::string> exclude;
};

class QNValidator {
public:
  static constexpr int kExitPassed = 0;
  static constexpr int kExitFailed = 1;
  static constexpr int kExitCrashed = 2;
  static constexpr int kExitUsage = 3;

  QNValidator(std::filesystem::path library, QNValidatorOptions options);

  // The checks the include and exclude patterns select, in running order.
  static std::vector<QNValidatorCheck> select(const std::vector<std::string> &include,
                                              const std::vector<std::string> &exclude);
  static bool matches(const std::string &pattern, const std::string &name);

  // Loads the library once, in a child process unless in-process, to see that it loads at all.
  struct LibraryProbe {
    bool loadable = false;
    std::string error;       // why it does not load
    std::string module_name; // what getModuleProperties(0) calls it; empty when nothing
  };
  LibraryProbe probeLibrary() const;
  // Runs the selected checks; after each, report is called with its result.
  std::vector<QNCheckResult>
  run(const std::function<void(const QNCheckResult &)> &report = {}) const;
  QNCheckResult runOne(const QNValidatorCheck &check) const;

  // 0 all passed (warnings allowed), 1 a check failed, 2 a crash or hang.
  static int exitStatus(const std::vector<QNCheckResult> &results);

private:
  QNCheckResult runHere(const QNValidatorCheck &check) const;

  std::filesystem::path m_library;
  QNValidatorOptions m_options;
};
