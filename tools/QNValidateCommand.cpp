#include "QNValidateCommand.h"

#include "QNCheckRunner.h"
#include "QNHtmlReport.h"
#include "QNInputFile.h"
#include "QNJUnitReport.h"
#include "QNJsonReport.h"
#include "QNLengthParser.h"
#include "QNLibraryFile.h"
#include "QNOutputPlan.h"
#include "QNPeChecks.h"
#include "QNProgressBar.h"
#include "QNSignalGuard.h"
#include "QNTableReport.h"
#include "QNToolError.h"
#include "QNTraceReport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The processors this process may run on, which a machine shared through affinity limits.
unsigned processorsAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

int usageError(const std::string &message) {
  std::fprintf(stderr, "driftel validate: error: %s (see 'driftel validate --help')\n",
               message.c_str());
  return QNCheckRunner::kExitUsage;
}

} // namespace

void QNValidateCommand::configure(CLI::App &command) {
  const CLI::Validator named = nonEmpty("empty name");
  command.add_option("library", m_library, "The module library to check");
  command
      .add_option("--seed", m_seed,
                  "Seed of every random choice (default: a fresh one, printed in the report)")
      ->check(nonEmpty("empty value"));
  m_timeout_option =
      command
          .add_option("--timeout", m_timeout_seconds,
                      "Seconds each check may go silent (default 10; 60 in an emulated machine)")
          ->check(nonEmpty("empty number"));
  command
      .add_option("--jobs", m_jobs,
                  "Checks run side by side, each in a probe of its own (default: the "
                  "processors available); a check that measures time always runs alone")
      ->check(nonEmpty("empty number"));
  command.add_option("--include", m_include, "Run only checks whose name matches (* and ?)")
      ->take_all();
  command.add_option("--exclude", m_exclude, "Leave out checks whose name matches (* and ?)")
      ->take_all();
  command.add_flag("--list", m_list, "List the checks and exit");
  command.add_flag("--debugger", m_debugger,
                   "Run the one check --include names in a probe held by gdb (DRIFTEL_DEBUGGER "
                   "names another), with nothing between the module and the debugger");
  command.add_flag("-q,--quiet", m_quiet,
                   "Only the checks that did not pass, and the summary, in the table");
  command.add_option("--json", m_json, "Also write the report as JSON to this file")->check(named);
  command.add_option("--junit", m_junit, "Also write the report as JUnit XML to this file")
      ->check(named);
  command.add_option("--html", m_html, "Also write the report as one self-contained HTML page")
      ->check(named);
  command
      .add_option("--trace", m_trace,
                  "Also write every call into the module (check, thread, call, block size, "
                  "duration) as a trace-event JSON file, for Perfetto or chrome://tracing")
      ->check(named);
  command.footer("Exit status: 0 every check passed (warnings allowed), 1 a check failed, 2 a "
                 "check crashed or hung, 3 a usage or load error.");
}

int QNValidateCommand::usageErrorStatus() const { return QNCheckRunner::kExitUsage; }

int QNValidateCommand::listChecks() const {
  for (const QNCheckRunner::Listing &check :
       QNCheckRunner::listing(QNCheckSelection(m_include, m_exclude))) {
    std::printf("%-34s %-14s %s\n", check.name.c_str(), check.basis.c_str(), check.summary.c_str());
  }
  return QNCheckRunner::kExitPassed;
}

