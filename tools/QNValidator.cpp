/*
 * Runs a module library's checks and turns their outcomes into results and an exit status.
 * probeLibrary and runOne each start their own QNProbeSession on the library, send a request
 * ("load", or "check" with the check's name and seed), then send "quit" and give the probe
 * kGoodbye to end. runOne maps each way a probe can fail to a result: a signal or an exit becomes
 * a crash, a kill or a timeout becomes a hang, and a refusal, a garbled answer or a tool error
 * becomes a failure. run walks the catalog's selection in order. runStatic applies the PE checks
 * in this process. exitStatus folds the results into one code.
 */
#include "QNValidator.h"

#include "QNCheckCatalog.h"
#include "QNPeChecks.h"
#include "QNProbeProtocol.h"
#include "QNProbeSession.h"
#include "QNToolError.h"

#include <algorithm>

namespace {

using Clock = QNProbeProcess::Clock;

// How long a probe that has answered may take to end before it is killed.
constexpr std::chrono::seconds kGoodbye{2};

} // namespace

QNValidator::QNValidator(std::filesystem::path library, QNValidatorOptions options)
    : m_library(std::move(library)), m_options(std::move(options)) {}

// loadable becomes true only after the load request has answered, so an exception thrown before
// that leaves it at its default, with the exception's text in error.
QNValidator::LibraryProbe QNValidator::probeLibrary() const {
  LibraryProbe result;
  try {
    QNProbeSession session(m_library);
    result.target = QNLibraryFile::targetName(session.target());
    const auto answer = session.ask({{"load"}}, Clock::now() + m_options.timeout);
    // The final line of the answer is the one read here; its second field, when present, is the
    // module name, and otherwise the name stays empty.
    const auto &ok = answer.back();
    result.loadable = true;
    result.module_name = ok.size() > 1 ? ok[1] : "";
    session.send({{"quit"}});
    // A probe that has answered still gets up to two seconds to end after "quit".
    session.process().finish(Clock::now() + kGoodbye);
  } catch (const QNToolError &error) {
    result.error = error.what();
  } catch (const QNProbeRefusal &error) {
    result.error = error.what();
  } catch (const QNProbeGone &gone) {
    // The probe's exit is described after the path, giving text such as "loading 'x.dll' "
    // followed by describe()'s wording.
    result.error = "loading '" + m_library.string() + "' " + gone.exit.describe();
  } catch (const QNProbeProcess::Timeout &) {
    result.error = "loading '" + m_library.string() + "' hung";
  }
  return result;
}

QNCheckResult QNValidator::runOne(const QNValidatorCheck &check) const {
  const auto start = Clock::now();
  // A check with timeout_units of 0 or below still gets one unit of m_options.timeout, and a check
  // with 3 units gets three times that timeout; the same value is printed in the hang messages.
  const auto allowed = m_options.timeout * std::max(check.timeout_units, 1);
  const auto deadline = start + allowed;
  QNCheckResult result;
  try {
    QNProbeSession session(m_library);
    const auto answer =
        session.ask({{"check", check.name, std::to_string(m_options.seed)}}, deadline);
    // Every line of the answer except the final one goes to decodeResult.
    result = QNProbeProtocol::decodeResult({answer.begin(), answer.end() - 1});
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
    // A killed probe is reported as a hang, with the same text as a Timeout.
    case QNProbeExit::Kind::Killed:
      result.status = QNCheckStatus::Hang;
      result.reason =
          "no answer within " + std::to_string(allowed.count()) + " ms: the module hangs";
      break;
    }
  } catch (const QNProbeProcess::Timeout &) {
    result.status = QNCheckStatus::Hang;
    result.reason = "no answer within " + std::to_string(allowed.count()) + " ms: the module hangs";
  } catch (const QNProbeRefusal &error) {
    result = QNCheckResult::fail(std::string("the check could not run: ") + error.what());
  } catch (const std::invalid_argument &error) {
    // A std::invalid_argument that escapes the request or the decoding is reported as a garbled
    // answer rather than a crash.
    result = QNCheckResult::fail(std::string("the check's answer was garbled: ") + error.what());
  } catch (const QNToolError &error) {
    result = QNCheckResult::fail(std::string("the check could not run: ") + error.what());
  }
  // seconds and name are set after the try block, so every outcome, crashes and hangs included,
  // carries the elapsed time and the catalog's name for the check, whatever decodeResult filled
  // in.
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.name = check.name;
  return result;
}

std::vector<QNCheckResult> QNValidator::runStatic() const {
  std::vector<QNCheckResult> results;
  // A library that the PE checks do not apply to gives an empty list, not a failure.
  if (!QNPeChecks::applies(m_library)) {
    return results;
  }
  for (const QNValidatorCheck &check : QNPeChecks::select(m_options.include, m_options.exclude)) {
    results.push_back(QNCheckCatalog::run(check, {m_library, m_options.seed}));
  }
  return results;
}

std::vector<QNCheckResult>
QNValidator::run(const std::function<void(const QNCheckResult &)> &report) const {
  std::vector<QNCheckResult> results;
  for (const QNValidatorCheck &check :
       QNCheckCatalog::select(m_options.include, m_options.exclude)) {
    results.push_back(runOne(check));
    // report may be empty; when it is set, it sees each result as soon as its check ends, before
    // the next check starts.
    if (report) {
      report(results.back());
    }
  }
  return results;
}

int QNValidator::exitStatus(const std::vector<QNCheckResult> &results) {
  const bool aborted = std::any_of(results.begin(), results.end(),
                                   [](const QNCheckResult &result) { return result.aborted(); });
  const bool failed = std::any_of(results.begin(), results.end(),
                                  [](const QNCheckResult &result) { return result.failed(); });
  // Any aborted result outranks any failed one; only a list with neither, an empty list included,
  // gives kExitPassed.
  return aborted ? kExitCrashed : failed ? kExitFailed : kExitPassed;
}
