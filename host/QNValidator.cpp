/*
 * Runs a chosen set of catalog checks against one module library and turns each into a verdict, by
 * default in a child process so that a crash or hang in the module becomes a result rather than
 * ending the validator. select filters the catalog by name patterns, run passes that list through
 * runOne, and runOne either calls runHere directly or has a child call it and send the result back
 * as JSON text through encode and decode. probeLibrary splits the same way for a single load of
 * the library, and exitStatus folds the results into an exit code.
 */
#include "QNValidator.h"

#include "QNCheckCatalog.h"
#include "QNChildProcess.h"
#include "QNDynamicLibrary.h"
#include "QNHostError.h"
#include "QNModuleLibrary.h"

#include <cstring>

#include <chrono>
#include <fnmatch.h>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

// Only status, reason, details and the optional ns_per_sample cross the process boundary; runOne
// fills in name, seconds and signal_name on the parent's side.
std::string encode(const QNCheckResult &result) {
  Json json{{"status", statusName(result.status)},
            {"reason", result.reason},
            {"details", result.details}};
  if (result.ns_per_sample) {
    json["ns_per_sample"] = *result.ns_per_sample;
  }
  return json.dump();
}

QNCheckResult decode(const std::string &text) {
  const Json json = Json::parse(text);
  QNCheckResult result;
  // A status name the parent does not know decodes as Fail instead of throwing, but a missing or
  // mistyped field throws a json exception, which runOne reports as a garbled answer.
  result.status =
      statusFromName(json.at("status").get<std::string>()).value_or(QNCheckStatus::Fail);
  result.reason = json.at("reason").get<std::string>();
  result.details = json.at("details").get<std::vector<std::string>>();
  if (json.contains("ns_per_sample")) {
    result.ns_per_sample = json.at("ns_per_sample").get<double>();
  }
  return result;
}

} // namespace

QNValidator::QNValidator(std::filesystem::path library, QNValidatorOptions options)
    : m_library(std::move(library)), m_options(std::move(options)) {}