int QNValidateCommand::runUnderDebugger(uint64_t seed) const {
  bool known = false;
  if (m_include.size() == 1 && m_include.front().find_first_of("*?") == std::string::npos) {
    try {
      const auto listed = QNCheckRunner::listing(QNCheckSelection(m_include, {}));
      known = listed.size() == 1 && listed.front().name.rfind("pe.", 0) != 0;
    } catch (const QNToolError &) {
    }
  }
  if (!known) {
    return usageError("--debugger runs one check of the probe's: name it with --include (see "
                      "--list)");
  }
  QNLibraryTarget target{};
  try {
    QNInputFile::requireRegular(m_library);
    target = QNLibraryFile::inspect(m_library);
  } catch (const QNToolError &error) {
    std::fprintf(stderr, "driftel validate: error: %s\n", error.what());
    return QNCheckRunner::kExitUsage;
  }
  if (target != QNLibraryTarget::X86_64) {
    std::fprintf(stderr,
                 "driftel validate: error: a debugger holds the x86-64 probe only: build the "
                 "module for x86-64 Linux (the same code) and debug that; for the DLL where Wine "
                 "runs, run winedbg driftel-probe.exe 'LIBRARY' --check NAME SEED\n");
    return QNCheckRunner::kExitUsage;
  }
  std::vector<std::string> words;
  try {
    words = QNLibraryFile::probeCommands(target, m_library).front();
  } catch (const QNToolError &error) {
    std::fprintf(stderr, "driftel validate: error: %s\n", error.what());
    return QNCheckRunner::kExitUsage;
  }
  const char *chosen = std::getenv("DRIFTEL_DEBUGGER");
  const std::string debugger = chosen != nullptr && *chosen != '\0' ? chosen : "gdb";
  words.insert(words.begin(), {debugger, "-q", "--args"});
  words.insert(words.end(), {"--check", m_include.front(), std::to_string(seed)});
  std::fprintf(stderr, "driftel validate: %s, seed %llu, under %s\n", m_include.front().c_str(),
               static_cast<unsigned long long>(seed), debugger.c_str());
  std::fflush(nullptr);
  std::vector<char *> argv;
  for (std::string &word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  ::execvp(argv.front(), argv.data());
  std::fprintf(stderr, "driftel validate: error: cannot start the debugger '%s': %s\n",
               debugger.c_str(), std::strerror(errno));
  return QNCheckRunner::kExitUsage;
}

int QNValidateCommand::run() {
  if (m_list) {
    return listChecks();
  }
  if (m_library.empty()) {
    return usageError("which module library? give its path");
  }
  // Counted in whole milliseconds: below one the deadline would pass at once, and far above a
  // day the count would overflow.
  if (!(m_timeout_seconds >= 0.001) || !(m_timeout_seconds <= kMaxTimeoutSeconds)) {
    return usageError("--timeout must be a number of seconds from 0.001 to " +
                      std::to_string(static_cast<int>(kMaxTimeoutSeconds)));
  }
  const std::vector<std::pair<const char *, const std::string *>> report_paths{
      {"--json", &m_json}, {"--junit", &m_junit}, {"--html", &m_html}, {"--trace", &m_trace}};
  for (size_t a = 0; a < report_paths.size(); ++a) {
    for (size_t b = a + 1; b < report_paths.size(); ++b) {
      const std::string &first = *report_paths[a].second;
      const std::string &second = *report_paths[b].second;
      if (!first.empty() && !second.empty() && QNOutputPlan::sameFile(first, second)) {
        return usageError(std::string(report_paths[a].first) + " and " + report_paths[b].first +
                          " name the same file '" + first + "'");
      }
    }
  }
  QNCheckRunnerOptions options;
  try {
    options.seed = m_seed.empty() ? std::random_device{}() : QNLengthParser::count(m_seed, "seed");
  } catch (const std::exception &) {
    return usageError("--seed must be a non-negative integer, got '" + m_seed + "'");
  }
  if (m_debugger) {
    return runUnderDebugger(options.seed);
  }
  options.jobs = processorsAvailable();
  if (!m_jobs.empty()) {
    uint64_t jobs = 0;
    try {
      jobs = QNLengthParser::count(m_jobs, "jobs");
    } catch (const std::exception &) {
    }
    if (jobs < 1 || jobs > kMaxJobs) {
      return usageError("--jobs must be a whole number from 1 to " + std::to_string(kMaxJobs) +
                        ", got '" + m_jobs + "'");
    }
    options.jobs = static_cast<unsigned>(jobs);
  }
  options.timeout =
      std::chrono::milliseconds(static_cast<int64_t>(std::llround(m_timeout_seconds * 1000.0)));
  options.timeout_chosen = m_timeout_option != nullptr && m_timeout_option->count() > 0;
  options.selection = QNCheckSelection(m_include, m_exclude);
  options.trace = !m_trace.empty();
  try {
    // A FIFO or a device given as the library would hold the run before any check.
    QNInputFile::requireRegular(m_library);
  } catch (const QNToolError &error) {
    std::fprintf(stderr, "driftel validate: error: %s\n", error.what());
    return QNCheckRunner::kExitUsage;
  }
  // The file's own checks apply to a Windows module only; the probe's checks need the library
  // loaded, and for a DLL that means Wine, which the file's checks alone never start. Every
  // probe has the same checks: this machine's own probe, started without a library, tells
  // whether the patterns pick any (where it cannot be asked, the library's probe will).
  bool probe_checks = true;
  try {
    const std::vector<QNCheckRunner::Listing> listed = QNCheckRunner::listing(options.selection);
    probe_checks = std::any_of(listed.begin(), listed.end(), [](const QNCheckRunner::Listing &l) {
      return l.name.rfind("pe.", 0) != 0;
    });
  } catch (const QNToolError &) {
  }
  const bool file_checks =
      QNPeChecks::applies(m_library) && !options.selection.of(QNPeChecks::all()).empty();
  if (!probe_checks && !file_checks) {
    return usageError("no check matches the --include and --exclude patterns for this library "
                      "(see --list)");
  }

  // The report files are checked before the checks run, and none may be the library.
  QNOutputPlan reports;
  reports.protect(m_library, "the library");
  QNOutput *json = nullptr;
  QNOutput *junit = nullptr;
  QNOutput *html = nullptr;
  QNOutput *trace = nullptr;
  try {
    json = m_json.empty() ? nullptr : &reports.add(m_json);
    junit = m_junit.empty() ? nullptr : &reports.add(m_junit);
    html = m_html.empty() ? nullptr : &reports.add(m_html);
    trace = m_trace.empty() ? nullptr : &reports.add(m_trace);
  } catch (const QNToolError &error) {
    return usageError(error.what());
  }
  // Standard output carries a report: the table for people goes to stderr.
  std::ostream &table = reports.writesStandardOutput() ? std::cerr : std::cout;
  // Quiet, the table keeps what needs a reader: findings, and the summary.
  const auto row = [&table, this](const QNCheckResult &result) {
    if (!m_quiet ||
        (result.status != QNCheckStatus::Pass && result.status != QNCheckStatus::Skipped)) {
      QNTableReport::writeRow(table, result);
    }
  };

  QNValidationRun report;
  report.library = m_library;
  report.seed = options.seed;
  const QNCheckRunner runner(m_library, options);
  const auto start = std::chrono::steady_clock::now();
  // A Windows module's file is judged before any probe loads it; a file no loader takes is
  // then explained by these checks' findings.
  report.results = runner.runStatic();
  QNCheckRunner::LibraryProbe probe;
  if (probe_checks) {
    // A library without the entry points loads; the checks say what is missing.
    probe = runner.probeLibrary();
  }
  if (probe_checks && probe.loadable && probe.checks.empty() && !file_checks) {
    return usageError("no check matches the --include and --exclude patterns (see --list)");
  }
  if (probe_checks && !probe.loadable) {
    // What driftel could judge without loading the module still helps, Wine or not, and the
    // reports still come: a CI job reads why nothing else ran.
    for (const QNCheckResult &result : report.results) {
      std::fprintf(stderr, "driftel validate: %s: %s: %s\n", result.name.c_str(),
                   statusName(result.status), result.reason.c_str());
    }
    std::fprintf(stderr, "driftel validate: error: %s\n", probe.error.c_str());
    report.error = probe.error;
    report.exit_status = QNCheckRunner::kExitUsage;
  } else {
    report.module_name = probe.module_name;
    if (!m_quiet) {
      QNTableReport::writeHeader(table, report);
    }
    for (const QNCheckResult &result : report.results) {
      row(result);
    }
    if (probe_checks) {
      // On a terminal, a line under the table says which check the run waits for; it is cleared
      // before each row, so the table reads as it would without it. -q keeps it away too.
      QNProgressBar progress(!m_quiet && QNProgressBar::stderrIsTerminal());
      const size_t before = report.results.size();
      const size_t total = before + probe.checks.size();
      const std::vector<QNCheckResult> probed = runner.run(
          probe.checks,
          [&table, &progress, &row](const QNCheckResult &result) {
            progress.finish();
            row(result);
            table.flush();
          },
          [&progress, before, total](size_t position, const std::string &check, double seconds) {
            progress.showCheck(before + position + 1, total, check, seconds);
          },
          std::move(probe.session));
      progress.finish();
      report.results.insert(report.results.end(), probed.begin(), probed.end());
    }
    report.exit_status = QNCheckRunner::exitStatus(report.results);
  }
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (report.error.empty()) {
    QNTableReport::writeSummary(table, report);
  }
  try {
    const QNSignalGuard guard("driftel validate");
    reports.open();
    if (json != nullptr) {
      json->write(QNJsonReport::write(report));
    }
    if (junit != nullptr) {
      junit->write(QNJUnitReport::write(report));
    }
    if (html != nullptr) {
      html->write(QNHtmlReport::write(report));
    }
    if (trace != nullptr) {
      trace->write(QNTraceReport::write(report));
    }
    reports.commit();
    // The table is a report too: one lost to a full disk or a closed pipe fails the run.
    if (!table.flush()) {
      throw QNToolError(std::string("cannot write the table to ") +
                        (&table == &std::cout ? "standard output" : "standard error"));
    }
  } catch (const QNToolError &error) {
    if (!QNSignalGuard::brokenPipe()) {
      std::fprintf(stderr, "driftel validate: error: %s\n", error.what());
    }
    QNSignalGuard::endIfInterrupted();
    return QNCheckRunner::kExitUsage;
  }
  return report.exit_status;
}
