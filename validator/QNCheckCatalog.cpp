#include "QNCheckCatalog.h"

#include "QNCheckRender.h"
#include "QNCheckSelection.h"
#include "QNCheckSupport.h"

#include "QNHostError.h"
#include "QNModuleInstance.h"
#include "QNModuleLibrary.h"

#include <algorithm>
#include <exception>

namespace {

// Empty when the module has what the check needs, else the reason to skip it.
std::string missingNeed(QNCheckNeeds needs, const QNCheckContext &context) {
  if (needs == QNCheckNeeds::Nothing) {
    return {};
  }
  const auto library = QNCheckSupport::load(context);
  QNModuleInstance instance(*library, QNChecking::Guarded);
  instance.readPinTable();
  bool input = false;
  bool output = false;
  for (int32_t pin = 0; pin < instance.hostPinCount(); ++pin) {
    if (instance.isSampleStream(pin)) {
      input = input || instance.isInput(pin);
      output = output || instance.isOutput(pin);
    }
  }
  if ((needs == QNCheckNeeds::Output || needs == QNCheckNeeds::InputAndOutput) && !output) {
    return "the module has no sample-stream output";
  }
  if (needs == QNCheckNeeds::InputAndOutput && !input) {
    return "the module has no sample-stream input to share with an output";
  }
  return {};
}

QNCheckResult runGuarded(const QNValidatorCheck &check, const QNCheckContext &context) {
  // Once the module has given one sound instance, refusing a later one is a failure: the
  // interface lets a host hold several at once and create more after closing some.
  bool had_instance = false;
  try {
    if (auto missing = missingNeed(check.needs, context); !missing.empty()) {
      return QNCheckResult::skipped(missing);
    }
    had_instance = check.needs != QNCheckNeeds::Nothing;
    return check.run(context);
  } catch (const QNHostError &error) {
    switch (error.kind()) {
    case QNHostErrorKind::InstanceRefused:
    case QNHostErrorKind::BadRecord:
      if (had_instance) {
        return QNCheckResult::fail(std::string(error.what()) +
                                   " after a first instance was made; every makeModule(0, 1) "
                                   "creates a new instance, independent of all others" +
                                   kRequiredByInterface);
      }
      return QNCheckResult::skipped(std::string("no usable instance: ") + error.what());
    case QNHostErrorKind::ExportMissing:
    case QNHostErrorKind::ModuleMissing:
      return QNCheckResult::skipped(std::string("no usable instance: ") + error.what());
    default:
      return QNCheckResult::fail(std::string("the check could not go on: ") + error.what());
    }
  } catch (const std::exception &error) {
    return QNCheckResult::fail(std::string("the check could not go on: ") + error.what());
  }
}

} // namespace

const QNCheckCatalog::Registrar *QNCheckCatalog::Registrar::s_first = nullptr;

QNCheckCatalog::Registrar::Registrar(const char *prefix, int rank,
                                     std::vector<QNValidatorCheck> (*table)()) noexcept
    : m_group{prefix, table}, m_rank(rank), m_next(s_first) {
  s_first = this;
}

std::vector<QNCheckCatalog::Group> QNCheckCatalog::groups() {
  // The registrars run in whatever order the linker laid their files out; the ranks decide.
  std::vector<const Registrar *> registered;
  for (const Registrar *registrar = Registrar::s_first; registrar != nullptr;
       registrar = registrar->m_next) {
    registered.push_back(registrar);
  }
  std::sort(registered.begin(), registered.end(),
            [](const Registrar *a, const Registrar *b) { return a->m_rank < b->m_rank; });
  std::vector<Group> ordered;
  ordered.reserve(registered.size());
  for (const Registrar *registrar : registered) {
    ordered.push_back(registrar->m_group);
  }
  return ordered;
}

const std::vector<QNValidatorCheck> &QNCheckCatalog::all() {
  static const std::vector<QNValidatorCheck> checks = [] {
    std::vector<QNValidatorCheck> list;
    for (const Group &group : groups()) {
      const std::vector<QNValidatorCheck> table = group.table();
      list.insert(list.end(), table.begin(), table.end());
    }
    return list;
  }();
  return checks;
}

std::optional<QNValidatorCheck> QNCheckCatalog::find(std::string_view name) {
  for (const QNValidatorCheck &check : all()) {
    if (name == check.name) {
      return check;
    }
  }
  return std::nullopt;
}

std::vector<QNValidatorCheck> QNCheckCatalog::select(const std::vector<std::string> &include,
                                                     const std::vector<std::string> &exclude) {
  return QNCheckSelection(include, exclude).of(all());
}

QNCheckResult QNCheckCatalog::run(const QNValidatorCheck &check, const QNCheckContext &context) {
  const QNRenderProgress renders(context.progress);
  const QNFaultCauses causes;
  QNCheckResult result = QNTimedCheck(check, [&] { return runGuarded(check, context); });
  // A finding traced to a fault is reported under it: the check that saw the fault names it, and
  // the others it failed are listed with it rather than as faults of their own.
  if (!result.cause && (result.failed() || result.status == QNCheckStatus::Warning)) {
    result.cause = causes.first();
  }
  return result;
}