bool QNValidator::matches(const std::string &pattern, const std::string &name) {
  // With no flags, * and ? also match '/' and a leading '.', so "processing.*" takes every check
  // whose name starts with "processing.".
  return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

std::vector<QNValidatorCheck> QNValidator::select(const std::vector<std::string> &include,
                                                  const std::vector<std::string> &exclude) {
  std::vector<QNValidatorCheck> chosen;
  for (const QNValidatorCheck &check : QNCheckCatalog::all()) {
    const auto matching = [&](const std::string &pattern) { return matches(pattern, check.name); };
    // An empty include list selects the whole catalog, and exclude wins over include: include
    // {"processing.*"} with exclude {"*.guard-zones"} drops "processing.guard-zones". The
    // catalog's order is kept.
    const bool included = include.empty() || std::any_of(include.begin(), include.end(), matching);
    const bool excluded = std::any_of(exclude.begin(), exclude.end(), matching);
    if (included && !excluded) {
      chosen.push_back(check);
    }
  }
  return chosen;
}

QNValidator::LibraryProbe QNValidator::probeLibrary() const {
  // The answer is built as JSON text so that one lambda works both in-process and in a child,
  // where only the returned string reaches the parent.
  const auto probe = [&]() -> std::string {
    Json answer{{"loadable", true}, {"error", ""}, {"module", ""}};
    try {
      const QNDynamicLibrary code(m_library);
      const QNModuleExports exports = QNModuleLibrary::findExports(code);
      if (exports.getModuleProperties != nullptr) {
        QNModuleProperties properties{};
        // Only a return of 1 with a non-null name counts, and strnlen caps the copy at 256 bytes
        // when the name has no terminator within them.
        if (exports.getModuleProperties(0, &properties) == 1 && properties.name != nullptr) {
          answer["module"] = std::string(properties.name, strnlen(properties.name, 256));
        }
      }
    } catch (const QNHostError &error) {
      answer["loadable"] = false;
      answer["error"] = error.what();
    }
    return answer.dump();
  };
  LibraryProbe result;
  try {
    std::string text;
    if (m_options.in_process) {
      text = probe();
    } else {
      const QNChildOutcome outcome = QNChildProcess::run(probe, m_options.timeout);
      // A child that hung, crashed or exited without answering leaves loadable false, and the
      // error says which of these happened.
      if (outcome.end != QNChildEnd::Finished) {
        result.error = "loading '" + m_library.string() + "' " +
                       (outcome.end == QNChildEnd::TimedOut  ? "hung"
                        : outcome.end == QNChildEnd::Crashed ? "crashed with " + outcome.signal_name
                                                             : "ended the process");
        return result;
      }
      text = outcome.output;
    }
    const Json answer = Json::parse(text);
    result.loadable = answer.at("loadable").get<bool>();
    result.error = answer.at("error").get<std::string>();
    result.module_name = answer.at("module").get<std::string>();
  } catch (const Json::exception &error) {
    result.error = std::string("no answer from loading the library: ") + error.what();
  }
  return result;
}

QNCheckResult QNValidator::runHere(const QNValidatorCheck &check) const {
  const QNCheckContext context{m_library, m_options.seed};
  try {
    return check.run(context);
  } catch (const QNHostError &error) {
    // These kinds mean the library gave no instance to test, so the check is skipped; any other
    // host error, or any other exception, fails it.
    switch (error.kind()) {
    case QNHostErrorKind::ExportMissing:
    case QNHostErrorKind::InstanceRefused:
    case QNHostErrorKind::BadRecord:
    case QNHostErrorKind::ModuleMissing:
      return QNCheckResult::skipped(std::string("no usable instance: ") + error.what());
    default:
      return QNCheckResult::fail(std::string("the check could not go on: ") + error.what());
    }
  } catch (const std::exception &error) {
    return QNCheckResult::fail(std::string("the check could not go on: ") + error.what());
  }
}

QNCheckResult QNValidator::runOne(const QNValidatorCheck &check) const {
  QNCheckResult result;
  if (m_options.in_process) {
    const auto start = std::chrono::steady_clock::now();
    result = runHere(check);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } else {
    const QNChildOutcome outcome =
        QNChildProcess::run([&] { return encode(runHere(check)); }, m_options.timeout);
    switch (outcome.end) {
    case QNChildEnd::Finished:
      try {
        result = decode(outcome.output);
      } catch (const std::exception &error) {
        result =
            QNCheckResult::fail(std::string("the check's answer was garbled: ") + error.what());
      }
      break;
    case QNChildEnd::Crashed:
      result.status = QNCheckStatus::Crash;
      result.signal_name = outcome.signal_name;
      result.reason = "the module crashed with " + outcome.signal_name;
      break;
    // A child that exits on its own before answering counts as a crash, and its exit status goes
    // into the reason.
    case QNChildEnd::Exited:
      result.status = QNCheckStatus::Crash;
      result.reason = "the process ended during the check with exit status " +
                      std::to_string(outcome.exit_status);
      break;
    case QNChildEnd::TimedOut:
      result.status = QNCheckStatus::Hang;
      result.reason =
          "no answer within " + std::to_string(m_options.timeout.count()) + " ms: the module hangs";
      break;
    }
    result.seconds = outcome.seconds;
  }
  // The name is set last because neither path fills it: decode carries none, and the crash and
  // hang cases start from an empty result.
  result.name = check.name;
  return result;
}

std::vector<QNCheckResult>
QNValidator::run(const std::function<void(const QNCheckResult &)> &report) const {
  std::vector<QNCheckResult> results;
  for (const QNValidatorCheck &check : select(m_options.include, m_options.exclude)) {
    results.push_back(runOne(check));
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
  // A crash or hang outranks a failure, so results holding one of each give kExitCrashed.
  return aborted ? kExitCrashed : failed ? kExitFailed : kExitPassed;
}
