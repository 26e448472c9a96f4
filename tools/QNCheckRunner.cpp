/*
 * Runs a module library's checks through probe sessions. probeLibrary loads the library once and
 * asks the probe for its checks. runOne starts a fresh session for each check and turns crashes,
 * hangs and protocol faults into a result rather than letting them escape, and run drives runOne
 * over a list. listing merges the file checks with those of a probe started without a library,
 * while runStatic runs the file checks directly. On success each session is sent "quit" and its
 * process is given kGoodbye to end.
 */
#include "QNCheckRunner.h"

#include "QNPeChecks.h"
#include "QNProbeSession.h"
#include "QNToolError.h"

#include <algorithm>

namespace P = QNProbeProtocol;

namespace {

using Clock = QNProbeProcess::Clock;

// How long a probe that has answered may take to end before it is killed.
constexpr std::chrono::seconds kGoodbye{2};

std::vector<QNCheckRunner::Listing>
probeChecks(QNProbeSession &session, const QNCheckSelection &selection, Clock::duration patience) {
  std::vector<QNCheckRunner::Listing> checks;
  const auto answer = session.ask({{"list"}}, patience);
  // Every line but the last is one listing; the last is the answer's closing line, which
  // probeLibrary reads as the "ok" line.
  for (auto line = answer.begin(); line + 1 != answer.end(); ++line) {
    checks.push_back(P::decodeListing(*line));
  }
  // The probe lists all its checks; only those the selection picks are kept.
  return selection.of(checks);
}

} // namespace

QNCheckRunner::QNCheckRunner(std::filesystem::path library, QNCheckRunnerOptions options)
    : m_library(std::move(library)), m_options(std::move(options)) {}

QNCheckRunner::LibraryProbe QNCheckRunner::probeLibrary() const {
  LibraryProbe result;
  try {
    QNProbeSession session(m_library);
    result.target = QNLibraryFile::targetName(session.target());
    const auto answer = session.ask({{"load"}}, m_options.timeout);
    const auto &ok = answer.back();
    // The module name is the closing line's second field, or empty when that line has a single
    // field.
    result.module_name = ok.size() > 1 ? ok[1] : "";
    result.checks = probeChecks(session, m_options.selection, m_options.timeout);
    // Set only once both load and list have answered; any caught exception leaves it false with
    // error filled in.
    result.loadable = true;
    session.send({{"quit"}});
    session.process().finish(Clock::now() + kGoodbye);
  } catch (const QNToolError &error) {
    result.error = error.what();
  } catch (const QNProbeRefusal &error) {
    result.error = error.what();
  } catch (const P::Malformed &error) {
    result.error =
        "loading '" + m_library.string() + "': the probe's answer is malformed: " + error.what();
  } catch (const QNProbeGone &gone) {
    result.error = "loading '" + m_library.string() + "' " + gone.exit.describe();
  } catch (const QNProbeProcess::Timeout &) {
    result.error = "loading '" + m_library.string() + "' hung";
  }
  return result;
}

std::vector<QNCheckRunner::Listing> QNCheckRunner::listing(const QNCheckSelection &selection) {
  std::vector<Listing> checks;
  for (const QNValidatorCheck &check : selection.of(QNPeChecks::all())) {
    checks.push_back({check.name, check.summary, basisName(check.basis)});
  }
  try {
    const auto session = QNProbeSession::withoutLibrary();
    // This static method has no options, so the probe gets a fixed 30 seconds to answer.
    const auto listed = probeChecks(*session, selection, std::chrono::seconds(30));
    checks.insert(checks.end(), listed.begin(), listed.end());
    session->send({{"quit"}});
    session->process().finish(Clock::now() + kGoodbye);
  } catch (const QNProbeRefusal &error) {
    throw QNToolError(std::string("the probe cannot list its checks: ") + error.what());
  } catch (const P::Malformed &error) {
    throw QNToolError(std::string("the probe's list of checks is malformed: ") + error.what());
  } catch (const QNProbeGone &gone) {
    throw QNToolError("the probe " + gone.exit.describe() + " while listing its checks");
  } catch (const QNProbeProcess::Timeout &) {
    throw QNToolError("the probe did not list its checks");
  }
  return checks;
}

