// Runs the validator's checks on one module library in probe processes started for the
// library's target, several side by side, and sums up the verdicts. A probe serves one check
// after another while the process stays as clean as it began (the probe says so after each);
// after a failure, a crash, a hang or anything a check left behind, the next check gets a fresh
// probe. A crash or hang ends the probe, not the run. A check whose verdict rests on a
// measurement runs with nothing beside it. The checks that need the file only run here, without
// a probe.
#pragma once

#include "QNCheckResult.h"
#include "QNCheckSelection.h"
#include "QNProbeProtocol.h"
#include "QNProbeSession.h"
#include "QNValidatorCheck.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct QNCheckRunnerOptions {
  uint64_t seed = 0;
  // How long a check's probe may stay silent: a check that repeats work reports progress.
  std::chrono::milliseconds timeout{10000};
  // Whether the user chose it; if not, a probe in an emulated machine gets longer (a machine
  // whose every thread switch is emulated may keep a busy check's thread waiting that long).
  bool timeout_chosen = false;
  QNCheckSelection selection;
  // Each check's probe records every call into the module, for a trace of the run.
  bool trace = false;
  // How many checks run side by side, each in its own probe.
  unsigned jobs = 1;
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
    // The probe that loaded it, when its process stayed clean: it serves the first check.
    std::unique_ptr<QNProbeSession> session;
  };
  LibraryProbe probeLibrary() const;
  // Where a run stands, now and then while it waits: the first check whose result has not been
  // reported yet (its place in the run, from 0), and how long it has been running.
  using Waiting = std::function<void(size_t position, const std::string &check, double seconds)>;
  // Runs the checks, up to options.jobs at a time; report is called with each result in the
  // order of checks, whatever order they end in, so the results are those of one at a time.
  // loaded, when given, is a probe of the library that may serve the first check.
  std::vector<QNCheckResult> run(const std::vector<Listing> &checks,
                                 const std::function<void(const QNCheckResult &)> &report = {},
                                 const Waiting &waiting = {},
                                 std::unique_ptr<QNProbeSession> loaded = {}) const;
  QNCheckResult runOne(const std::string &check) const;
  // Whether a check must run with nothing beside it: its verdict rests on a measurement.
  static bool runsAlone(const Listing &check);
  // The checks driftel makes of the file itself before any probe starts (group "pe", for
  // Windows modules), selected by the same patterns; empty for other files.
  std::vector<QNCheckResult> runStatic() const;

  // Every check of either kind the selection picks: the file's, then those of this machine's
  // own probe (started without a library). Throws QNToolError when the probe cannot be asked.
  static std::vector<Listing> listing(const QNCheckSelection &selection);

  // 0 all passed (warnings allowed), 1 a check failed, 2 a crash or hang.
  static int exitStatus(const std::vector<QNCheckResult> &results);

private:
  // Runs one check in session, started first when there is none; leaves session empty when the
  // probe may not serve another check.
  QNCheckResult runIn(std::unique_ptr<QNProbeSession> &session, const std::string &check) const;
  // How long a check's probe may stay silent: the user's timeout, or by default longer in an
  // emulated machine.
  std::chrono::milliseconds patienceIn(const QNProbeSession &session) const;

  std::filesystem::path m_library;
  QNCheckRunnerOptions m_options;
};
