// Runs the validator's checks on one module library, each in a probe process of its own started
// for the library's target, and sums up the verdicts. A crash or hang ends the probe, not the run.
// The checks that need the file only run here, without a probe.
#pragma once

#include "QNCheckResult.h"
#include "QNCheckSelection.h"
#include "QNProbeProtocol.h"
#include "QNValidatorCheck.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct QNCheckRunnerOptions {
  uint64_t seed = 0;
  // How long a check's probe may stay silent: a check that repeats work reports progress.
  std::chrono::milliseconds timeout{10000};
  QNCheckSelection selection;
  // Each check's probe records every call into the module, for a trace of the run.
  bool trace = false;
};

class QNCheckRunner {
public:
  static constexpr int kExitPassed = 0;
  static constexpr int kExitFailed = 1;
  static constexpr int kExitCrashed = 2;
  static constexpr int kExitUsage = 3;

  using Listing = QNProbeProtocol::CheckListing;

  QNCheckRunner(std::filesystem::path library, QNCheckRunnerOptions options);

  // Loads the library once, in a probe, to see that it loads at all, and asks it for its checks.
  struct LibraryProbe {
    bool loadable = false;
    std::string error;           // why it does not load
    std::string module_name;     // what getModuleProperties(0) calls it; empty when nothing
    std::string target;          // "x86-64", "i386"
    std::vector<Listing> checks; // those of the probe's checks the options select
  };
  LibraryProbe probeLibrary() const;
  // Runs the checks, each in a probe of its own; after each, report is called with its result.
  std::vector<QNCheckResult>
  run(const std::vector<Listing> &checks,
      const std::function<void(const QNCheckResult &)> &report = {}) const;
  QNCheckResult runOne(const std::string &check) const;
  // The checks driftel makes of the file itself before any probe starts (group "pe", for
  // Windows modules), selected by the same patterns; empty for other files.
  std::vector<QNCheckResult> runStatic() const;

  // Every check of either kind the selection picks: the file's, then those of this machine's
  // own probe (started without a library). Throws QNToolError when the probe cannot be asked.
  static std::vector<Listing> listing(const QNCheckSelection &selection);

  // 0 all passed (warnings allowed), 1 a check failed, 2 a crash or hang.
  static int exitStatus(const std::vector<QNCheckResult> &results);

private:
  std::filesystem::path m_library;
  QNCheckRunnerOptions m_options;
};
