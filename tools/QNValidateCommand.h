// `validate`: checks a module library against the plug-in interface, each check in a child
// process, and reports pass, warning, fail, skipped, crash or hang per check.
#pragma once

#include "QNCommand.h"

#include <string>
#include <vector>

class QNValidateCommand final : public QNCommand {
public:
  static constexpr double kMaxTimeoutSeconds = 86400.0;
  static constexpr unsigned kMaxJobs = 256;

  const char *name() const override { return "validate"; }
  const char *summary() const override {
    return "Check a module library against the interface, each check in its own process";
  }
  void configure(CLI::App &command) override;
  int run() override;
  // A mistyped command line is a usage error, told apart from failed checks and crashes.
  int usageErrorStatus() const override;

private:
  int listChecks() const;

  std::string m_library;
  std::string m_seed;
  double m_timeout_seconds = 10.0;
  const CLI::Option *m_timeout_option = nullptr; // given: the default no longer adapts
  std::string m_jobs;                            // empty: as many as there are processors to run on
  bool m_list = false;
  bool m_quiet = false;
  bool m_debugger = false;
  std::vector<std::string> m_include;
  std::vector<std::string> m_exclude;
  std::string m_json;
  std::string m_junit;
  std::string m_html;
  std::string m_trace;
  // Runs the one check the options pick in a probe held by a debugger, in place of driftel.
  int runUnderDebugger(uint64_t seed) const;
};
