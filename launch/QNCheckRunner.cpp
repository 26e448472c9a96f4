#include "QNCheckRunner.h"

#include "QNPeChecks.h"
#include "QNSymbolizer.h"
#include "QNToolError.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace P = QNProbeProtocol;

namespace {

using Clock = QNProbeProcess::Clock;

// How long a probe that has answered may take to end before it is killed.
constexpr std::chrono::seconds kGoodbye{2};
// How often a run that waits for a check says where it stands.
constexpr std::chrono::milliseconds kWaitingInterval{200};

// Ends a probe that answered its last request; nothing when there is none.
void retire(std::unique_ptr<QNProbeSession> &session) {
  if (session) {
    session->send({{"quit"}});
    session->process().finish(Clock::now() + kGoodbye);
    session.reset();
  }
}

// Where a crash happened, as its report names it: "writing 0x0 at libx.so+0x12" gives
// "libx.so+0x12"; the address written or read is not part of the place.
std::string crashPlace(const std::string &where) {
  const size_t at = where.rfind(" at ");
  return at == std::string::npos ? where : where.substr(at + 4);
}

// A module that hangs in one place hangs every check that gets there; the probe cannot say where,
// so every hang of a run is taken for one fault.
QNFaultCause hangCause(const std::string &silence) { return {"hang", silence}; }

// Whether the probe's process is as the last check found it, so the next check may run there.
bool staysClean(QNProbeSession &session, Clock::duration patience) {
  try {
    const auto answer = session.ask({{"state"}}, patience);
    return answer.size() == 1 && answer.back().size() >= 2 && answer.back()[1] == "clean";
  } catch (const QNProbeRefusal &) {
  } catch (const QNProbeGone &) {
  } catch (const QNProbeProcess::Timeout &) {
  } catch (const QNProbeProtocol::Malformed &) {
  }
  // A probe that cannot tell is not trusted; the check it ran has its verdict all the same.
  return false;
}

std::vector<QNCheckRunner::Listing>
probeChecks(QNProbeSession &session, const QNCheckSelection &selection, Clock::duration patience) {
  std::vector<QNCheckRunner::Listing> checks;
  const auto answer = session.ask({{"list"}}, patience);
  for (auto line = answer.begin(); line + 1 != answer.end(); ++line) {
    checks.push_back(P::decodeListing(*line));
  }
  return selection.of(checks);
}

} // namespace

QNCheckRunner::QNCheckRunner(std::filesystem::path library, QNCheckRunnerOptions options)
    : m_library(std::move(library)), m_options(std::move(options)) {}