QNCheckResult QNCheckRunner::runOne(const std::string &check) const {
  const auto start = Clock::now();
  // Built from the timeout in milliseconds: with the default 10000 it reads "no answer and no
  // progress for 10000 ms: the module hangs".
  const std::string silence = "no answer and no progress for " +
                              std::to_string(m_options.timeout.count()) + " ms: the module hangs";
  QNCheckResult result;
  try {
    QNProbeSession session(m_library);
    std::vector<std::string> request{"check", check, std::to_string(m_options.seed)};
    if (m_options.trace) {
      request.emplace_back("trace");
    }
    const auto answer = session.ask({request}, m_options.timeout);
    // The closing line is dropped; the lines before it describe the result.
    result = P::decodeResult({answer.begin(), answer.end() - 1});
    session.send({{"quit"}});
    session.process().finish(Clock::now() + kGoodbye);
  } catch (const QNProbeGone &gone) {
    switch (gone.exit.kind) {
    case QNProbeExit::Kind::Signalled:
      result.status = QNCheckStatus::Crash;
      result.signal_name = gone.exit.signal_name;
      result.reason = "the module " + gone.exit.describe();
      break;
    case QNProbeExit::Kind::Exited:
      result.status = QNCheckStatus::Crash;
      result.reason =
          "the process ended during the check with exit status " + std::to_string(gone.exit.status);
      break;
    // A killed probe counts as a hang, with the same message as a timeout.
    case QNProbeExit::Kind::Killed:
      result.status = QNCheckStatus::Hang;
      result.reason = silence;
      break;
    }
  } catch (const QNProbeProcess::Timeout &) {
    result.status = QNCheckStatus::Hang;
    result.reason = silence;
  } catch (const QNProbeRefusal &error) {
    result = QNCheckResult::fail(std::string("the check could not run: ") + error.what());
  } catch (const P::Malformed &error) {
    result = QNCheckResult::fail(std::string("the probe's answer is malformed: ") + error.what());
  } catch (const QNToolError &error) {
    result = QNCheckResult::fail(std::string("the check could not run: ") + error.what());
  }
  // Set after the try, so every outcome, including crashes and hangs, carries its time and the
  // check's name.
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.name = check;
  return result;
}

std::vector<QNCheckResult> QNCheckRunner::runStatic() const {
  std::vector<QNCheckResult> results;
  // When the file checks do not apply to this library, no file checks run and the list is empty.
  if (!QNPeChecks::applies(m_library)) {
    return results;
  }
  for (const QNValidatorCheck &check : m_options.selection.of(QNPeChecks::all())) {
    results.push_back(QNPeChecks::run(check, {m_library, m_options.seed}));
  }
  return results;
}

std::vector<QNCheckResult>
QNCheckRunner::run(const std::vector<Listing> &checks,
                   const std::function<void(const QNCheckResult &)> &report) const {
  std::vector<QNCheckResult> results;
  for (const Listing &check : checks) {
    // Checks run one after another, so report sees each result before the next check starts.
    results.push_back(runOne(check.name));
    if (report) {
      report(results.back());
    }
  }
  return results;
}

int QNCheckRunner::exitStatus(const std::vector<QNCheckResult> &results) {
  const bool aborted = std::any_of(results.begin(), results.end(),
                                   [](const QNCheckResult &result) { return result.aborted(); });
  const bool failed = std::any_of(results.begin(), results.end(),
                                  [](const QNCheckResult &result) { return result.failed(); });
  // A crash or hang outranks a failure: one Fail plus one Crash gives kExitCrashed (2).
  return aborted ? kExitCrashed : failed ? kExitFailed : kExitPassed;
}