QNCheckRunner::LibraryProbe QNCheckRunner::probeLibrary() const {
  LibraryProbe result;
  try {
    auto session = std::make_unique<QNProbeSession>(m_library);
    result.target = QNLibraryFile::targetName(session->target());
    const auto patience = patienceIn(*session);
    const auto answer = session->ask({{"load"}}, patience, session->loadingPatience(patience));
    const auto &ok = answer.back();
    result.module_name = ok.size() > 1 ? ok[1] : "";
    result.checks = probeChecks(*session, m_options.selection, patience);
    result.loadable = true;
    if (staysClean(*session, patience)) {
      result.session = std::move(session);
    } else {
      retire(session);
    }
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
  std::unique_ptr<QNProbeSession> session;
  QNCheckResult result = runIn(session, check);
  retire(session);
  QNSymbolizer(m_library).name(result);
  return result;
}

std::chrono::milliseconds QNCheckRunner::patienceIn(const QNProbeSession &session) const {
  constexpr std::chrono::milliseconds kEmulatedMachine{60000};
  if (!m_options.timeout_chosen && session.machineEmulated()) {
    return std::max(m_options.timeout, kEmulatedMachine);
  }
  return m_options.timeout;
}

QNCheckResult QNCheckRunner::runIn(std::unique_ptr<QNProbeSession> &session,
                                   const std::string &check) const {
  const auto start = Clock::now();
  std::chrono::milliseconds patience = m_options.timeout;
  const auto silence = [&patience] {
    return "no answer and no progress for " + std::to_string(patience.count()) +
           " ms: the module hangs";
  };
  QNCheckResult result;
  try {
    if (!session) {
      session = std::make_unique<QNProbeSession>(m_library);
    }
    patience = patienceIn(*session);
    std::vector<std::string> request{"check", check, std::to_string(m_options.seed)};
    if (m_options.trace) {
      request.emplace_back("trace");
    }
    // The check loads the library before anything else: the loader has its own allowance.
    const auto answer = session->ask({request}, patience, session->loadingPatience(patience));
    result = P::decodeResult({answer.begin(), answer.end() - 1});
    // Only a check the module passed leaves a process worth trusting with the next one.
    if ((result.status != QNCheckStatus::Pass && result.status != QNCheckStatus::Skipped) ||
        !staysClean(*session, patience)) {
      retire(session);
    }
  } catch (const QNProbeGone &gone) {
    session.reset();
    switch (gone.exit.kind) {
    case QNProbeExit::Kind::Signalled:
      result.status = QNCheckStatus::Crash;
      result.signal_name = gone.exit.signal_name;
      result.reason = "the module " + gone.exit.describe();
      // One fault crashes every check that reaches it, each at the same place.
      if (!gone.exit.where.empty()) {
        result.cause = QNFaultCause{
            "crash:" + gone.exit.signal_name + ":" + crashPlace(gone.exit.where), result.reason};
      }
      break;
    case QNProbeExit::Kind::Exited:
      result.status = QNCheckStatus::Crash;
      result.reason =
          "the process ended during the check with exit status " + std::to_string(gone.exit.status);
      break;
    case QNProbeExit::Kind::Killed:
      result.status = QNCheckStatus::Hang;
      result.reason = silence();
      result.cause = hangCause(result.reason);
      break;
    }
  } catch (const QNProbeProcess::Timeout &) {
    session.reset(); // killed and reaped
    result.status = QNCheckStatus::Hang;
    result.reason = silence();
    result.cause = hangCause(result.reason);
  } catch (const QNProbeRefusal &error) {
    retire(session);
    result = QNCheckResult::fail(std::string("the check could not run: ") + error.what());
  } catch (const P::Malformed &error) {
    session.reset();
    result = QNCheckResult::fail(std::string("the probe's answer is malformed: ") + error.what());
  } catch (const QNToolError &error) {
    session.reset();
    result = QNCheckResult::fail(std::string("the check could not run: ") + error.what());
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.name = check;
  return result;
}

bool QNCheckRunner::runsAlone(const Listing &check) {
  return check.basis == basisName(QNCheckBasis::Measurement);
}

std::vector<QNCheckResult> QNCheckRunner::runStatic() const {
  std::vector<QNCheckResult> results;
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
                   const std::function<void(const QNCheckResult &)> &report, const Waiting &waiting,
                   std::unique_ptr<QNProbeSession> loaded) const {
  const size_t total = checks.size();
  std::vector<std::optional<QNCheckResult>> results(total);
  std::vector<std::optional<Clock::time_point>> started(total);
  std::mutex mutex;
  std::condition_variable changed;
  size_t next = 0;
  size_t running = 0;
  bool alone = false; // a check that runs alone is running
  // The next check in order for a worker, once it may start: a check that runs alone waits for
  // the others to end, and nothing starts beside it.
  const auto take = [&]() -> std::optional<size_t> {
    std::unique_lock lock(mutex);
    for (;;) {
      if (next == total) {
        return std::nullopt;
      }
      const bool by_itself = runsAlone(checks[next]);
      if (!alone && (!by_itself || running == 0)) {
        alone = by_itself;
        ++running;
        started[next] = Clock::now();
        return next++;
      }
      changed.wait(lock);
    }
  };
  const auto work = [&](std::unique_ptr<QNProbeSession> session) {
    while (const auto index = take()) {
      QNCheckResult result;
      try {
        result = runIn(session, checks[*index].name);
      } catch (const std::exception &error) {
        session.reset();
        result = QNCheckResult::fail(std::string("the check could not run: ") + error.what());
        result.name = checks[*index].name;
      }
      {
        const std::lock_guard lock(mutex);
        results[*index] = std::move(result);
        --running;
        alone = false;
      }
      changed.notify_all();
    }
    // A probe dies with the thread that started it: this one's ends here, and quietly.
    retire(session);
  };
  const size_t workers = std::clamp<size_t>(m_options.jobs, 1, std::max<size_t>(total, 1));
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    threads.emplace_back(work, i == 0 ? std::move(loaded) : std::unique_ptr<QNProbeSession>());
  }
  // Results are told in the order of the checks: each as soon as those before it are, with the
  // module's addresses named.
  QNSymbolizer symbols(m_library);
  std::vector<QNCheckResult> ordered;
  ordered.reserve(total);
  {
    std::unique_lock lock(mutex);
    while (ordered.size() < total) {
      auto &result = results[ordered.size()];
      if (result) {
        ordered.push_back(std::move(*result));
        lock.unlock();
        symbols.name(ordered.back());
        if (report) {
          report(ordered.back());
        }
        lock.lock();
        continue;
      }
      if (waiting && started[ordered.size()]) {
        const size_t position = ordered.size();
        const double seconds =
            std::chrono::duration<double>(Clock::now() - *started[position]).count();
        lock.unlock();
        waiting(position, checks[position].name, seconds);
        lock.lock();
        if (results[position]) {
          continue;
        }
      }
      changed.wait_for(lock, kWaitingInterval);
    }
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  return ordered;
}

int QNCheckRunner::exitStatus(const std::vector<QNCheckResult> &results) {
  const bool aborted = std::any_of(results.begin(), results.end(),
                                   [](const QNCheckResult &result) { return result.aborted(); });
  const bool failed = std::any_of(results.begin(), results.end(),
                                  [](const QNCheckResult &result) { return result.failed(); });
  return aborted ? kExitCrashed : failed ? kExitFailed : kExitPassed;
}
